// Internal header, not for hosts: seeded Gaussian noise for synthetic records.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

namespace coilfit::toolkit {

// Normal deviates from pairs of uniform ones (radius from the logarithm,
// angle to sine and cosine) on a fixed engine: the same noise for a seed on every platform,
// which the standard normal distribution does not promise.
class GaussianNoise {
public:
    explicit GaussianNoise(std::uint64_t seed) : engine_(seed) {}

    double Next() {
        if (hasSpare_) {
            hasSpare_ = false;
            return spare_;
        }
        const double u1 = Uniform();
        const double u2 = Uniform();
        const double radius = std::sqrt(-2.0 * std::log(u1));
        spare_ = radius * std::sin(2.0 * std::numbers::pi * u2);
        hasSpare_ = true;
        return radius * std::cos(2.0 * std::numbers::pi * u2);
    }

private:
    // Uniform on (0, 1), never 0, so the logarithm stays finite.
    double Uniform() { return (static_cast<double>(engine_() >> 11) + 0.5) * 0x1.0p-53; }

    std::mt19937_64 engine_;
    double spare_ = 0.0;
    bool hasSpare_ = false;
};

}  // namespace coilfit::toolkit

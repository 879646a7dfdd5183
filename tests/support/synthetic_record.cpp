#include "support/synthetic_record.h"

#include <cmath>
#include <numbers>
#include <random>

namespace coilfit::testing {
namespace {

// Box-Muller on a fixed engine, so records are the same on every platform.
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
    double Uniform() { return (static_cast<double>(engine_() >> 11) + 0.5) * 0x1.0p-53; }
    std::mt19937_64 engine_;
    double spare_ = 0.0;
    bool hasSpare_ = false;
};

}  // namespace

double ClosedFormCoilVoltage(const RecordSpec& spec, double t) {
    const double alpha = (spec.R + spec.sourceResistance) / (2.0 * spec.L);
    const double omega = std::sqrt(1.0 / (spec.L * spec.sourceCapacitance) - alpha * alpha);
    const double decay = std::exp(-alpha * t);
    const double capacitorVoltage = spec.V0 * decay * (std::cos(omega * t) + (alpha / omega) * std::sin(omega * t));
    const double current = spec.V0 / (spec.L * omega) * decay * std::sin(omega * t);
    return capacitorVoltage - spec.sourceResistance * current;
}

std::vector<double> MakeRecord(const RecordSpec& spec) {
    std::vector<double> record(static_cast<std::size_t>(spec.count > 0 ? spec.count : 0), 0.0);
    GaussianNoise noise(spec.seed);
    for (int k = 0; k < spec.count; ++k) {
        double v = 0.0;
        if (k >= spec.dischargeIndex) {
            v = ClosedFormCoilVoltage(spec, (k - spec.dischargeIndex) / spec.sampleRate);
        } else if (spec.riseSamples > 0 && k > spec.dischargeIndex - spec.riseSamples) {
            v = spec.V0 * (k - (spec.dischargeIndex - spec.riseSamples)) / spec.riseSamples;
        }
        if (spec.noiseRms > 0.0) v += spec.noiseRms * noise.Next();
        record[static_cast<std::size_t>(k)] = v;
    }
    return record;
}

}  // namespace coilfit::testing

#include "estimation/power.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace coilfit {
namespace {

constexpr double QuarterExponent = 0.25;
constexpr double DecimalBase = 10.0;
// 10^k for 0 <= k <= 22 fits the 53-bit significand, so it is exact.
constexpr int LargestExactDecimalExponent = 22;

// sqrt(sqrt(x)) is within one unit in the last place of x^(1/4); a couple
// of corrections reach the correctly rounded value.
constexpr int MaxCorrectionSteps = 4;

constexpr int FractionBits = 52;
constexpr int ExponentMask = 0x7FF;
constexpr int SubnormalExponent = -1074;  // of the last fraction bit of a subnormal
constexpr int ExponentBias = 1075;        // bias plus fraction bits

// Unsigned 256-bit integer, least significant limb first. It holds the
// fourth power of a 55-bit midpoint (220 bits) and a base shifted to match.
constexpr int WideLimbs = 8;
constexpr int LimbBits = 32;
using Wide = std::array<std::uint32_t, WideLimbs>;

// v = mantissa * 2^exponent exactly, for finite non-negative v.
struct ScaledInteger {
    std::uint64_t mantissa;
    int exponent;
};

ScaledInteger Decompose(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const auto biased = static_cast<int>((bits >> FractionBits) & ExponentMask);
    const std::uint64_t hidden = std::uint64_t{1} << FractionBits;
    const std::uint64_t fraction = bits & (hidden - 1);
    if (biased == 0) return {fraction, SubnormalExponent};
    return {fraction | hidden, biased - ExponentBias};
}

Wide ToWide(std::uint64_t v) {
    Wide w{};
    w[0] = static_cast<std::uint32_t>(v);
    w[1] = static_cast<std::uint32_t>(v >> LimbBits);
    return w;
}

// a * b modulo 2^256; every product formed here is below 2^221.
Wide Multiply(const Wide& a, const Wide& b) {
    Wide product{};
    for (int i = 0; i < WideLimbs; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; i + j < WideLimbs; ++j) {
            // At most (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1: no overflow.
            const std::uint64_t t = std::uint64_t{a[i]} * b[j] + product[i + j] + carry;
            product[i + j] = static_cast<std::uint32_t>(t);
            carry = t >> LimbBits;
        }
    }
    return product;
}

// v * 2^bits modulo 2^256, for bits >= 0.
Wide ShiftLeft(const Wide& v, int bits) {
    Wide shifted{};
    const int limbShift = bits / LimbBits;
    const int bitShift = bits % LimbBits;
    for (int i = WideLimbs - 1; i >= limbShift; --i) {
        std::uint32_t limb = v[i - limbShift] << bitShift;
        if (bitShift != 0 && i - limbShift >= 1) limb |= v[i - limbShift - 1] >> (LimbBits - bitShift);
        shifted[i] = limb;
    }
    return shifted;
}

int Compare(const Wide& a, const Wide& b) {
    for (int i = WideLimbs - 1; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// Sign of x - m^4, m the midpoint of the adjacent positive doubles y and
// neighbour, computed exactly. It is never 0: m has an odd significand of
// 54 or 55 bits, so m^4 is not a double.
int CompareWithMidpointFourthPower(double x, double y, double neighbour) {
    const ScaledInteger a = Decompose(y);
    const ScaledInteger b = Decompose(neighbour);
    // y + neighbour = sum * 2^e; adjacent doubles lie at most one binade apart.
    const int e = std::min(a.exponent, b.exponent);
    const std::uint64_t sum = (a.mantissa << (a.exponent - e)) + (b.mantissa << (b.exponent - e));
    const Wide square = Multiply(ToWide(sum), ToWide(sum));
    const Wide fourth = Multiply(square, square);
    // m^4 = fourth * 2^(4e - 4); bring x = X * 2^ex to the same scale.
    const ScaledInteger s = Decompose(x);
    const int shift = s.exponent - (4 * e - 4);
    if (shift >= 0) return Compare(ShiftLeft(ToWide(s.mantissa), shift), fourth);
    return Compare(ToWide(s.mantissa), ShiftLeft(fourth, -shift));
}

// Neighbours of a positive finite double.
double NextUp(double y) { return std::bit_cast<double>(std::bit_cast<std::uint64_t>(y) + 1); }
double NextDown(double y) { return std::bit_cast<double>(std::bit_cast<std::uint64_t>(y) - 1); }

bool IsExactDecimalExponent(double exponent) {
    return exponent >= -LargestExactDecimalExponent && exponent <= LargestExactDecimalExponent &&
           static_cast<double>(static_cast<int>(exponent)) == exponent;
}

// 10^k: every partial product is exact, and a negative k costs one
// correctly rounded division.
double DecimalPower(int k) {
    double magnitude = 1.0;
    for (int i = 0; i < (k < 0 ? -k : k); ++i) magnitude *= DecimalBase;
    return k < 0 ? 1.0 / magnitude : magnitude;
}

}  // namespace

double CorrectlyRoundedFourthRoot(double x) {
    double y = std::sqrt(std::sqrt(x));
    // y is right once x lies strictly between the fourth powers of the
    // midpoints to its two neighbours.
    for (int step = 0; step < MaxCorrectionSteps; ++step) {
        const double up = NextUp(y);
        const double down = NextDown(y);
        if (CompareWithMidpointFourthPower(x, y, up) > 0) {
            y = up;
        } else if (CompareWithMidpointFourthPower(x, y, down) < 0) {
            y = down;
        } else {
            break;
        }
    }
    return y;
}

double Power(double base, double exponent) {
    if (exponent == QuarterExponent && base > 0.0 && base <= DBL_MAX) return CorrectlyRoundedFourthRoot(base);
    if (base == DecimalBase && IsExactDecimalExponent(exponent)) return DecimalPower(static_cast<int>(exponent));
    return std::pow(base, exponent);
}

}  // namespace coilfit

#include "conditioning/filters.h"

#include <algorithm>

namespace coilfit {
namespace {

constexpr int SlopeHalfSpan = 10;        // samples on either side of the slope point
constexpr double SlopeDivisor = 21.0;    // samples in the span k-10 .. k+10, not its 20 intervals
constexpr int MinSlopeCount = 2 * SlopeHalfSpan + 1;

}  // namespace

// The average is always (sumIn - sumOut) / n from two ever-growing sums rather
// than a single running window sum: the rounding of that difference is part of
// the reproducible result.
void MovingAverage(double* output, const double* input, int count, int window) {
    if (output == nullptr || input == nullptr || window < 0 || count <= 0 || count < window) return;
    const int half = window / 2;
    double sumIn = 0.0;
    double sumOut = 0.0;
    int n = 0;
    const int firstLast = std::min(count - 1, half);
    for (int k = 0; k <= firstLast; ++k) {
        sumIn += input[k];
        ++n;
    }
    output[0] = (sumIn - sumOut) / n;
    for (int k = 1; k < count; ++k) {
        // input[k - 1 - half] leaves, input[k + half] enters (written without overflow).
        if (k - 1 >= half) {
            sumOut += input[k - 1 - half];
            --n;
        }
        if (half < count - k) {
            sumIn += input[k + half];
            ++n;
        }
        output[k] = (sumIn - sumOut) / n;
    }
}

int CenteredSlope(double* output, const double* input, int count, double sampleRate) {
    if (output == nullptr || input == nullptr || count <= 0) return -1;
    std::fill(output, output + count, 0.0);
    if (count < MinSlopeCount) return -1;
    // slope[k] = ((x[k+10] - x[k-10]) / 21) * rate: 20/21 of the chord slope.
    for (int k = SlopeHalfSpan; k < count - SlopeHalfSpan; ++k)
        output[k] = ((input[k + SlopeHalfSpan] - input[k - SlopeHalfSpan]) / SlopeDivisor) * sampleRate;
    return 0;
}

}  // namespace coilfit

// Internal header, not for hosts: moving-average and slope filters.
#pragma once

namespace coilfit {

// Centred moving average of the first `count` entries of `input`, the window
// shrinking at both ends. Writes nothing when count <= 0, count < window,
// window < 0 or either pointer is null.
void MovingAverage(double* output, const double* input, int count, int window);

// Centred slope (input[k+10] - input[k-10]) / 21 * sampleRate, in units per
// second; the first and last 10 outputs are 0. Returns 0, or -1 when count is
// below 21 (output all zero), or not positive or a pointer null (output
// untouched).
int CenteredSlope(double* output, const double* input, int count, double sampleRate);

}  // namespace coilfit

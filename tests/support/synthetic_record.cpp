/*
 * Synthesises discharge records with a known coil: MakeRecord turns each sample index into a time
 * after the discharge, takes the voltage from ClosedFormCoilVoltage and adds seeded noise.
 */
#include "support/synthetic_record.h"

#include <cmath>

#include "toolkit/gaussian_noise.h"

namespace coilfit::testing {

double ClosedFormCoilVoltage(const RecordSetup& setup, double t) {
    const double alpha = (setup.R + setup.sourceResistance) / (2.0 * setup.L);
    // Needs alpha squared below 1/(L C); otherwise the root is zero or NaN. With the defaults
    // alpha is 12.5 / 200e-6 = 62500 per second and omega about 998000 rad/s.
    const double omega = std::sqrt(1.0 / (setup.L * setup.sourceCapacitance) - alpha * alpha);
    const double decay = std::exp(-alpha * t);
    const double capacitorVoltage = setup.V0 * decay * (std::cos(omega * t) + (alpha / omega) * std::sin(omega * t));
    const double current = setup.V0 / (setup.L * omega) * decay * std::sin(omega * t);
    return capacitorVoltage - setup.sourceResistance * current;
}

std::vector<double> MakeRecord(const RecordSetup& setup) {
    std::vector<double> record(static_cast<std::size_t>(setup.count > 0 ? setup.count : 0), 0.0);
    toolkit::GaussianNoise noise(setup.seed);
    for (int k = 0; k < setup.count; ++k) {
        double v = 0.0;
        if (k >= setup.dischargeIndex) {
            v = ClosedFormCoilVoltage(setup, (k - setup.dischargeIndex) / setup.sampleRate);
        } else if (setup.riseSamples > 0 && k > setup.dischargeIndex - setup.riseSamples) {
            // With index 500 and 40 rise samples, sample 461 gets V0/40 and 499 gets 39/40 of V0;
            // sample 500 is the closed form at t = 0, which is V0.
            v = setup.V0 * (k - (setup.dischargeIndex - setup.riseSamples)) / setup.riseSamples;
        }
        if (setup.noiseRms > 0.0) v += setup.noiseRms * noise.Next();
        record[static_cast<std::size_t>(k)] = v;
    }
    return record;
}

}  // namespace coilfit::testing

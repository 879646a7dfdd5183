#include "support/synthetic_record.h"

#include <cmath>

#include "cli/gaussian_noise.h"

namespace coilfit::testing {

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
    cli::GaussianNoise noise(spec.seed);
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

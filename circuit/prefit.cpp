#include "circuit/prefit.h"

#include <algorithm>
#include <cmath>

namespace coilfit::circuit {

PrefitResult Prefit(const CircuitSetting& setting, const FitSamples& data, const CircuitParameters& start,
                    int maxIterations) {
    PrefitResult result;
    CircuitParameters loop = start;
    loop.Cx = LoadFloorFraction * setting.sourceCapacitance;
    loop.gain = 1.0;
    loop.delay = 0.0;
    const BoundedFit fit = SolveBounded(setting, data, loop,
                                        {FitParameter::LogInductance, FitParameter::LoopResistance,
                                         FitParameter::Gain, FitParameter::FrontEnd, FitParameter::Offset},
                                        maxIterations);
    result.iterations = fit.summary.iterations;
    result.loop = fit.parameters;
    const CircuitParameters& p = result.loop;
    if (!(std::isfinite(p.L) && p.L > 0.0 && std::isfinite(p.R) && std::isfinite(p.tau) && std::isfinite(p.offset) &&
          p.gain > 0.0 && std::isfinite(p.gain))) {
        return result;
    }
    // A gain g = Cs / (Cs + Cx) below 1 (over the set-up's own gain) is charge
    // sharing; the ideal loop then reads L (1 + Cx / Cs) and a loop resistance scaled alike.
    const double Cs = setting.sourceCapacitance;
    const double g = std::min(p.gain / start.gain, 1.0);
    result.start = p;
    result.start.gain = start.gain;
    result.start.Cx = std::max(Cs * (1.0 / g - 1.0), LoadFloorFraction * Cs);
    result.start.L = p.L * g;
    result.start.R = std::max((p.R + setting.sourceResistance) * g - setting.sourceResistance, 0.0);
    result.usable = true;
    return result;
}

}  // namespace coilfit::circuit

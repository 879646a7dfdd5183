#include "conditioning/landmarks.h"

namespace coilfit {

void FindPulseOnset(AnalysisWorkspace&) {}

void FindPeakAndTrough(AnalysisWorkspace&) {}

void SetWindowStart(AnalysisWorkspace&) {}

}  // namespace coilfit

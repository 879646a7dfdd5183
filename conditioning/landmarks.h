// Internal header, not for hosts: pulse onset, first peak and trough, window start.
#pragma once

#include "workspace/analysis_workspace.h"

namespace coilfit {

// Sets onsetIndex from the raw samples and chargeVoltage (0 when not found).
void FindPulseOnset(AnalysisWorkspace& workspace);

// Sets peakValue/peakIndex and troughValue/troughIndex from smooth201.
void FindPeakAndTrough(AnalysisWorkspace& workspace);

// Sets windowStart a quarter of the way from onset to peak.
void SetWindowStart(AnalysisWorkspace& workspace);

}  // namespace coilfit

#include "estimation/final_stage.h"

namespace coilfit {

int FinalStage(AnalysisWorkspace&) { return 0; }

}  // namespace coilfit

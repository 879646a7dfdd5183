// A series for programs (JSON) and for people (a table of the pulses and the
// conclusions in words).
#pragma once

#include <ostream>

#include "series/series_analysis.h"
#include "toolkit/report.h"

namespace coilfit::series {

// {"kind", "pulses": [{"file", "chargeVoltage", "L", "sigmaL", "R", "sigmaR",
// "Cx", "ringingFrequency", "sigmaFrequency", "frequencyShiftPercent",
// "zFrequency", "zR", "ear", "partialDischarge": {"events", "firstTime"}}],
// "breakdown": {"detected", "atVoltage", "lastGoodVoltage", "reason"},
// "partialDischarge": {"detected", "inceptionVoltage"}, "repeatability":
// {"sdL", "sdR", "meanSigmaL", "meanSigmaR", "ratioL", "ratioR"} or null}.
// SI units, ear in percent, firstTime in seconds after the switch instant;
// null for what a pulse does not have.
toolkit::OrderedJson SeriesJson(const SeriesResult& result);

void WriteSeriesText(std::ostream& out, const SeriesResult& result);

}  // namespace coilfit::series

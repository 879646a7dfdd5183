// A series of pulses on one coil analysed together: a ramp of rising
// charging voltage or repeated shots at one voltage; each pulse against the
// first and the one before it, breakdown, partial discharge and repeatability.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "series/breakdown.h"
#include "series/ordering.h"
#include "series/partial_discharge.h"
#include "series/pulse_analysis.h"
#include "series/repeatability.h"

namespace coilfit::series {

struct SeriesProblem {
    std::vector<PulseInput> pulses;  // in the order given
};

struct SeriesOptions {
    PulseOptions pulse;
    BreakdownOptions breakdown;
    RepeatabilityOptions repeatability;
    // The area of difference over this many periods of the previous pulse, or
    // over as much as both records hold after the switch.
    double earPeriods = 2.0;
    int jobs = 0;  // threads for the pulses, each with its own workspace; 0: one per core
};

struct PartialDischarge {
    bool detected = false;
    int pulse = -1;  // the inception pulse
    double inceptionVoltage = std::numeric_limits<double>::quiet_NaN();
    std::string conclusion;  // in words
};

struct SeriesResult {
    OrderingStatus status = OrderingStatus::TooFewRecords;
    std::string message;  // why, in words, when the records form no series
    SeriesKind kind = SeriesKind::Ramp;
    std::vector<Pulse> pulses;  // in the order of the series
    BreakdownResult breakdown;
    PartialDischarge partialDischarge;
    std::optional<Repeatability> repeatability;  // repeat series only

    bool Analysed() const { return status == OrderingStatus::Ordered; }
    // A breakdown or partial discharge found.
    bool Detected() const { return breakdown.detected || partialDischarge.detected; }
};

// Orders the records (refusing those that form no series before anything is
// analysed), analyses each pulse and compares them.
SeriesResult AnalyseSeries(SeriesProblem problem, const SeriesOptions& options = {});

}  // namespace coilfit::series

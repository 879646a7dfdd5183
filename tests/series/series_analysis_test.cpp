/*
 * Runs whole series of pulse files through the analysis and checks the findings against known
 * answers. The files of a series directory are listed, read and prepared into a problem, which the
 * analysis orders, classifies as ramp or repeat, and searches for breakdown, partial discharge and
 * drift. Further tests cover the second fit without the burst samples, the refusal of inputs that
 * form no series, and the layout of the JSON built from a result.
 */
#include "series/series_analysis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "series/series_report.h"
#include "toolkit/record_file.h"

namespace coilfit::series {
namespace {

std::vector<std::string> PulseFiles(const std::string& series) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(COILFIT_SERIES_RECORDS) + "/" + series)) {
        files.push_back(entry.path().string());
    }
    // A directory iterator gives its entries in no specified order. The tests pick files by index,
    // so the order has to be fixed here.
    std::sort(files.begin(), files.end());
    return files;
}

SeriesProblem ProblemOf(const std::vector<std::string>& files) {
    SeriesProblem problem;
    for (const std::string& path : files) {
        // The options are empty, so each file has to bring its own test conditions. PrepareCall
        // throws if one is missing.
        problem.pulses.push_back({path, toolkit::PrepareCall(toolkit::ReadRecordFile(path, ""), {})});
    }
    return problem;
}

// What one series must give. A voltage of 0 stands for no finding, and the test turns it into the
// expected detected flag by asking whether it is above 0.
struct SeriesCase {
    const char* series;
    SeriesKind kind;
    double breakdownAt;  // V, 0 for none
    double inceptionAt;  // V, 0 for none
    bool repeatabilityFlagged;
};

// The committed ngspice series, each against its truth (series.csv).
TEST(AnalyseSeries, CommittedSeriesAgainstTheirTruth) {
    const SeriesCase cases[] = {
        {"healthy-ramp-000", SeriesKind::Ramp, 0, 0, false},
        {"breakdown-000", SeriesKind::Ramp, 809, 0, false},
        {"partial-discharge-000", SeriesKind::Ramp, 0, 564, false},
        {"repeat-000", SeriesKind::Repeat, 0, 0, false},
        {"drift-000", SeriesKind::Repeat, 0, 0, true},
    };
    for (const SeriesCase& c : cases) {
        SCOPED_TRACE(c.series);
        std::vector<std::string> files = PulseFiles(c.series);
        // Given in reverse: a ramp is ordered by voltage all the same.
        std::reverse(files.begin(), files.end());
        const SeriesResult r = AnalyseSeries(ProblemOf(files));
        // A failed ASSERT leaves the whole test function, so the series after this one are then
        // not run.
        ASSERT_TRUE(r.Analysed()) << r.message;
        EXPECT_EQ(r.kind, c.kind);
        // Strictly rising voltage is asked of ramps only, because the shots of a repeat series
        // share their voltage. The loop starts at 1 since each pulse is compared with the one
        // before it.
        for (std::size_t k = 1; k < r.pulses.size() && c.kind == SeriesKind::Ramp; ++k) {
            EXPECT_GT(r.pulses[k].values.chargeVoltage, r.pulses[k - 1].values.chargeVoltage);
        }
        EXPECT_EQ(r.breakdown.detected, c.breakdownAt > 0) << r.breakdown.reason;
        if (c.breakdownAt > 0) {
            // The breakdown index counts in the result's own ordered pulses, not in the reversed
            // list handed in. It is used only where a breakdown is expected.
            EXPECT_EQ(r.pulses[static_cast<std::size_t>(r.breakdown.pulse)].values.chargeVoltage, c.breakdownAt);
        }
        EXPECT_EQ(r.partialDischarge.detected, c.inceptionAt > 0) << r.partialDischarge.conclusion;
        if (c.inceptionAt > 0) {
            EXPECT_EQ(r.partialDischarge.inceptionVoltage, c.inceptionAt);
        }
        // A drift is no detection: drift-000 is flagged for repeatability, yet Detected() must be
        // false for it.
        EXPECT_EQ(r.Detected(), c.breakdownAt > 0 || c.inceptionAt > 0);
        // Repeatability is filled for a repeat series only, so a ramp must leave the optional
        // empty.
        EXPECT_EQ(r.repeatability.has_value(), c.kind == SeriesKind::Repeat);
        if (r.repeatability) {
            EXPECT_EQ(r.repeatability->flagged, c.repeatabilityFlagged) << r.repeatability->conclusion;
        }
    }
}

TEST(AnalyseSeries, BurstsAreLeftOutOfASecondFit) {
    const SeriesResult r = AnalyseSeries(ProblemOf(PulseFiles("partial-discharge-000")));
    ASSERT_TRUE(r.Analysed());
    // The ramp is ordered by voltage, so the last pulse has the highest one and lies above the
    // inception at 564 V.
    const Pulse& last = r.pulses.back();
    // The checks that follow mean nothing without bursts, hence an ASSERT.
    ASSERT_FALSE(last.discharges.events.empty());
    EXPECT_TRUE(last.refitted);
    EXPECT_GT(last.firstDischargeTime, 0.0);
    // Every burst sample is among those the second fit left out.
    EXPECT_GE(last.record.physical.excludedSamples, static_cast<int>(last.discharges.events.size()));
    // The pulses below the inception have no bursts and no second fit.
    EXPECT_FALSE(r.pulses.front().refitted);
}

TEST(AnalyseSeries, RefusesWhatIsNoSeries) {
    const std::vector<std::string> ramp = PulseFiles("healthy-ramp-000");
    SeriesProblem mixed = ProblemOf({ramp[0], ramp[1]});
    // Picks whichever of the codes 10 and 30 the first pulse does not have, so the two differ
    // whatever the file says.
    mixed.pulses[1].call.capacitanceCode = mixed.pulses[0].call.capacitanceCode == 10 ? 30 : 10;
    struct Case {
        const char* name;
        SeriesProblem problem;
        OrderingStatus status;
    };
    // The array is not const because each problem is moved into the analysis. Moving from a const
    // element would copy it instead.
    Case cases[] = {
        {"one record", ProblemOf({ramp[0]}), OrderingStatus::TooFewRecords},
        {"mixed capacitors", std::move(mixed), OrderingStatus::MixedCapacitors},
        {"a voltage twice in a ramp", ProblemOf({ramp[0], ramp[1], ramp[0]}), OrderingStatus::NeitherRampNorRepeat},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SeriesResult r = AnalyseSeries(std::move(c.problem));
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.message.empty());
        // A refused series must give back no pulses, only the status and a message.
        EXPECT_TRUE(r.pulses.empty());
    }
}

TEST(SeriesJson, TheKeysAsSpecified) {
    const SeriesResult r = AnalyseSeries(ProblemOf(PulseFiles("repeat-000")));
    const toolkit::OrderedJson j = SeriesJson(r);
    // Returns the keys in the order the object holds them. The lists are compared as vectors, so a
    // key that is added, dropped or moved fails the test.
    const auto keys = [](const toolkit::OrderedJson& object) {
        std::vector<std::string> names;
        for (const auto& item : object.items()) names.push_back(item.key());
        return names;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(keys(j), (Names{"kind", "pulses", "breakdown", "partialDischarge", "repeatability"}));
    EXPECT_EQ(j["kind"], "repeat");
    // Pulses 0 and 1 are indexed further down, so the size has to be certain first.
    ASSERT_EQ(j["pulses"].size(), 6u);
    EXPECT_EQ(keys(j["pulses"][0]),
              (Names{"file", "chargeVoltage", "L", "sigmaL", "R", "sigmaR", "Cx", "ringingFrequency", "sigmaFrequency",
                     "frequencyShiftPercent", "zFrequency", "zR", "ear", "partialDischarge"}));
    EXPECT_EQ(keys(j["pulses"][0]["partialDischarge"]), (Names{"events", "firstTime"}));
    EXPECT_TRUE(j["pulses"][0]["ear"].is_null());  // no pulse before the first
    EXPECT_TRUE(j["pulses"][1]["ear"].is_number());
    EXPECT_TRUE(j["pulses"][0]["partialDischarge"]["firstTime"].is_null());
    EXPECT_EQ(keys(j["breakdown"]), (Names{"detected", "atVoltage", "lastGoodVoltage", "reason"}));
    EXPECT_TRUE(j["breakdown"]["atVoltage"].is_null());
    EXPECT_EQ(keys(j["partialDischarge"]), (Names{"detected", "inceptionVoltage"}));
    EXPECT_EQ(keys(j["repeatability"]), (Names{"sdL", "sdR", "meanSigmaL", "meanSigmaR", "ratioL", "ratioR"}));
    // A ramp has no repeatability.
    EXPECT_TRUE(SeriesJson(AnalyseSeries(ProblemOf(PulseFiles("breakdown-000"))))["repeatability"].is_null());
}

}  // namespace
}  // namespace coilfit::series

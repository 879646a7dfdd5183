// A series with a set-up: every pulse fitted with it, its damping read with
// the set-up's source resistance, and the set-up named in the JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "series/series_analysis.h"
#include "series/series_report.h"
#include "toolkit/record_file.h"

namespace coilfit::series {
namespace {

SeriesProblem RepeatSeries() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(COILFIT_SERIES_RECORDS) + "/repeat-000")) {
        files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    SeriesProblem problem;
    for (const std::string& path : files) {
        problem.pulses.push_back({path, toolkit::PrepareCall(toolkit::ReadRecordFile(path, ""), {})});
    }
    return problem;
}

TEST(SeriesSetup, EveryPulseTakesTheSetup) {
    SeriesOptions options;
    options.pulse.setup.file = "setup.json";
    options.pulse.setup.values = {12.25, 0.002, 1.0, 1e-4};
    const SeriesResult standard = AnalyseSeries(RepeatSeries());
    const SeriesResult r = AnalyseSeries(RepeatSeries(), options);
    ASSERT_TRUE(r.Analysed()) << r.message;
    ASSERT_EQ(r.pulses.size(), standard.pulses.size());
    for (std::size_t k = 0; k < r.pulses.size(); ++k) {
        const Pulse& p = r.pulses[k];
        EXPECT_EQ(p.record.physical.setup.sourceResistance, 12.25);
        // R0 and R are in series: 0.25 ohm more source is about as much less coil,
        // while the loop's damping stays.
        EXPECT_NEAR(p.values.R, standard.pulses[k].values.R - 0.25, 0.02) << p.name;
        EXPECT_NEAR(p.values.damping, standard.pulses[k].values.damping, 0.01 * p.values.damping) << p.name;
    }
    const toolkit::OrderedJson json = SeriesJson(r);
    EXPECT_EQ(json["setup"]["file"], "setup.json");
    EXPECT_EQ(json["setup"]["sigmaSourceResistance"], 0.002);
    EXPECT_FALSE(SeriesJson(standard).contains("setup"));
}

}  // namespace
}  // namespace coilfit::series

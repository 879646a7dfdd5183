// Whole analyses against the committed golden fixture, bit for bit: the
// library's outputs and the trace of its stages (natively and, in the cross
// build, through the DLL under Wine).
#include <fstream>

#include <gtest/gtest.h>

#include "golden/golden_analysis.h"

namespace coilfit::golden {
namespace {

std::vector<GoldenRecord> LoadFixture() {
    std::vector<GoldenRecord> records;
    std::ifstream in(COILFIT_GOLDEN_FIXTURE);
    EXPECT_TRUE(in) << "cannot open " << COILFIT_GOLDEN_FIXTURE;
    EXPECT_TRUE(ReadFixture(in, records)) << "malformed fixture " << COILFIT_GOLDEN_FIXTURE;
    return records;
}

TEST(GoldenAnalysis, EveryRecordKeepsItsBits) {
    const std::vector<GoldenRecord> records = LoadFixture();
    ASSERT_FALSE(records.empty());
    for (const GoldenRecord& g : records) {
        SCOPED_TRACE(g.name);
        const std::vector<double> samples = BuildSamples(g.recipe, g.conditions, COILFIT_SOURCE_DIR);
        ASSERT_EQ(static_cast<int>(samples.size()), g.conditions.sampleCount);
        const Values observed = Observe(g.conditions, samples);
        ASSERT_EQ(observed.size(), g.expected.size());
        for (std::size_t i = 0; i < observed.size(); ++i) {
            EXPECT_EQ(observed[i].first, g.expected[i].first);
            EXPECT_EQ(observed[i].second, g.expected[i].second) << observed[i].first;
        }
    }
}

std::string Expected(const GoldenRecord& g, const std::string& key) {
    for (const auto& [name, token] : g.expected) {
        if (name == key) return token;
    }
    return "";
}

// The lists say what the records are chosen for: the short-window ones are
// those whose window no fit accepts, and they get no fit.
TEST(GoldenAnalysis, ListsMatchTheWindowSpans) {
    for (const GoldenRecord& g : LoadFixture()) {
        SCOPED_TRACE(g.name);
        if (g.list == "short-window") {
            EXPECT_LT(WindowSpan(g.expected), 100);
            EXPECT_EQ(Expected(g, "out.iterations"), "0");
        } else {
            EXPECT_EQ(g.list, "regular");
        }
    }
}

}  // namespace
}  // namespace coilfit::golden

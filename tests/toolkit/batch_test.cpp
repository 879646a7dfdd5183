/*
 * Follows a lot of records from its paths to its reports. RunBatch turns each path into a
 * BatchRow, SummariseLot condenses the rows into counts and spreads, and the writers print rows or
 * summary as text. The summary and writer tests fill in rows by hand, so they need no analysis;
 * the RunBatch tests work on files. A row carries two verdicts, one for the exported analysis and
 * one for the circuit fit, and the JudgedFit argument decides which of them the overall counts
 * follow.
 */
#include "toolkit/batch.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/tool_runner.h"

namespace coilfit::toolkit {
namespace {

// The one median of the tree, on values in any order: the middle value, or
// the mean of the two middle ones (not the upper one) of an even count.
TEST(Median, MiddleValueOrMeanOfTheTwoMiddleOnes) {
    // For the even case, {4, 1, 3, 2} sorts to 1, 2, 3, 4 and the middle pair 2 and 3 gives 2.5;
    // taking the upper one would give 3.
    const struct {
        const char* name;
        std::vector<double> values;
        double median;
    } cases[] = {
        {"one value", {7.0}, 7.0},
        {"odd count, unsorted", {5.0, -1.0, 3.0}, 3.0},
        {"even count, unsorted", {4.0, 1.0, 3.0, 2.0}, 2.5},
        {"even count, the middle ones equal", {2.0, 9.0, 2.0, -4.0}, 2.0},
        {"two values", {1.0, 2.0}, 1.5},
        {"equal values", {0.25, 0.25, 0.25, 0.25, 0.25}, 0.25},
    };
    // Each case is copied out of the const table, so the vector passed to Median is not const.
    for (auto c : cases) EXPECT_EQ(Median(c.values), c.median) << c.name;
    // No values give NaN, which has to be tested with isnan because it compares unequal even to
    // itself.
    EXPECT_TRUE(std::isnan(Median({})));
}

TEST(SpreadOf, MedianDeviationAndRangeByHand) {
    // The deviation divides by one less than the count. For {4, 1, 3, 2} the mean is 2.5, the
    // squared distances add up to 5, and the root of 5/3 is 1.29099. A single value would make
    // that 0/0, yet the result must be 0, not NaN.
    const struct {
        const char* name;
        std::vector<double> values;
        double median, deviation, minimum, maximum;
    } cases[] = {
        {"odd count", {3.0, 1.0, 2.0}, 2.0, 1.0, 1.0, 3.0},
        {"even count", {4.0, 1.0, 3.0, 2.0}, 2.5, 1.2909944487358056, 1.0, 4.0},
        {"one value", {7.0}, 7.0, 0.0, 7.0, 7.0},
        {"equal values", {5.0, 5.0, 5.0, 5.0}, 5.0, 0.0, 5.0, 5.0},
    };
    for (const auto& c : cases) {
        const LotSpread spread = SpreadOf(c.values);
        EXPECT_EQ(spread.count, static_cast<int>(c.values.size())) << c.name;
        EXPECT_EQ(spread.median, c.median) << c.name;
        // The deviation comes out of a square root and may differ in its last bits; the other
        // figures are exact for these inputs.
        EXPECT_DOUBLE_EQ(spread.deviation, c.deviation) << c.name;
        EXPECT_EQ(spread.minimum, c.minimum) << c.name;
        EXPECT_EQ(spread.maximum, c.maximum) << c.name;
    }
    // For an empty lot the count alone is checked; a reader of the spread can tell from it that
    // there are no values.
    EXPECT_EQ(SpreadOf({}).count, 0);
}

// The counts in force follow the verdict the lot is judged by; each
// verdict's own counts and its fit's spread over its good fits come too.
TEST(SummariseLot, CountsEachKindByEitherVerdictAndSpreadsOnlyGoodFits) {
    // By the exported verdict the rows are good, good, poor, without result and unreadable; by the
    // circuit verdict they are good, poor, good, good and unreadable. The two disagree on purpose,
    // so that a count taken from the wrong one shows.
    std::vector<BatchRow> rows(5);
    // Sets only the circuit side of a row; a code other than "good-fit" becomes a poor fit.
    const auto circuit = [](BatchRow& row, const char* code, double L) {
        row.physicalVerdict.kind = std::string(code) == "good-fit" ? VerdictKind::GoodFit : VerdictKind::PoorFit;
        row.physical.L = L;
    };
    rows[0].verdict.kind = VerdictKind::GoodFit;
    rows[0].exported.L = 100e-6;
    rows[0].exported.R = 0.5;
    circuit(rows[0], "good-fit", 99e-6);
    rows[1].verdict.kind = VerdictKind::GoodFit;
    rows[1].exported.L = 102e-6;
    rows[1].exported.R = 0.7;
    circuit(rows[1], "poor-fit", 1.0);  // must not reach the circuit fit's spread
    rows[2].verdict.kind = VerdictKind::Imprecise;
    rows[2].exported.L = 1.0;  // must not reach the exported spread
    circuit(rows[2], "good-fit", 101e-6);
    rows[3].verdict.kind = VerdictKind::NoTrough;
    circuit(rows[3], "good-fit", 103e-6);
    rows[4].inputError = "r.txt: empty file, no samples";
    rows[4].physicalVerdict.kind = VerdictKind::GoodFit;  // an unreadable file counts as nothing else
    for (const JudgedFit fit : {JudgedFit::Circuit, JudgedFit::Exported}) {
        const bool byExported = fit == JudgedFit::Exported;
        const LotSummary summary = SummariseLot(rows, fit);
        EXPECT_EQ(summary.records, 5);
        EXPECT_EQ(summary.judgedFit, fit);
        // The kinds add up to the five records under either verdict: 2 + 1 + 1 + 1 by the exported
        // one, 3 + 1 + 0 + 1 by the circuit one.
        EXPECT_EQ(summary.goodFits, byExported ? 2 : 3);
        EXPECT_EQ(summary.poorFits, 1);
        EXPECT_EQ(summary.withoutResult, byExported ? 1 : 0);
        EXPECT_EQ(summary.unreadable, 1);
        // These counts belong to one verdict each and must not change with the fit the lot is
        // judged by.
        EXPECT_EQ(summary.exported.goodFits, 2);
        EXPECT_EQ(summary.exported.poorFits, 1);
        EXPECT_EQ(summary.exported.withoutResult, 1);
        EXPECT_EQ(summary.circuit.goodFits, 3);
        EXPECT_EQ(summary.circuit.poorFits, 1);
        EXPECT_EQ(summary.circuit.withoutResult, 0);
        // Rows 0 and 1 alone: L is the mean of 100e-6 and 102e-6, R that of 0.5 and 0.7. Letting
        // in the 1.0 of row 2 would raise the count and the maximum.
        EXPECT_EQ(summary.L.count, 2);
        EXPECT_DOUBLE_EQ(summary.L.median, 101e-6);
        EXPECT_DOUBLE_EQ(summary.R.median, 0.6);
        EXPECT_EQ(summary.L.maximum, 102e-6);
        // Rows 0, 2 and 3, with 99e-6, 101e-6 and 103e-6; the count is odd, so the median is one
        // of the values and can be compared exactly.
        EXPECT_EQ(summary.physicalL.count, 3);
        EXPECT_EQ(summary.physicalL.median, 101e-6);
    }
}

TEST(RunBatch, KeepsTheAnalysisObjectsOnlyWhenAskedAndTheRowsAlike) {
    // The same record twice and a missing file: one unreadable path must not keep the others from
    // being analysed.
    const std::vector<std::string> paths{COILFIT_EXAMPLE_RECORD, COILFIT_EXAMPLE_RECORD, "no-such-record.txt"};
    BatchOptions options;
    options.conditions = TestConditions{500, 5, 1000.0, 1.0, 1.0, 10};
    options.jobs = 2;
    // This run relies on the default of keepAnalyses, which is to keep them.
    const std::vector<BatchRow> kept = RunBatch(paths, options, nullptr);
    options.keepAnalyses = false;
    const std::vector<BatchRow> lean = RunBatch(paths, options, nullptr);
    ASSERT_EQ(kept.size(), 3u);
    ASSERT_EQ(lean.size(), 3u);
    for (std::size_t k = 0; k < kept.size(); ++k) {
        SCOPED_TRACE(k);
        // Rows come back in the order of the paths, even with two jobs, so only the last one may
        // hold an error.
        EXPECT_EQ(kept[k].inputError.empty(), k < 2);
        EXPECT_EQ(kept[k].analysis.is_object(), k < 2);
        EXPECT_TRUE(lean[k].analysis.is_null());
        EXPECT_EQ(lean[k].inputError, kept[k].inputError);
        EXPECT_EQ(lean[k].verdict.kind, kept[k].verdict.kind);
        // Compares the bits instead of the values: a NaN then equals the same NaN, and the
        // slightest difference between the two runs fails.
        for (auto field : {&ExportedResult::L, &ExportedResult::R, &ExportedResult::V0, &ExportedResult::Cx,
                           &ExportedResult::error})
            EXPECT_EQ(std::bit_cast<std::uint64_t>(lean[k].exported.*field),
                      std::bit_cast<std::uint64_t>(kept[k].exported.*field));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(lean[k].relativeResidual),
                  std::bit_cast<std::uint64_t>(kept[k].relativeResidual));
        EXPECT_EQ(lean[k].exported.iterations, kept[k].exported.iterations);
    }
}

// A system that gives fewer threads than asked for still gets its lot analysed.
TEST(RunBatch, RunsOnTheThreadsThatStart) {
    const cli::testing::ScratchDirectory dir;
    std::vector<std::string> paths;
    // Such a file can be opened but lacks a sampling rate. The error it leaves in its row proves
    // that a worker really took it up.
    for (int k = 0; k < 4; ++k) paths.push_back(dir.Write(std::to_string(k) + ".txt", "1\n"));
    for (int available : {0, 1, 2}) {
        BatchOptions options;
        options.jobs = 4;
        int started = 0;
        // Stands in for the creation of threads: it starts as many as are available, then throws
        // the error std::thread itself gives when the system has no more.
        options.startWorker = [&](std::function<void()> work) {
            if (started == available) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            ++started;
            return std::thread(std::move(work));
        };
        int workers = 0;
        const std::vector<BatchRow> rows = RunBatch(paths, options, nullptr, &workers);
        // With no thread started at all the count is still 1, and the four rows must be filled all
        // the same.
        EXPECT_EQ(workers, std::max(available, 1)) << available;
        ASSERT_EQ(rows.size(), 4u);
        for (const BatchRow& row : rows) EXPECT_NE(row.inputError.find("no sampling rate"), std::string::npos) << row.inputError;
    }
}

// A log gets a line once an interval has passed since the last, none for a
// lot done within the first, and a last line only after earlier ones.
TEST(ProgressLine, EveryIntervalAndALastLineOnlyAfterOthers) {
    // In the slow lot, 4.9 s is too early and 5.0 s gives a line; 9.9 s is only 4.9 s after that
    // one, and 10.0 s gives the next. The end at 12.5 s gets its line without a full interval, and
    // the repeated call adds none. A pause of 30 s gives one line, not one for each interval
    // missed.
    const struct {
        const char* name;
        std::vector<std::pair<int, double>> calls;  // done of 10, elapsed s
        std::vector<std::string> lines;
    } cases[] = {
        {"done within the first interval", {{0, 0.0}, {4, 2.0}, {10, 4.9}, {10, 4.9}}, {}},
        {"a slow lot",
         {{0, 0.0}, {1, 4.9}, {2, 5.0}, {3, 9.9}, {4, 10.0}, {10, 12.5}, {10, 12.5}},
         {"2 of 10 records analysed after 5 s", "4 of 10 records analysed after 10 s",
          "10 of 10 records analysed after 12 s"}},
        {"a long pause", {{0, 0.0}, {3, 30.0}, {4, 31.0}, {5, 35.0}},
         {"3 of 10 records analysed after 30 s", "5 of 10 records analysed after 35 s"}},
    };
    for (const auto& c : cases) {
        // The log carries what was last reported from call to call, so each case needs a fresh
        // one.
        ProgressLog log;
        std::vector<std::string> lines;
        for (const auto& [done, elapsed] : c.calls) {
            if (std::optional<std::string> line = ProgressLine(log, done, 10, elapsed)) lines.push_back(*line);
        }
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}

// One row in each style and units: the separator, the decimal mark, the
// byte-order mark, the column names and the digits; a text holding the
// separator is quoted, and an unreadable file keeps its message.
TEST(WriteBatchCsv, StylesAndUnits) {
    std::vector<BatchRow> rows(2);
    // The semicolon in the name forces quotes only where the semicolon is the separator; with
    // commas the name stays bare.
    rows[0].path = "a;b.txt";
    rows[0].exported.L = 99.99378862012618e-6;
    rows[0].exported.Cx = 101.2096e-12;
    rows[0].verdict = {VerdictKind::PoorFit, CheckId::FirstEstimate, "poor fit (first-estimate): refused; at defaults"};
    rows[0].physicalVerdict = rows[0].verdict;
    rows[1].path = "c.txt";
    rows[1].inputError = "c.txt:3: 'x' is not a number";
    const struct {
        const char* name;
        TableStyle style;
        // In the table the byte-order mark is a literal of its own, because a hex escape would
        // otherwise run on into the f of "file".
        const char* start;  // of the header, the byte-order mark included
        // SI values have 17 significant digits, enough to read back the same double. Engineering
        // values are scaled and shortened: 99.99378862e-6 H becomes 99.99379 in uH, and
        // 101.2096e-12 F becomes 101.21 in pF.
        const char* L;      // the exported L as written
        const char* Cx;
        const char* file;   // the first field
    } cases[] = {
        {"plain, SI", {}, "file,verdict,", "9.9993788620126182e-05", "1.0120959999999999e-10", "a;b.txt"},
        {"decimal comma, SI", {DecimalCommaCsv, TableUnits::Si}, "\xef\xbb\xbf" "file;verdict;",
         "9,9993788620126182e-05", "1,0120959999999999e-10", "\"a;b.txt\""},
        {"plain, engineering", {CsvStyle{}, TableUnits::Engineering}, "file,verdict,", "99.99379", "101.21", "a;b.txt"},
        {"decimal comma, engineering", {DecimalCommaCsv, TableUnits::Engineering}, "\xef\xbb\xbf" "file;verdict;",
         "99,99379", "101,21", "\"a;b.txt\""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        WriteBatchCsv(out, rows, JudgedFit::Circuit, c.style);
        const std::string text = out.str();
        // rfind with position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(text.rfind(c.start, 0), 0u) << c.name << ": " << text;
        const char separator = c.style.csv.separator;
        const bool engineering = c.style.units == TableUnits::Engineering;
        const std::string sep(1, separator);
        // The separators on both sides make it a whole column name: L_H inside physical_L_H does
        // not match.
        EXPECT_NE(text.find(sep + (engineering ? "L_uH" : "L_H") + sep), std::string::npos) << c.name;
        EXPECT_NE(text.find(sep + (engineering ? "physical_Cx_pF" : "physical_Cx_F") + sep), std::string::npos) << c.name;
        // The first data row is what stands between the first and the second line break.
        const std::size_t first = text.find('\n') + 1;
        const std::string row = text.substr(first, text.find('\n', first) - first);
        EXPECT_EQ(row.rfind(std::string(c.file) + sep + "poor-fit" + sep + "first-estimate" + sep, 0), 0u)
            << c.name << ": " << row;
        EXPECT_NE(row.find(sep + c.L + sep), std::string::npos) << c.name << ": " << row;
        EXPECT_NE(row.find(sep + c.Cx + sep), std::string::npos) << c.name << ": " << row;
        const std::string message = "poor fit (first-estimate): refused; at defaults";
        // The message contains a semicolon, so it follows the same quoting rule as the file name.
        EXPECT_NE(row.find(sep + (separator == ';' ? "\"" + message + "\"" : message) + sep), std::string::npos)
            << c.name << ": " << row;
        // Eleven separators in a row leave ten fields empty between the verdict and the message,
        // which keeps the message in its column although the row has no values.
        EXPECT_NE(text.find("c.txt" + sep + "input-error" + std::string(11, separator) + "c.txt:3: 'x' is not a number"),
                  std::string::npos)
            << c.name << ": " << text;
    }
}

// Outside the measurable range with every other check passed, the values
// are usable: such a result is counted as that, not as a poor fit; outside
// the range with a check failed it is still a poor one.
TEST(SummariseLot, CountsAUsableResultOutsideTheRangeApartFromThePoorFits) {
    std::vector<BatchRow> rows(3);
    rows[0].verdict.kind = rows[0].physicalVerdict.kind = VerdictKind::GoodFit;
    rows[1].verdict.kind = rows[1].physicalVerdict.kind = VerdictKind::OutsideRange;
    // Only the circuit verdict of this row is marked. Judged by the exported analysis the same row
    // is a poor fit, which is why that side has two of them below.
    rows[1].physicalVerdict.soundOutsideRange = true;
    rows[2].verdict.kind = rows[2].physicalVerdict.kind = VerdictKind::OutsideRange;
    // Called without a fit, SummariseLot judges by the circuit fit, as the first line of the
    // report confirms.
    const LotSummary summary = SummariseLot(rows);
    EXPECT_EQ(summary.goodFits, 1);
    EXPECT_EQ(summary.usableOutsideRange, 1);
    EXPECT_EQ(summary.poorFits, 1);
    EXPECT_EQ(summary.exported.usableOutsideRange, 0);
    EXPECT_EQ(summary.exported.poorFits, 2);
    std::ostringstream out;
    WriteLotSummary(out, summary);
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')),
              "lot         3 records, judged by the circuit fit: 1 good fit, 1 usable outside the range, 1 poor fit, "
              "0 without a result, 0 unreadable");
    // The usable count is left out of a line where it is zero, unlike the other kinds, which are
    // printed even at zero.
    EXPECT_NE(out.str().find("\nexported    1 good fit, 2 poor fits, 0 without a result\n"), std::string::npos)
        << out.str();
}

TEST(WriteLotSummary, NamesTheVerdictInForceAndCountsInTheSingular) {
    // One record that is a poor fit by one verdict and a good one by the other, so the first line
    // has to change with the fit in force. Zero takes the plural and one the singular, hence "0
    // good fits, 1 poor fit".
    std::vector<BatchRow> rows(1);
    rows[0].verdict.kind = VerdictKind::Imprecise;
    rows[0].physicalVerdict = {VerdictKind::GoodFit, CheckId::None, "good fit"};
    for (const JudgedFit fit : {JudgedFit::Circuit, JudgedFit::Exported}) {
        const bool byExported = fit == JudgedFit::Exported;
        std::ostringstream out;
        WriteLotSummary(out, SummariseLot(rows, fit));
        const std::string text = out.str();
        EXPECT_EQ(text.substr(0, text.find('\n')),
                  byExported ? "lot         1 record, judged by the exported analysis: 0 good fits, 1 poor fit, "
                                    "0 without a result, 0 unreadable"
                                  : "lot         1 record, judged by the circuit fit: 1 good fit, 0 poor fits, "
                                    "0 without a result, 0 unreadable");
        // The two lines of the separate verdicts stay the same whichever one the lot is judged by.
        EXPECT_NE(text.find("\nexported    0 good fits, 1 poor fit, 0 without a result\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\ncircuit fit 1 good fit, 0 poor fits, 0 without a result\n"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace coilfit::toolkit

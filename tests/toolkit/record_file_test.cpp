/*
 * Checks that text, CSV and JSON records become samples, conditions and notes, and that damaged or
 * oversized input is refused with a message that says where the trouble is. Most cases hand a
 * string from a table straight to a parser. Others go through ReadRecordFile and ReadLimitsFile
 * with real files, since the choice of format, the size bound and the refusal of pipes and devices
 * belong to reading a file. The layouts test ties the fixture directory, the README and its own
 * table together, so a change to one of them needs the others.
 */
#include "toolkit/record_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/tool_runner.h"
#include "toolkit/lot_workflow.h"

namespace coilfit::toolkit {
namespace {

using cli::testing::RunTool;
using cli::testing::ToolRun;

// The last line ends in a newline too, so the text doesn't look like a file that was cut off.
std::string Lines(int count, const std::string& value) {
    std::string text;
    for (int k = 0; k < count; ++k) text += value + "\n";
    return text;
}

// The column is what --column would give: a number counted from 1, a header name, or empty for no
// choice.
struct TextCase {
    const char* name;
    std::string text;
    std::string column;
    std::vector<double> samples;
};

TEST(ParseTextRecord, ReadsSamples) {
    // The separator decides what a comma means. In "0;1,5" the semicolon separates, so the second
    // field is 1.5, while "0,1.5" is split at the comma. In "1\n2,5\n" the first row has a single
    // field, so the comma in the second row can only be a decimal mark. Lines of text are taken as
    // headers only before the first sample.
    const TextCase cases[] = {
        {"one per line", "1\n2.5\n-3e-1\n+4\n", "", {1.0, 2.5, -0.3, 4.0}},
        {"comments, blank lines and a header", "# record\nvolts\n\n1 # first\n  2  \n", "", {1.0, 2.0}},
        {"windows line ends, no final newline", "1\r\n2\r\n3", "", {1.0, 2.0, 3.0}},
        {"old mac line ends", "1\r2\r3\r", "", {1.0, 2.0, 3.0}},
        {"a header that looks like no number", "time;volts\n5\n", "", {5.0}},
        {"csv column by number", "t,v\n0,1.5\n1e-9,2.5\n", "2", {1.5, 2.5}},
        {"csv column by header name", "t,v\n0,1.5\n1e-9,2.5\n", "v", {1.5, 2.5}},
        {"quoted header and fields", "\"t\",\"v\"\n\"0\",\"7\"\n", "v", {7.0}},
        {"semicolons", "0;1\n1;2\n", "2", {1.0, 2.0}},
        {"tabs and spaces", "0\t1\n1   2\n", "2", {1.0, 2.0}},
        {"first column", "1,9\n2,9\n", "1", {1.0, 2.0}},
        {"semicolons and decimal commas", "Zeit;Spannung\n0;1,5\n5e-9;-2,25\n", "2", {1.5, -2.25}},
        {"decimal comma, first column", "1,5;9\n2,25;9\n", "1", {1.5, 2.25}},
        {"tabs and decimal commas", "0\t1,5\n1\t2,75\n", "2", {1.5, 2.75}},
        {"decimal comma in one column", "1\n2,5\n", "", {1.0, 2.5}},
        {"trailing separators", "1,2,\n3,4,\n", "2", {2.0, 4.0}},
    };
    for (const TextCase& c : cases) {
        try {
            // The comparison is exact, so the reader must round as the compiler does: "-3e-1" has
            // to become the same double as -0.3.
            EXPECT_EQ(ParseTextRecord(c.text, "r.txt", c.column).samples, c.samples) << c.name;
        } catch (const InputError& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
}

// Also used by the JSON test, whose parser takes no column, so the field stays empty there.
struct BadCase {
    const char* name;
    std::string text;
    std::string column;
    const char* message;
};

// Beyond single numbers, the table as a whole has to agree: the rows need the same number of
// fields, and a sample count announced in a comment or a "Record Length" row must match what was
// read. Otherwise a file cut off while being written could pass as a shorter record.
TEST(ParseTextRecord, RefusesBadInputNamingFileAndLine) {
    const BadCase cases[] = {
        {"text after the samples", "1\n2\nabc\n", "", "r.txt:3: 'abc' is not a number"},
        {"two decimal points", "1.2.3\n", "", "r.txt:1: '1.2.3' is not a number"},
        {"line count over windows line ends", "1\r\n2\r\nx\r\n", "", "r.txt:3: 'x' is not a number"},
        {"binary shown tamed", std::string("1\n2\x01\x02") + std::string(60, 'x') + "\n", "",
         "r.txt:2: '2??xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...' is not a number"},
        {"two signs", "1\n+-1\n", "", "r.txt:2: '+-1' is not a number"},
        {"decimal comma and point", "0;1,5.2\n", "2", "r.txt:1: '1,5.2' is not a number"},
        {"not a number", "1\nnan\n", "", "r.txt:2: 'nan' is not a number"},
        {"infinite", "inf\n", "", "r.txt:1: 'inf' is not a number"},
        {"out of range", "1e999\n", "", "r.txt:1: '1e999' is out of range"},
        {"several columns, none chosen", "0,1\n", "", "r.txt:1: 2 fields; choose the column of the samples with --column"},
        {"a time column and two channels", "time,a,b\n0,1,2\n", "", "r.txt:2: 3 fields; choose the column"},
        {"column beyond the rows", "0,1\n", "3", "r.txt:1: no column 3 (the rows have 2 fields)"},
        {"a row shorter than the table", "0,1\n1\n", "2",
         "r.txt:2: 1 field where the rows of the table have 2; a row is damaged"},
        {"a row longer than the table", "t,v\n0,1\n1,2,3\n", "2", "r.txt:3: 3 fields where the rows of the table have 2"},
        {"unknown condition in the comment", "# conditions: --rate 7M\n1\n", "",
         "r.txt:1: in the conditions comment: --rate '7M': unknown sampling rate"},
        // Repeats are refused as on the command line, not settled by the last value.
        {"an option twice in the comment", "# conditions: --rate 100M --rate 200M\n1\n", "",
         "r.txt:1: in the conditions comment: '--rate' is given twice"},
        {"both voltages in the comment", "# conditions: --voltage 1000 --voltage-factors 1000,1,1\n1\n", "",
         "r.txt:1: in the conditions comment: '--voltage-factors' and '--voltage' exclude each other"},
        {"an option again in a second comment", "# conditions: --rate 100M\n# conditions: --rate 200M\n1\n", "",
         "r.txt:2: in the conditions comment: '--rate' is given twice"},
        {"fewer samples than announced", "# 3 samples, one per line\n1\n2\n", "",
         "r.txt: 2 samples, but the file announces 3; it looks partly written or cut off"},
        {"fewer rows than the record length", "Record Length,3\nTIME,CH1\n0,1\n5e-9,2\n", "",
         "r.txt: 2 samples, but the file announces 3"},
        {"unknown column name", "t,v\n0,1\n", "amps", "r.txt: no header line names the column 'amps'"},
        {"column 0", "1\n", "0", "columns are numbered from 1"},
        {"only a header", "# nothing\nvolts\n", "", "r.txt: no samples found"},
    };
    for (const BadCase& c : cases) {
        try {
            ParseTextRecord(c.text, "r.txt", c.column);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const InputError& e) {
            // The expected text is searched for, not compared whole, so a row can hold just the
            // part of the message that matters to it.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// An empty rate or index means that the file doesn't settle it. The index counts samples from 0.
struct LayoutCase {
    const char* name;
    std::string text;
    std::vector<double> samples;
    std::optional<int> rateCode;
    std::optional<int> dischargeIndex;
    const char* note;  // part of a condition note, or "" for none
};

// Oscilloscope exports: the samples, and the rate and trigger the file gives.
TEST(ParseTextRecord, ReadsOscilloscopeLayoutsWithTheirRateAndTrigger) {
    // The rate comes from the step of the time axis and the trigger from its zero. Times -1e-08,
    // -5e-09, 0 and 5e-09 have a step of 5 ns, hence 200 MHz and code 5, with zero at index 2. A
    // start of -1e-08 with an increment of 1e-08 gives 100 MHz, code 4, and index 1. Where a
    // preamble names a trigger point, that point is expected: index 1, although time zero is at
    // index 0.
    const LayoutCase cases[] = {
        {"time column, trigger at time zero", "\"TIME\",\"CH1\"\n-1e-08,0\n-5e-09,0\n0,5\n5e-09,4\n",
         {0.0, 0.0, 5.0, 4.0}, 5, 2, ""},
        {"preamble with interval and trigger point",
         "Model,X\nSample Interval,5e-09\nTrigger Point,1\nRecord Length,3\nGating,0.0% to 100.0%\nLabel,\n"
         "\"TIME\",\"CH1\"\n0,1\n5e-09,2\n1e-08,3\n",
         {1.0, 2.0, 3.0}, 5, 1, ""},
        {"interval preamble, trigger at the time column's zero", "Sample Interval,5e-09\nTIME,CH1\n-5e-09,1\n0,2\n5e-09,3\n",
         {1.0, 2.0, 3.0}, 5, 1, ""},
        {"a note on conditions", "# conditions: humid\n1\n", {1.0}, std::nullopt, std::nullopt, ""},
        {"start and increment header", "X,CH1,Start,Increment,\nSequence,Volt,-1e-08,1e-08\n0,0.5,\n1,0.25,\n2,1.5,\n",
         {0.5, 0.25, 1.5}, 4, 1, ""},
        {"axis row and unit row", "x-axis,1\nsecond,Volt\n-2e-08,0\n0,3\n2e-08,2\n", {0.0, 3.0, 2.0}, 3, 1, ""},
        {"semicolons, decimal commas and units", "Time (s);CH1 (V)\n-0,00000001;0\n0;1,5\n0,00000001;1,25\n",
         {0.0, 1.5, 1.25}, 4, 1, ""},
        {"time printed with few digits", "t,v\n-1.0e-08,1\n-5.1e-09,2\n0,3\n5.0e-09,4\n", {1.0, 2.0, 3.0, 4.0}, 5, 2, ""},
        {"a rate the analysis does not take", "time,v\n0,1\n8e-09,2\n1.6e-08,3\n", {1.0, 2.0, 3.0}, std::nullopt, 0,
         "the time column gives 125 MHz, not one of the rates the analysis takes (10, 20, 50, 100 or 200 MHz)"},
        {"a missing row in the time column", "time,v\n0,1\n5e-09,2\n1.5e-08,3\n", {1.0, 2.0, 3.0}, std::nullopt,
         std::nullopt, "the time column is not evenly spaced"},
        {"a trigger after the record", "time,v\n-3e-08,1\n-2.5e-08,2\n", {1.0, 2.0}, 5, std::nullopt, ""},
        {"conditions written by the simulator",
         "# coilfit simulate: L 100 uH\n# conditions: --rate 200M --voltage 1000 --capacitor 10n --discharge-index 1\n"
         "# 2 samples, one per line, in volts\n0\n5\n",
         {0.0, 5.0}, 5, 1, ""},
    };
    for (const LayoutCase& c : cases) {
        try {
            const RecordFile record = ParseTextRecord(c.text, "r.csv", "");
            EXPECT_EQ(record.samples, c.samples) << c.name;
            // Times printed with few digits still count as even: steps of 4.9, 5.1 and 5 ns give
            // code 5. An 8 ns step is even too, but 125 MHz has no code, so the rate stays empty
            // and a note says why.
            EXPECT_EQ(record.conditions.rateCode, c.rateCode) << c.name;
            // The index can be known without a rate, as in the 125 MHz row, where time zero is the
            // first sample. With times -3e-08 and -2.5e-08 the zero would fall on index 6 of a
            // record of two samples, so the index is left empty.
            EXPECT_EQ(record.conditions.dischargeIndex, c.dischargeIndex) << c.name;
            const std::string notes = record.conditionNotes.empty() ? "" : record.conditionNotes.front();
            EXPECT_NE(notes.find(c.note), std::string::npos) << c.name << ": " << notes;
            // An empty expected note is found in any string, so the search above can't fail for
            // it. This line is what requires that no note was given.
            EXPECT_EQ(notes.empty(), std::string(c.note).empty()) << c.name << ": " << notes;
        } catch (const InputError& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
    // Row 11 is the simulator's, the last in the table; a row added before it shifts this number.
    // Its comment gives a voltage and a capacitor, which the struct has no fields for, so they are
    // checked here.
    const RecordFile simulated = ParseTextRecord(cases[11].text, "r.txt", "");
    EXPECT_EQ(simulated.conditions.voltageFactor1, 1000.0);
    EXPECT_EQ(simulated.conditions.capacitanceCode, 10);
}

// One small file per layout the reader takes, each read through the one
// reader as the tool reads it: a discharge of five samples whose peak, 5 V,
// is the third, at 200 MHz. The README's table of layouts names each file.
TEST(ReadRecordFile, ReadsEveryLayoutOfTheTableByItsContent) {
    // The column is empty where the reader has to find the samples by itself; the waveform outputs
    // need theirs named.
    struct Fixture {
        const char* file;
        const char* column;
        std::optional<int> rateCode;
        std::optional<int> dischargeIndex;
    };
    const Fixture fixtures[] = {
        {"one_per_line.txt", "", std::nullopt, std::nullopt},
        {"simulated.txt", "", 5, 2},
        {"time_channel_crlf.csv", "", 5, 2},
        {"preamble_rows.csv", "", 5, 2},
        {"preamble_beside.csv", "", 5, 2},
        {"start_increment.csv", "", 5, 2},
        {"units_row.csv", "", 5, 2},
        {"decimal_comma_semicolon.csv", "", 5, 2},
        {"unnamed_time_axis.csv", "", 5, 2},
        {"time_slash_tab.txt", "", 5, 2},
        {"time_microseconds.csv", "", 5, 2},
        {"waveform_output.csv", "measured_V", 5, 2},
        {"waveform_output_decimal_comma.csv", "measured_V", 5, 2},
        {"record.json", "", 5, 2},
    };
    // If the README can't be opened the string is empty, and each fixture then fails the search
    // for its name.
    std::ifstream in(COILFIT_README);
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> tested;
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.file);
        // Noted before the file is read, so a fixture that fails to parse isn't reported again as
        // a missing case.
        tested.insert(f.file);
        EXPECT_NE(readme.find(std::string("tests/toolkit/layouts/") + f.file), std::string::npos) << "not in the README";
        try {
            const RecordFile record = ReadRecordFile(std::string(COILFIT_LAYOUTS) + "/" + f.file, f.column);
            EXPECT_EQ(record.samples, (std::vector<double>{0.0, 0.0, 5.0, 4.5, 3.8}));
            EXPECT_EQ(record.conditions.rateCode, f.rateCode);
            EXPECT_EQ(record.conditions.dischargeIndex, f.dischargeIndex);
            // The first note is printed only when the check fails, which means that there is one,
            // so front() is never called on an empty list.
            EXPECT_TRUE(record.conditionNotes.empty()) << record.conditionNotes.front();
        } catch (const InputError& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // A directory is listed in no fixed order, so the names are collected in a set before they are
    // compared.
    std::set<std::string> present;
    for (const auto& entry : std::filesystem::directory_iterator(COILFIT_LAYOUTS)) {
        present.insert(entry.path().filename().string());
    }
    EXPECT_EQ(present, tested) << "a layout file without its case, or a case without its file";
}

// Where the header leaves the sample column open, a column that rises in even
// steps is an axis; one named as an axis stays one however its values run.
TEST(ParseTextRecord, TellsAxesFromSamplesByNameThenByContent) {
    // In "0,3", "5e-9,1", "1e-8,2" the first column rises evenly and the second doesn't, so the
    // second holds the samples. The named time column shows why the name comes first: its values
    // are uneven while the samples 1, 2, 3 rise evenly, so content alone would pick the wrong one.
    // With a preamble beside the table, column 5 is counted from the start of the row, preamble
    // fields included.
    const struct {
        const char* name;
        std::string text;
        std::string column;
        std::vector<double> samples;
        std::optional<int> rateCode;
    } cases[] = {
        {"an unnamed time axis", "a,b\n0,3\n5e-9,1\n1e-8,2\n", "", {3.0, 1.0, 2.0}, 5},
        {"an unnamed index column", "a;b\n7;3\n8;1\n9;2\n", "", {3.0, 1.0, 2.0}, std::nullopt},
        {"a named time column that is uneven beside samples that rise evenly", "time,v\n0,1\n5e-9,2\n2e-8,3\n", "",
         {1.0, 2.0, 3.0}, std::nullopt},
        {"a time unit after a slash, tabs", "Time/ms\tU/V\n0\t1\n0.00001\t3\n0.00002\t2\n", "", {1.0, 3.0, 2.0}, 4},
        {"the preamble beside the table, a column number over the whole row",
         "Sample Interval,1e-08,,0,1\n,,,1e-08,3\n,,,2e-08,2\n", "5", {1.0, 3.0, 2.0}, 4},
        {"a header beside the table's columns", ",,,TIME,CH1\n,,,0,1\n,,,1e-08,3\n,,,2e-08,2\n", "CH1", {1.0, 3.0, 2.0},
         4},
    };
    for (const auto& c : cases) {
        try {
            const RecordFile record = ParseTextRecord(c.text, "r.csv", c.column);
            EXPECT_EQ(record.samples, c.samples) << c.name;
            // An index column such as 7, 8, 9 is set aside as an axis but gives no rate. For
            // "Time/ms" the unit counts: a step of 0.00001 ms is 10 ns, hence 100 MHz and code 4.
            EXPECT_EQ(record.conditions.rateCode, c.rateCode) << c.name;
        } catch (const InputError& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
}

// The hint on ';' only where ',' may have been meant as a decimal comma.
TEST(ParseTextRecord, HintsAtSemicolonsOnlyWhereCommasMayBeDecimalMarks) {
    // "1,5" and "2,25" may be 1.5 and 2.25 or two fields each, so the hint helps. In "1.5,2" the
    // point is already the decimal mark, and rows split at semicolons or tabs have no need of it.
    // In the last row column 2 exists but holds a preamble value, so the message says where the
    // table is.
    const struct {
        const char* text;
        std::string column;
        bool hint;
        const char* message;
    } cases[] = {
        {"1,5\n2,25\n", "", true, "r.txt:1: 2 fields; choose the column of the samples with --column"},
        {"1.5,2\n2.5,1\n", "", false, "r.txt:1: 2 fields; choose the column"},
        {"Zeit [s];Spannung [V];Strom [A]\n0;1,5;2\n5e-9;2,5;1\n", "", false, "r.txt:2: 3 fields; choose the column"},
        {"Zeit\tA\tB\n0\t1\t2\n", "", false, "r.txt:2: 3 fields"},
        {"Sample Interval,1e-08,,0,1\n,,,1e-08,3\n", "2", false,
         "r.txt:1: column 2 is beside the table; its numbers are in columns 4 to 5"},
    };
    for (const auto& c : cases) {
        try {
            ParseTextRecord(c.text, "r.txt", c.column);
            ADD_FAILURE() << c.text << ": accepted";
        } catch (const InputError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            // Compared with the flag in both directions, so a hint where none belongs fails as
            // well as a missing one.
            EXPECT_EQ(message.find("separate the fields with ';'") != std::string::npos, c.hint) << message;
        }
    }
}

// A last line without its end is only a warning, because the number may be complete: "2" can be
// the whole value or the start of "25", and the text can't tell which.
TEST(ParseTextRecord, WarnsOfALastLineWithoutLineEnd) {
    EXPECT_TRUE(ParseTextRecord("1\n2\n", "r.txt", "").warnings.empty());
    const RecordFile cut = ParseTextRecord("1\n2", "r.txt", "");
    // An assertion that stops the test, because the next line reads the first warning and there
    // may be none.
    ASSERT_EQ(cut.warnings.size(), 1u);
    EXPECT_EQ(cut.warnings[0], "r.txt: the last line has no line end; if the file was still being written, the record "
                               "may be cut short");
}

// The bound is inclusive. One sample more refuses the whole record instead of dropping the
// surplus, since a shortened record would be analysed as if it were complete.
TEST(ParseTextRecord, TakesAtMost8192Samples) {
    EXPECT_EQ(ParseTextRecord(Lines(8192, "1"), "r.txt", "").samples.size(), 8192u);
    try {
        ParseTextRecord(Lines(8193, "1"), "r.txt", "");
        ADD_FAILURE() << "8193 samples accepted";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "r.txt: 8193 samples; at most 8192 can be analysed, so nothing was analysed");
    }
}

TEST(ParseJsonRecord, ReadsConditionsAndAuxArguments) {
    // The key "operator" is one that the checks below don't look for; it stands for extra data a
    // record may carry without being refused. Whole numbers such as 10 are accepted where a real
    // value is expected.
    const RecordFile record = ParseJsonRecord(
        R"({"dischargeIndex": 500, "auxInt2": 7, "auxInt3": -1, "auxInt4": 2, "rateCode": 5,
            "auxReal1": 0.5, "auxReal2": 1, "auxReal3": 2, "auxReal4": 3,
            "voltageFactor1": 10, "voltageFactor2": 10.5, "voltageFactor3": 1,
            "capacitanceCode": 10, "operator": "night shift", "samples": [1, 2.5, -3], "sampleCount": 3})",
        "r.json");
    EXPECT_EQ(record.conditions.dischargeIndex, 500);
    EXPECT_EQ(record.conditions.rateCode, 5);
    EXPECT_EQ(record.conditions.voltageFactor1, 10.0);
    EXPECT_EQ(record.conditions.voltageFactor2, 10.5);
    EXPECT_EQ(record.conditions.voltageFactor3, 1.0);
    EXPECT_EQ(record.conditions.capacitanceCode, 10);
    EXPECT_EQ(record.auxInt2, 7);
    EXPECT_EQ(record.auxInt3, -1);
    EXPECT_EQ(record.auxInt4, 2);
    EXPECT_EQ(record.auxReal1, 0.5);
    EXPECT_EQ(record.auxReal4, 3.0);
    EXPECT_EQ(record.samples, (std::vector<double>{1.0, 2.5, -3.0}));
}

// A count of 2 keeps the first two of four samples. A missing condition stays empty, so it can be
// told from a given 0, while a missing auxiliary argument simply reads as 0.
TEST(ParseJsonRecord, SampleCountSelectsTheLeadingSamplesAndMissingKeysStayEmpty) {
    const RecordFile record = ParseJsonRecord(R"({"samples": [1, 2, 3, 4], "sampleCount": 2})", "r.json");
    EXPECT_EQ(record.samples, (std::vector<double>{1.0, 2.0}));
    EXPECT_FALSE(record.conditions.rateCode);
    EXPECT_FALSE(record.conditions.dischargeIndex);
    EXPECT_EQ(record.auxInt2, 0);
}

// A record of 300,000 distinct keys, still under the size bound: every key
// is checked against the others, and the record is read (in well under a
// second; bench/record_file_bench.cpp measures how the time grows).
TEST(ParseJsonRecord, ReadsARecordOfManyDistinctKeys) {
    constexpr int Keys = 300000;
    std::string text = "{";
    for (int k = 0; k < Keys; ++k) text += "\"k" + std::to_string(k) + "\":0,";
    text += "\"samples\":[1,2,3]}";
    // The keys add up to about 3.5 MB. If the bound were lowered below that, this stops the test,
    // which would no longer stand for a record that the tool can read.
    ASSERT_LT(static_cast<long long>(text.size()), MaxRecordFileBytes);
    EXPECT_EQ(ParseJsonRecord(text, "many.json").samples.size(), 3u);
    // The repeat is placed first and its twin is the last of the generated keys, so it is found
    // only if the check still knows the first key after all the others.
    text.insert(1, "\"k299999\":1,");
    EXPECT_THROW(ParseJsonRecord(text, "many.json"), InputError);
}

TEST(ParseJsonRecord, RefusesBadInputNamingFileAndKey) {
    // Elements are counted from 0, so samples[2] is the third. The row with 40 open brackets is
    // never closed and the long text comes without any samples, yet the expected messages name the
    // depth and the length: these bounds must take effect during reading, before the record is
    // judged as a whole. A number too small for a double, such as 1e-400, is refused like one that
    // is too large.
    const BadCase cases[] = {
        {"broken JSON", "{\"samples\": [1, 2,\n ]}", "", "r.json: not a valid JSON record: parse error at line 2"},
        {"not an object", "[1, 2]", "", "r.json: a JSON record must be an object"},
        {"no samples", R"({"rateCode": 5})", "", "r.json: no 'samples'"},
        {"samples not an array", R"({"samples": 5})", "", "'samples' must be an array"},
        {"sample as text", R"({"samples": [1, 2, "3"]})", "", "r.json: samples[2] is not a number"},
        {"code as text", R"({"rateCode": "5", "samples": [1]})", "", "'rateCode' must be a whole number"},
        {"fractional index", R"({"dischargeIndex": 1.5, "samples": [1]})", "", "'dischargeIndex' must be a whole"},
        {"index beyond int", R"({"dischargeIndex": 3000000000, "samples": [1]})", "", "'dischargeIndex' must be"},
        {"factor as text", R"({"voltageFactor2": "x", "samples": [1]})", "", "'voltageFactor2' must be a number"},
        {"count above the samples", R"({"samples": [1, 2], "sampleCount": 3})", "",
         "'sampleCount' is 3 but 'samples' holds 2 values"},
        {"negative count", R"({"samples": [1], "sampleCount": -1})", "", "'sampleCount' must not be negative"},
        {"no samples in the array", R"({"samples": []})", "", "r.json: no samples found"},
        {"a count of none", R"({"samples": [1], "sampleCount": 0})", "", "r.json: no samples found"},
        {"a sample out of range", R"({"samples": [1, 1e400]})", "", "r.json: '1e400' is out of range (in 'samples', element 1)"},
        // As the text reader refuses them, not read as 0.
        {"a sample below the range", R"({"samples": [1, -1e-400]})", "",
         "r.json: '-1e-400' is out of range (in 'samples', element 1)"},
        {"an argument below the range", R"({"samples": [1], "auxReal1": 1e-400})", "",
         "r.json: '1e-400' is out of range (in 'auxReal1')"},
        {"a key given twice in a nested object", R"({"samples": [1], "note": {"a": 1, "a": 2}})", "",
         "the key 'a' appears twice"},
        {"a sign before a number", R"({"samples": [+1]})", "", "r.json: not a valid JSON record: parse error"},
        {"a key given twice", R"({"samples": [1], "rateCode": 5, "samples": [2]})", "", "the key 'samples' appears twice"},
        {"deep nesting", "{\"a\": " + std::string(40, '['), "", "r.json: JSON nested deeper than 32 levels (in 'a', element 0)"},
        {"a long text", "{\"note\": \"" + std::string(70000, 'x') + "\"}", "", "a text of 70000 bytes, more than a record holds (in 'note')"},
    };
    for (const BadCase& c : cases) {
        try {
            ParseJsonRecord(c.text, "r.json");
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// A broken record shows at most a few dozen characters of what it holds.
TEST(ParseJsonRecord, CutsLongTokensInMessages) {
    // The text ends inside a string of 5000 characters, so the unfinished token is as long as the
    // rest of the input and would fill the message if it were quoted whole.
    try {
        ParseJsonRecord("{\"samples\": [1, \"" + std::string(5000, 'y'), "r.json");
        ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
        const std::string message = e.what();
        // The bound leaves room for the file name, the position and a short excerpt, but not for
        // the token.
        EXPECT_LT(message.size(), 300u) << message;
        EXPECT_NE(message.find("r.json: not a valid JSON record: parse error at line 1"), std::string::npos) << message;
        // The place in the record has to follow the excerpt, so cutting the token must not cut off
        // the end of the message.
        EXPECT_NE(message.find("yyy...' (in 'samples', element 1)"), std::string::npos) << message;
    }
}

TEST(ParseJsonRecord, TakesAtMost8192Samples) {
    // One value to start with and 8192 more from the loop make 8193, one above the bound.
    std::string samples = "1";
    for (int k = 1; k < 8193; ++k) samples += ",1";
    // The bound applies to the samples that are used, not to the length of the array: with a count
    // of 8192 the array of 8193 is accepted, and without the count the same array is refused.
    EXPECT_EQ(ParseJsonRecord("{\"sampleCount\": 8192, \"samples\": [" + samples + "]}", "r.json").samples.size(),
              8192u);
    EXPECT_THROW(ParseJsonRecord("{\"samples\": [" + samples + "]}", "r.json"), InputError);
}

TEST(ReadRecordFile, ChoosesTheFormatByContentAndReportsFileProblems) {
    const cli::testing::ScratchDirectory dir;
    // The file names contradict the contents on purpose: JSON in a .txt file and plain text in a
    // .json file. White space before the brace must not hide the JSON.
    EXPECT_EQ(ReadRecordFile(dir.Write("json.txt", "  \n {\"samples\": [4]}"), "").samples,
              (std::vector<double>{4.0}));
    EXPECT_EQ(ReadRecordFile(dir.Write("text.json", "5\n"), "").samples, (std::vector<double>{5.0}));
    // The three bytes are the UTF-8 byte order mark, which has to be skipped before the format is
    // chosen and the first number read. The literal is split because '1' would otherwise continue
    // the hex escape.
    EXPECT_EQ(ReadRecordFile(dir.Write("mark.txt", "\xef\xbb\xbf" "1\n2\n"), "").samples,
              (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(ReadRecordFile(dir.Write("mark.json", "\xef\xbb\xbf{\"samples\": [3]}"), "").samples,
              (std::vector<double>{3.0}));
    // Nothing ever writes to this pipe, so a blocking open for reading would wait forever. Without
    // the pipe the case below would test a missing file, hence the assertion.
    ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
    const std::string large = dir.Write("large.txt", "1\n");
    // Growing the file fills it with zero bytes, which would count as binary data if they were
    // read. The expected message about the size shows that the size is checked first.
    std::filesystem::resize_file(large, 5'000'000);
    // /dev/zero has no end, so a reader that reads until end of file would never return. The
    // UTF-16 rows pass their length, 6 and 4 bytes, because a string built from a plain literal
    // would stop at the first zero byte. An empty name passed to File stands for the scratch
    // directory itself.
    const struct {
        const char* name;
        std::string path;
        std::string column;
        const char* message;
    } cases[] = {
        {"missing", dir.File("missing.txt"), "", "missing.txt: cannot open: No such file or directory"},
        {"empty", dir.Write("empty.txt", ""), "", "empty.txt: empty file, no samples"},
        {"white space only", dir.Write("blank.txt", " \n\t\n"), "", "blank.txt: empty file, no samples"},
        {"a directory", dir.File(""), "", ": a directory, not a record file; give a regular file"},
        {"a pipe", dir.File("pipe"), "", "pipe: a pipe, not a record file"},
        {"a device", "/dev/zero", "", "/dev/zero: a device, not a record file"},
        {"too large", large, "", "large.txt: 5 MB; a record file holds at most 4.19 MB, so nothing was read"},
        {"UTF-16", dir.Write("wide.txt", std::string("\xff\xfe" "1\0\n\0", 6)), "",
         "wide.txt: UTF-16 or binary data; save the record as UTF-8 or ASCII text"},
        {"UTF-16 without its mark", dir.Write("wide2.txt", std::string("1\0\n\0", 4)), "", "wide2.txt: UTF-16"},
        {"a column of a JSON record", dir.Write("r.json", "{\"samples\": [1]}"), "2",
         "r.json: --column applies to text and CSV records; this is a JSON record"},
    };
    for (const auto& c : cases) {
        try {
            ReadRecordFile(c.path, c.column);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const InputError& e) {
            // The system's own reason, such as "No such file or directory", is part of the
            // expected text, so the error number must be kept until the message is built.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// The limits file goes through the record's reader: only a regular file of
// bounded size, opened without waiting (a pipe would hang a reader that waits).
TEST(ReadLimitsFile, TakesOnlyARegularFileOfBoundedSize) {
    const cli::testing::ScratchDirectory dir;
    ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
    const std::string large = dir.Write("large.limits", "ear 5\n");
    // One byte above the bound, the smallest size that must be refused. The message shows 1.05 MB
    // for both the file and the bound because a single byte vanishes in the rounding.
    std::filesystem::resize_file(large, MaxSettingsFileBytes + 1);
    const struct {
        const char* name;
        std::string path;
        const char* message;
    } cases[] = {
        {"a device", "/dev/zero", "/dev/zero: a device, not a limits file; give a regular file"},
        {"a pipe", dir.File("pipe"), "pipe: a pipe, not a limits file"},
        {"a directory", dir.File(""), ": a directory, not a limits file"},
        {"too large", large, "large.limits: 1.05 MB; a limits file holds at most 1.05 MB, so nothing was read"},
        {"missing", dir.File("missing"), "missing: cannot open: No such file or directory"},
    };
    for (const auto& c : cases) {
        try {
            ReadLimitsFile(c.path);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // The counterpart to the refusals: a small regular file is still read and its value arrives,
    // so the cases above don't pass just because every file is refused.
    EXPECT_EQ(ReadLimitsFile(dir.Write("good.limits", "ear 5\n")).limits.ear, 5.0);
    // The tool says so as bad input, in compare as in batch.
    const std::string record = COILFIT_EXAMPLE_RECORD;
    // The example record is given on both sides, so the limits file is the argument that differs
    // from an ordinary run, and exit code 2 with the pipe message can be put down to it.
    const ToolRun run = RunTool({"compare", record, record, "--limits", dir.File("pipe")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("a pipe, not a limits file"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace coilfit::toolkit

#include "toolkit/record_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tool_runner.h"

namespace coilfit::toolkit {
namespace {

std::string Lines(int count, const std::string& value) {
    std::string text;
    for (int k = 0; k < count; ++k) text += value + "\n";
    return text;
}

struct TextCase {
    const char* name;
    std::string text;
    std::string column;
    std::vector<double> samples;
};

TEST(ParseTextRecord, ReadsSamples) {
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
    };
    for (const TextCase& c : cases) {
        try {
            EXPECT_EQ(ParseTextRecord(c.text, "r.txt", c.column).samples, c.samples) << c.name;
        } catch (const InputError& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
}

struct BadCase {
    const char* name;
    std::string text;
    std::string column;
    const char* message;
};

TEST(ParseTextRecord, RefusesBadInputNamingFileAndLine) {
    const BadCase cases[] = {
        {"text after the samples", "1\n2\nabc\n", "", "r.txt:3: 'abc' is not a number"},
        {"two decimal points", "1.2.3\n", "", "r.txt:1: '1.2.3' is not a number"},
        {"line count over windows line ends", "1\r\n2\r\nx\r\n", "", "r.txt:3: 'x' is not a number"},
        {"binary shown tamed", std::string("1\n2\x01\x02") + std::string(60, 'x') + "\n", "",
         "r.txt:2: '2??xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...' is not a number"},
        {"decimal comma in one column", "1\n2,5\n", "", "r.txt:2: 2 fields; choose the column"},
        {"not a number", "1\nnan\n", "", "r.txt:2: 'nan' is not a number"},
        {"infinite", "inf\n", "", "r.txt:1: 'inf' is not a number"},
        {"out of range", "1e999\n", "", "r.txt:1: '1e999' is not a number"},
        {"several columns, none chosen", "0,1\n", "", "r.txt:1: 2 fields; choose the column of the samples with --column"},
        {"column beyond the line", "0,1\n1\n", "2", "r.txt:2: no column 2 (the line has 1 field)"},
        {"unknown column name", "t,v\n0,1\n", "amps", "r.txt: no header line names the column 'amps'"},
        {"column 0", "1\n", "0", "columns are numbered from 1"},
        {"only a header", "# nothing\nvolts\n", "", "r.txt: no samples found"},
    };
    for (const BadCase& c : cases) {
        try {
            ParseTextRecord(c.text, "r.txt", c.column);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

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

TEST(ParseJsonRecord, SampleCountSelectsTheLeadingSamplesAndMissingKeysStayEmpty) {
    const RecordFile record = ParseJsonRecord(R"({"samples": [1, 2, 3, 4], "sampleCount": 2})", "r.json");
    EXPECT_EQ(record.samples, (std::vector<double>{1.0, 2.0}));
    EXPECT_FALSE(record.conditions.rateCode);
    EXPECT_FALSE(record.conditions.dischargeIndex);
    EXPECT_EQ(record.auxInt2, 0);
}

TEST(ParseJsonRecord, RefusesBadInputNamingFileAndKey) {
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

TEST(ParseJsonRecord, TakesAtMost8192Samples) {
    std::string samples = "1";
    for (int k = 1; k < 8193; ++k) samples += ",1";
    EXPECT_EQ(ParseJsonRecord("{\"sampleCount\": 8192, \"samples\": [" + samples + "]}", "r.json").samples.size(),
              8192u);
    EXPECT_THROW(ParseJsonRecord("{\"samples\": [" + samples + "]}", "r.json"), InputError);
}

TEST(ReadRecordFile, ChoosesTheFormatByContentAndReportsFileProblems) {
    const cli::testing::ScratchDirectory dir;
    EXPECT_EQ(ReadRecordFile(dir.Write("json.txt", "  \n {\"samples\": [4]}"), "").samples,
              (std::vector<double>{4.0}));
    EXPECT_EQ(ReadRecordFile(dir.Write("text.json", "5\n"), "").samples, (std::vector<double>{5.0}));
    const struct {
        const char* name;
        std::string path;
        const char* message;
    } cases[] = {
        {"missing", dir.File("missing.txt"), "missing.txt: cannot open: No such file or directory"},
        {"empty", dir.Write("empty.txt", ""), "empty.txt: empty file, no samples"},
        {"white space only", dir.Write("blank.txt", " \n\t\n"), "blank.txt: empty file, no samples"},
        {"a directory", dir.File(""), "cannot read: Is a directory"},
    };
    for (const auto& c : cases) {
        try {
            ReadRecordFile(c.path, "");
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace coilfit::toolkit

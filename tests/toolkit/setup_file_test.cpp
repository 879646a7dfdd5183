/*
 * Checks that set-up values, a source resistance and a gain with their sigmas, are read from JSON
 * text, from a file on disk and from command-line style text. The first test feeds literal JSON to
 * the parser, the second sends a calibration through the writer and the file reader, and the third
 * covers a value typed directly. Bad input must surface as InputError on each of these paths. The
 * tests share no state.
 */
#include "toolkit/setup_file.h"

#include <gtest/gtest.h>

#include <string>

#include "toolkit/conditions.h"
#include "toolkit/record_file.h"
#include "cli/tool_runner.h"

namespace coilfit::toolkit {
namespace {

// Set-up files the reader takes, with the values it reads, and those it
// refuses, with what the message names.
TEST(SetupFile, ReadsUsableValuesAndRefusesTheRest) {
    struct Case {
        const char* name;
        const char* text;
        // Also selects the branch in the loop: with a refusal set, the four numbers after it are
        // never looked at.
        const char* refusal;  // part of the message; null when read
        double R0, sigmaR0, gain, sigmaGain;
    };
    const Case cases[] = {
        {"whole", R"({"sourceResistance": 12.3, "sigmaSourceResistance": 0.004, "gain": 1.002, "sigmaGain": 1e-4})",
         nullptr, 12.3, 0.004, 1.002, 1e-4},
        {"sigmas left out", R"({"sourceResistance": 12.3, "gain": 0.998, "warnings": [], "reference": {}})", nullptr,
         12.3, 0.0, 0.998, 0.0},
        {"negative sigma", R"({"sourceResistance": 12.3, "sigmaSourceResistance": -0.01, "gain": 1})",
         "\"sigmaSourceResistance\" -0.01: give a non-negative sigma", 0, 0, 0, 0},
        {"zero gain", R"({"sourceResistance": 12.3, "gain": 0})", "\"gain\" 0: give a positive number", 0, 0, 0, 0},
        {"no source resistance", R"({"gain": 1})", "no \"sourceResistance\"", 0, 0, 0, 0},
        {"text for a number", R"({"sourceResistance": "12", "gain": 1})", "\"sourceResistance\" is not a number", 0, 0,
         0, 0},
        {"not JSON", "sourceResistance 12", "not a set-up file", 0, 0, 0, 0},
        {"an array", "[12, 1]", "not a set-up file: no JSON object", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refusal) {
            try {
                ParseSetupFile(c.text, "s.json");
                // Reached only when the parser returns instead of throwing. An exception of
                // another type passes the handler below and fails the test too.
                ADD_FAILURE() << "read";
            } catch (const InputError& e) {
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
                // Searching backwards from position 0 can match only at the start, so the message
                // must open with the name passed in, not merely contain it.
                EXPECT_EQ(std::string(e.what()).rfind("s.json: ", 0), 0u) << e.what();
            }
            continue;
        }
        const toolkit::Setup s = ParseSetupFile(c.text, "s.json");
        EXPECT_EQ(s.file, "s.json");
        EXPECT_EQ(s.values.sourceResistance, c.R0);
        EXPECT_EQ(s.values.sigmaSourceResistance, c.sigmaR0);
        EXPECT_EQ(s.values.gain, c.gain);
        EXPECT_EQ(s.values.sigmaGain, c.sigmaGain);
    }
}

// What calibration writes reads back to the same set-up, bit for bit.
TEST(SetupFile, WhatCalibrationWritesReadsBack) {
    const cli::testing::ScratchDirectory dir;
    SetupCalibration c;
    // The long digits are deliberate: a writer that rounded to six significant digits would store
    // 12.1835 and fail the exact comparisons below.
    c.setup = {12.183456789012345, 0.0017, 1.0031234567, 6.1e-5};
    c.fitQuality = 1.01;
    c.referenceFile = "reference.json";
    c.known = {1.2e-4, 1e-7, 0.43, 0.001};
    c.written = "2027-01-01T00:00:00Z";
    WriteSetupFile(dir.File("setup.json"), c);
    const toolkit::Setup s = ReadSetupFile(dir.File("setup.json"));
    EXPECT_EQ(s.values.sourceResistance, c.setup.sourceResistance);
    EXPECT_EQ(s.values.sigmaSourceResistance, c.setup.sigmaSourceResistance);
    EXPECT_EQ(s.values.gain, c.setup.gain);
    EXPECT_EQ(s.values.sigmaGain, c.setup.sigmaGain);
    EXPECT_THROW(ReadSetupFile(dir.File("missing.json")), InputError);
}

// The text is a value, optionally followed by a comma and its sigma, which is 0 when left out. A
// unit or a prefix may follow a number, so "12.3ohm,10m" gives 12.3 and 0.01. Zero and negative
// values, a negative sigma, a comma with nothing after it and plain words are refused.
TEST(SetupFile, DirectValuesTakeAnOptionalSigma) {
    struct Case {
        const char* text;
        bool good;
        double value, sigma;
    };
    const Case cases[] = {
        {"12.3", true, 12.3, 0.0},  {"12.3,0.01", true, 12.3, 0.01}, {"12.3ohm,10m", true, 12.3, 0.01},
        {"0", false, 0, 0},         {"-1", false, 0, 0},             {"12.3,-0.01", false, 0, 0},
        {"12.3,", false, 0, 0},     {"x", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.good) {
            EXPECT_THROW(ParseValueWithSigma(c.text, "--source-resistance", {"ohm"}), InputError);
            continue;
        }
        const ValueWithSigma v = ParseValueWithSigma(c.text, "--source-resistance", {"ohm"});
        // Compares within a few units in the last place, as a prefix such as the m in 10m may be
        // applied by scaling.
        EXPECT_DOUBLE_EQ(v.value, c.value);
        EXPECT_DOUBLE_EQ(v.sigma, c.sigma);
    }
}

}  // namespace
}  // namespace coilfit::toolkit

/*
 * Checks how option text becomes test conditions: accepted values, refused values with the wording
 * of their errors, numbers with engineering prefixes, and the merging of two sets of conditions.
 * Parsers that share a signature run from tables, so a new case is one more row, whose name is
 * printed when it fails. A refusal has to arrive as InputError, since another exception type would
 * pass the catch blocks and end the test. The last test sends a whole line of options through the
 * parsers and asks which conditions are still absent.
 */
#include "toolkit/conditions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace coilfit::toolkit {
namespace {

// The parser is a field, so one loop can serve the rate, capacitor and discharge index options.
struct IntCase {
    const char* name;
    std::function<int(std::string_view)> parse;
    const char* text;
    int expected;
};

TEST(ConditionOptions, AcceptedValues) {
    // A rate is given as its code or as a frequency: codes 1 to 5 stand for 10, 20, 50, 100 and
    // 200 MHz, so "0.05G" is 50 MHz and gives 3. A capacitor with a unit gives its value in nF, so
    // "1e-8" farads is 10, while "-1" passes through as a code.
    const IntCase cases[] = {
        {"rate code", ParseRateOption, "5", 5},
        {"rate code with plus", ParseRateOption, "+1", 1},
        {"rate in MHz", ParseRateOption, "200M", 5},
        {"rate with unit", ParseRateOption, "10MHz", 1},
        {"rate in GHz", ParseRateOption, "0.05G", 3},
        {"rate in plain Hz", ParseRateOption, "1e8", 4},
        {"rate with spaces", ParseRateOption, " 20M ", 2},
        {"small capacitor", ParseCapacitorOption, "10n", 10},
        {"large capacitor with unit", ParseCapacitorOption, "30nF", 30},
        {"capacitor in farads", ParseCapacitorOption, "1e-8", 10},
        {"capacitor code 10", ParseCapacitorOption, "10", 10},
        {"any other code", ParseCapacitorOption, "-1", -1},
        {"discharge index", ParseDischargeIndexOption, "500", 500},
        {"discharge index 0", ParseDischargeIndexOption, "0", 0},
    };
    for (const IntCase& c : cases) {
        EXPECT_EQ(c.parse(c.text), c.expected) << c.name;
    }
}

// The void return type drops the parser's result, so parsers that return an int, a double or a
// vector fit into one table.
struct RefusedCase {
    const char* name;
    std::function<void(std::string_view)> parse;
    const char* text;
    const char* message;  // part of the error
};

TEST(ConditionOptions, RefusedValuesNameTheOption) {
    // A parser that drops a leading '+' and converts the rest would read "+-1000" as -1000; the
    // rows with two signs rule that out.
    const RefusedCase cases[] = {
        {"rate code 0", ParseRateOption, "0", "--rate '0': unknown sampling rate"},
        {"rate code 6", ParseRateOption, "6", "--rate '6'"},
        {"rate not in the table", ParseRateOption, "150M", "10M, 20M, 50M, 100M, 200M"},
        {"rate as text", ParseRateOption, "fast", "--rate 'fast'"},
        {"empty rate", ParseRateOption, "", "--rate ''"},
        {"capacitor not offered", ParseCapacitorOption, "20n", "--capacitor '20n': unknown source capacitor"},
        {"capacitor as text", ParseCapacitorOption, "big", "--capacitor 'big'"},
        {"voltage as text", ParseVoltageOption, "high", "--voltage 'high'"},
        {"voltage infinite", ParseVoltageOption, "inf", "--voltage 'inf'"},
        {"voltage not a number", ParseVoltageOption, "nan", "--voltage 'nan'"},
        {"two factors", ParseVoltageFactorsOption, "10,10", "three numbers"},
        {"four factors", ParseVoltageFactorsOption, "10,10,10,10", "three numbers"},
        {"factor as text", ParseVoltageFactorsOption, "10,x,10", "--voltage-factors '10,x,10'"},
        {"negative index", ParseDischargeIndexOption, "-1", "--discharge-index '-1'"},
        {"fractional index", ParseDischargeIndexOption, "1.5", "--discharge-index '1.5'"},
        {"index beyond int", ParseDischargeIndexOption, "9999999999", "--discharge-index"},
        {"index with two signs", ParseDischargeIndexOption, "+-5", "--discharge-index '+-5'"},
        {"voltage with two signs", ParseVoltageOption, "+-1000", "--voltage '+-1000'"},
    };
    for (const RefusedCase& c : cases) {
        try {
            c.parse(c.text);
            // Reached only if the parser returned. It records the failure without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// Percent, the sign optional, as a fraction; out of 0..100 % refused.
TEST(ConditionOptions, ModelUncertainty) {
    // The comparison is exact, so the expected value is written as the same division; the literal
    // 0.001 need not be the same double.
    EXPECT_EQ(ParseModelUncertaintyOption("0.1%"), 0.1 / 100.0);
    EXPECT_EQ(ParseModelUncertaintyOption("0.1"), 0.1 / 100.0);
    EXPECT_EQ(ParseModelUncertaintyOption("0"), 0.0);
    EXPECT_EQ(ParseModelUncertaintyOption("100%"), 1.0);
    for (const char* refused : {"-0.1%", "101%", "nan", "inf", "", "%", "0.1%%", "a%"}) {
        try {
            ParseModelUncertaintyOption(refused);
            ADD_FAILURE() << refused << ": accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find("--model-uncertainty"), std::string::npos) << e.what();
        }
    }
}

TEST(ConditionOptions, VoltageAndFactors) {
    EXPECT_EQ(ParseVoltageOption("1000"), 1000.0);
    EXPECT_EQ(ParseVoltageOption("1.2kV"), 1200.0);
    EXPECT_EQ(ParseVoltageFactorsOption("10,2.5,-4"), (std::vector<double>{10.0, 2.5, -4.0}));
}

// A prefix is read as a decimal exponent, so "100u" is the double nearest to
// 1e-4 and not 100 times the double nearest to 1e-6.
TEST(ParseEngineering, PrefixGivesTheNearestDouble) {
    const std::vector<std::string_view> henry{"H"};
    EXPECT_EQ(ParseEngineering("100u", henry), 100e-6);
    EXPECT_EQ(ParseEngineering("100uH", henry), 100e-6);
    // In UTF-8 the micro sign takes two bytes, so a prefix lookup on a single char would miss it.
    EXPECT_EQ(ParseEngineering("100\u00b5H", henry), 100e-6);
    EXPECT_EQ(ParseEngineering("4.7n", henry), 4.7e-9);
    EXPECT_EQ(ParseEngineering("3m", henry), 3e-3);
    EXPECT_EQ(ParseEngineering("-2k", henry), -2000.0);
    EXPECT_EQ(ParseEngineering("0.5", henry), 0.5);
    // Text that is no number comes back as an empty result, not as an exception. "1e999" is well
    // formed but beyond the range of a double.
    EXPECT_FALSE(ParseEngineering("u", henry));
    EXPECT_FALSE(ParseEngineering("H", henry));
    EXPECT_FALSE(ParseEngineering("1.5.2", henry));
    EXPECT_FALSE(ParseEngineering("1,5", henry));
    EXPECT_FALSE(ParseEngineering("1e999", henry));
    EXPECT_FALSE(ParseEngineering("0x10", henry));
}

TEST(TestConditions, OverlayKeepsWhatTheOverDoesNotGive) {
    TestConditions record;
    record.rateCode = 5;
    record.dischargeIndex = 500;
    record.voltageFactor1 = 10.0;
    TestConditions options;
    options.dischargeIndex = 700;
    options.capacitanceCode = 30;
    // The second argument wins where both give a value, so 700 replaces 500. A field that neither
    // gives, such as voltageFactor2, stays empty.
    const TestConditions merged = Overlay(record, options);
    EXPECT_EQ(merged.rateCode, 5);
    EXPECT_EQ(merged.dischargeIndex, 700);
    EXPECT_EQ(merged.voltageFactor1, 10.0);
    EXPECT_FALSE(merged.voltageFactor2);
    EXPECT_EQ(merged.capacitanceCode, 30);
}

TEST(TestConditions, ReadFromOptionTextAndNamedWhenMissing) {
    const TestConditions c = ParseConditionsText(" --rate 200M --voltage 1000\t--capacitor 10n --discharge-index 500 ");
    EXPECT_EQ(c.rateCode, 5);
    // A single --voltage goes whole into the first factor, and the third becomes 1, so the three
    // factors are present as they are after --voltage-factors.
    EXPECT_EQ(c.voltageFactor1, 1000.0);
    EXPECT_EQ(c.voltageFactor3, 1.0);
    EXPECT_EQ(c.capacitanceCode, 10);
    EXPECT_EQ(c.dischargeIndex, 500);
    EXPECT_EQ(MissingConditions(c), "");
    EXPECT_EQ(ParseConditionsText("--voltage-factors 10,10,10").voltageFactor2, 10.0);
    EXPECT_THROW(ParseConditionsText("--rate"), InputError);
    EXPECT_THROW(ParseConditionsText("--colour red"), InputError);
    EXPECT_EQ(MissingConditions(TestConditions{}),
              "no sampling rate (--rate), no charging voltage (--voltage or --voltage-factors), no source capacitor "
              "(--capacitor) and no discharge index (--discharge-index)");
    EXPECT_EQ(MissingConditions(ParseConditionsText("--rate 5 --voltage 1 --capacitor 10")),
              "no discharge index (--discharge-index)");
    // The tolerance is relative: 200.1 MHz is off by 5e-4, within 1e-3 of 200 MHz, and gives code
    // 5. 125 MHz is 25 % above the nearest rate and gives none.
    EXPECT_EQ(RateCodeOf(2.0e8 * (1 + 5e-4), 1e-3), 5);
    EXPECT_FALSE(RateCodeOf(1.25e8, 1e-3));
}

}  // namespace
}  // namespace coilfit::toolkit

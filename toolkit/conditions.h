// The coilfit toolkit: test conditions of a record and the values that name them
// on the command line.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace coilfit::toolkit {

// Bad input: an option value, a file or a line of one. The message names
// what was wrong and where; nothing has been analysed.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The test conditions of one record, as the exported call takes them. A
// record file may carry some of them (a JSON record), the command line may
// give any of them; what neither gives stays empty.
struct TestConditions {
    std::optional<int> dischargeIndex;
    std::optional<int> rateCode;
    std::optional<double> voltageFactor1;
    std::optional<double> voltageFactor2;
    std::optional<double> voltageFactor3;
    std::optional<int> capacitanceCode;
};

// Every condition that `over` holds replaces the one of `base`.
TestConditions Overlay(const TestConditions& base, const TestConditions& over);

// A finite number with an optional SI prefix (p n u µ m k M G) and an optional
// unit symbol from `units` ("100u", "100uH", "1e-4", "200MHz"); empty when the
// text is anything else. The decimal point is always '.'.
std::optional<double> ParseEngineering(std::string_view text, const std::vector<std::string_view>& units);

// An int written in decimal, without prefix or unit; empty otherwise.
std::optional<int> ParseInt(std::string_view text);

// The rate code of a sampling rate in samples per second (10e6, 20e6, 50e6,
// 100e6, 200e6); empty for any other rate.
std::optional<int> RateCodeFromHertz(double rate);

// The capacitor code of a source capacitance in farads (10e-9 or 30e-9);
// empty for any other value.
std::optional<int> CapacitorCodeFromFarads(double capacitance);

// --rate: a rate code 1 to 5, or 10M, 20M, 50M, 100M, 200M (Hz optional).
int ParseRateOption(std::string_view text);

// --capacitor: 10n or 30n (F optional), or a capacitor code (10 selects
// 10 nF, every other code 30 nF).
int ParseCapacitorOption(std::string_view text);

// --voltage: the charging voltage in volts; it becomes the factors V, 1, 1.
double ParseVoltageOption(std::string_view text);

// --voltage-factors: three numbers separated by commas.
std::vector<double> ParseVoltageFactorsOption(std::string_view text);

// --discharge-index: a sample index.
int ParseDischargeIndexOption(std::string_view text);

// --model-uncertainty: a relative uncertainty in percent, 0 to 100, the
// percent sign optional ("0.1%"); returned as a fraction (0.001).
double ParseModelUncertaintyOption(std::string_view text);

// The rate code whose sampling rate lies within `relativeTolerance` of
// `rate` (samples per second); empty when none does.
std::optional<int> RateCodeOf(double rate, double relativeTolerance);

// The rates of the rate codes, for messages: "10, 20, 50, 100 or 200 MHz".
std::string RatesText();

// Condition options as the command line takes them, written in one line:
// "--rate 200M --voltage 1000 --capacitor 10n --discharge-index 500".
// Throws InputError naming the option for a value it refuses and for
// anything that is not one of the condition options.
TestConditions ParseConditionsText(std::string_view text);

// Every condition that `conditions` lacks, named with its options in one
// message ("no sampling rate (--rate) and no source capacitor
// (--capacitor)"); empty when nothing is missing.
std::string MissingConditions(const TestConditions& conditions);

}  // namespace coilfit::toolkit

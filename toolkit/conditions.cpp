/*
 * Turns the text of condition options into the codes and numbers of TestConditions, and names the
 * conditions still lacking. ParseInt and ParseEngineering report unreadable text as an empty
 * result; the option parsers build on them and turn that into an InputError that quotes the text.
 * ParseConditionsText splits a line into option and value pairs and hands each value to its option
 * parser. One rate table serves the parsing of codes, the matching of rates and the text of
 * messages, so a new rate is entered there, but the message in ParseRateOption spells its list out
 * by hand.
 */
#include "toolkit/conditions.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

namespace coilfit::toolkit {
namespace {

// The symbol is a string because the micro sign can take more than one byte. Symbols are compared
// with their case, which keeps m (-3) apart from M (6).
struct Prefix {
    std::string_view symbol;
    int exponent;
};

// Micro is accepted as 'u', as the micro sign and as the Greek letter.
constexpr std::array<Prefix, 9> Prefixes{{
    {"p", -12}, {"n", -9}, {"u", -6}, {"\u00b5", -6}, {"\u03bc", -6}, {"m", -3}, {"k", 3}, {"M", 6}, {"G", 9}}};

struct RateEntry {
    int code;
    double rate;  // samples per second
};
// RatesText lists the entries in this order, and the lookups return the first that matches.
constexpr std::array<RateEntry, 5> Rates{{{1, 1.0e7}, {2, 2.0e7}, {3, 5.0e7}, {4, 1.0e8}, {5, 2.0e8}}};

constexpr int SmallCapacitorCode = 10;
constexpr int LargeCapacitorCode = 30;
constexpr double SmallCapacitance = 10e-9;  // F
constexpr double LargeCapacitance = 30e-9;  // F

// Relative tolerance when a written rate or capacitance is matched to a table entry.
constexpr double MatchTolerance = 1e-9;

// Returns a view into the caller's text, not a copy; text of blanks alone becomes empty.
std::string_view Trim(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    if (suffix.size() > text.size()) return false;
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        // Folds ASCII letters only, so the result does not depend on the locale.
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(tail[i]) != lower(suffix[i])) return false;
    }
    return true;
}

// The whole of `text` as a finite double; one leading sign is allowed.
std::optional<double> ParseWholeDouble(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    // std::from_chars takes a minus but no plus, so the plus is removed by hand above. This line
    // then refuses "+", "++5" and "+-5", while "-5" goes through.
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must reach the end of the text, which refuses "12x". The finite test is needed
    // because from_chars also reads "inf" and "nan".
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The margin scales with the target, which must be positive: 0.01 samples per second at 10 MHz,
// 1e-17 F at 10 nF. A NaN value matches nothing.
bool Matches(double value, double target) { return std::fabs(value - target) <= MatchTolerance * target; }

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

TestConditions Overlay(const TestConditions& base, const TestConditions& over) {
    TestConditions merged = base;
    if (over.dischargeIndex) merged.dischargeIndex = over.dischargeIndex;
    if (over.rateCode) merged.rateCode = over.rateCode;
    // The three factors are replaced one by one, so an overlay holding just the first would keep
    // the other two of the base.
    if (over.voltageFactor1) merged.voltageFactor1 = over.voltageFactor1;
    if (over.voltageFactor2) merged.voltageFactor2 = over.voltageFactor2;
    if (over.voltageFactor3) merged.voltageFactor3 = over.voltageFactor3;
    if (over.capacitanceCode) merged.capacitanceCode = over.capacitanceCode;
    return merged;
}

std::optional<double> ParseEngineering(std::string_view text, const std::vector<std::string_view>& units) {
    text = Trim(text);
    for (std::string_view unit : units) {
        // The unit must leave something in front of it, so a bare "F" is not stripped and later
        // fails as a number. Units go before prefixes: "100uH" becomes "100u", then "100" with
        // exponent -6.
        if (text.size() > unit.size() && EndsWithIgnoringCase(text, unit)) {
            text.remove_suffix(unit.size());
            break;
        }
    }
    int exponent = 0;
    for (const Prefix& prefix : Prefixes) {
        if (text.size() > prefix.symbol.size() && text.ends_with(prefix.symbol)) {
            text.remove_suffix(prefix.symbol.size());
            exponent = prefix.exponent;
            break;
        }
    }
    // Text that already has an exponent cannot take a second one, so it is scaled instead: "1e3k"
    // gives 1000 * 10^3 = 1e6. The scaling can overflow, as in "1e308k", hence the second finite
    // test.
    if (exponent == 0 || text.find_first_of("eE") != std::string_view::npos) {
        const std::optional<double> value = ParseWholeDouble(text);
        if (!value || exponent == 0) return value;
        const double scaled = *value * std::pow(10.0, exponent);
        return std::isfinite(scaled) ? std::optional<double>(scaled) : std::nullopt;
    }
    // "100u" is read as "100e-6", so the value is the double nearest to what was written.
    return ParseWholeDouble(std::string(text) + "e" + std::to_string(exponent));
}

// Text left over after the digits or a value beyond int gives an empty result. "10M" is therefore
// no integer, which lets the option parsers go on to read it as a quantity.
std::optional<int> ParseInt(std::string_view text) {
    text = Trim(text);
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<int> RateCodeFromHertz(double rate) {
    for (const RateEntry& entry : Rates) {
        if (Matches(rate, entry.rate)) return entry.code;
    }
    return std::nullopt;
}

std::optional<int> CapacitorCodeFromFarads(double capacitance) {
    if (Matches(capacitance, SmallCapacitance)) return SmallCapacitorCode;
    if (Matches(capacitance, LargeCapacitance)) return LargeCapacitorCode;
    return std::nullopt;
}

int ParseRateOption(std::string_view text) {
    // An integer is taken as a code and is not tried as hertz: "3" gives code 3 and "10000000" is
    // refused, while "10M" and "1e7" both give code 1.
    if (const std::optional<int> code = ParseInt(text)) {
        for (const RateEntry& entry : Rates) {
            if (entry.code == *code) return entry.code;
        }
    } else if (const std::optional<double> rate = ParseEngineering(text, {"Hz"})) {
        if (const std::optional<int> code = RateCodeFromHertz(*rate)) return *code;
    }
    throw InputError("--rate " + Quoted(text) +
                     ": unknown sampling rate; give a rate code 1 to 5 or 10M, 20M, 50M, 100M, 200M");
}

int ParseCapacitorOption(std::string_view text) {
    // An integer is returned as the code without a look at its value; a quantity must match one of
    // the two capacitances, so "30n" gives 30 and "20n" is refused.
    if (const std::optional<int> code = ParseInt(text)) return *code;
    if (const std::optional<double> capacitance = ParseEngineering(text, {"F"})) {
        if (const std::optional<int> code = CapacitorCodeFromFarads(*capacitance)) return *code;
    }
    throw InputError("--capacitor " + Quoted(text) +
                     ": unknown source capacitor; give 10n or 30n, or a capacitor code "
                     "(10 selects 10 nF, any other code 30 nF)");
}

double ParseVoltageOption(std::string_view text) {
    // "1k", "1kV" and "1000" all give 1000.
    if (const std::optional<double> volts = ParseEngineering(text, {"V"})) return *volts;
    throw InputError("--voltage " + Quoted(text) + ": not a voltage; give the charging voltage in volts");
}

std::vector<double> ParseVoltageFactorsOption(std::string_view text) {
    std::vector<double> factors;
    std::string_view rest = text;
    while (true) {
        const std::size_t comma = rest.find(',');
        // At the last piece comma is npos, and substr then takes the whole rest. An empty piece,
        // as in "1,,3", has no number and ends the loop.
        const std::optional<double> factor = ParseEngineering(rest.substr(0, comma), {});
        if (!factor) break;
        factors.push_back(*factor);
        if (comma == std::string_view::npos) {
            // The count is tested once the text is used up, so both "1,2" and "1,2,3,4" end in the
            // error below.
            if (factors.size() == 3) return factors;
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    throw InputError("--voltage-factors " + Quoted(text) + ": give three numbers separated by commas");
}

int ParseDischargeIndexOption(std::string_view text) {
    const std::optional<int> index = ParseInt(text);
    if (index && *index >= 0) return *index;
    throw InputError("--discharge-index " + Quoted(text) + ": give a sample index, 0 or more");
}

double ParseModelUncertaintyOption(std::string_view text) {
    std::string_view number = text;
    // One percent sign is removed, and blanks are not trimmed: "0.1%" gives 0.001, but "0.1 %" is
    // refused.
    if (!number.empty() && number.back() == '%') number.remove_suffix(1);
    const std::optional<double> percent = ParseWholeDouble(number);
    if (percent && *percent >= 0.0 && *percent <= 100.0) return *percent / 100.0;
    throw InputError("--model-uncertainty " + Quoted(text) +
                     ": give a relative uncertainty in percent, 0 to 100, e.g. 0.1%");
}

std::optional<int> RateCodeOf(double rate, double relativeTolerance) {
    for (const RateEntry& entry : Rates) {
        // The first entry within tolerance wins, not the nearest. With a tolerance of 0.5, a rate
        // of 15 MHz gives the code of 10 MHz although 20 MHz also qualifies.
        if (std::fabs(rate - entry.rate) <= relativeTolerance * entry.rate) return entry.code;
    }
    return std::nullopt;
}

std::string RatesText() {
    std::string text;
    for (std::size_t k = 0; k < Rates.size(); ++k) {
        // The cast to int prints 10 rather than 10.000000, which suits rates that are whole
        // megahertz.
        text += (k == 0 ? "" : k + 1 == Rates.size() ? " or " : ", ") + std::to_string(static_cast<int>(Rates[k].rate / 1e6));
    }
    return text + " MHz";
}

TestConditions ParseConditionsText(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::size_t k = 0; k < text.size();) {
        while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
        const std::size_t start = k;
        while (k < text.size() && text[k] != ' ' && text[k] != '\t') ++k;
        // The words are views into the text, split at blanks and tabs without quoting, so a list
        // of factors must be written without spaces.
        if (k > start) words.push_back(text.substr(start, k - start));
    }
    TestConditions c;
    std::vector<std::string_view> given;
    for (std::size_t k = 0; k < words.size(); k += 2) {
        const std::string_view option = words[k];
        // Words are taken in pairs, so an odd count shows up here as a last option without a
        // value.
        if (k + 1 == words.size()) throw InputError(Quoted(option) + " has no value");
        const std::string_view value = words[k + 1];
        // As on the command line: each option once, and one way to give the voltage.
        for (const std::string_view earlier : given) {
            // Tested before the value is parsed, so a repeated option is reported as such even if
            // its second value is bad.
            if (earlier == option) throw InputError(Quoted(option) + " is given twice");
            if ((earlier == "--voltage" && option == "--voltage-factors") ||
                (earlier == "--voltage-factors" && option == "--voltage")) {
                throw InputError(Quoted(option) + " and " + Quoted(earlier) + " exclude each other");
            }
        }
        given.push_back(option);
        if (option == "--rate") {
            c.rateCode = ParseRateOption(value);
        } else if (option == "--voltage") {
            c.voltageFactor1 = ParseVoltageOption(value);
            // Setting all three factors makes the voltage complete for MissingConditions and lets
            // Overlay replace a full set of factors from the base.
            c.voltageFactor2 = 1.0;
            c.voltageFactor3 = 1.0;
        } else if (option == "--voltage-factors") {
            const std::vector<double> factors = ParseVoltageFactorsOption(value);
            c.voltageFactor1 = factors[0];
            c.voltageFactor2 = factors[1];
            c.voltageFactor3 = factors[2];
        } else if (option == "--capacitor") {
            c.capacitanceCode = ParseCapacitorOption(value);
        } else if (option == "--discharge-index") {
            c.dischargeIndex = ParseDischargeIndexOption(value);
        } else {
            throw InputError(Quoted(option) + " is not a condition option");
        }
    }
    // Conditions not mentioned stay empty and are no error here; MissingConditions reports them.
    return c;
}

std::string MissingConditions(const TestConditions& c) {
    std::vector<std::string> missing;
    if (!c.rateCode) missing.emplace_back("no sampling rate (--rate)");
    // One absent factor is enough to count the whole voltage as missing.
    if (!c.voltageFactor1 || !c.voltageFactor2 || !c.voltageFactor3) {
        missing.emplace_back("no charging voltage (--voltage or --voltage-factors)");
    }
    if (!c.capacitanceCode) missing.emplace_back("no source capacitor (--capacitor)");
    if (!c.dischargeIndex) missing.emplace_back("no discharge index (--discharge-index)");
    std::string text;
    for (std::size_t k = 0; k < missing.size(); ++k) {
        // Two entries are joined by " and "; with three, the first separator is a comma and the
        // last " and ".
        text += (k == 0 ? "" : k + 1 == missing.size() ? " and " : ", ") + missing[k];
    }
    return text;
}

}  // namespace coilfit::toolkit

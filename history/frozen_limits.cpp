/*
 * Derives limits from the good units of a reference lot, stores them as text lines under a digest,
 * and judges later units by them. FreezeLimits computes the set and its version, and
 * FrozenLimitsFileText writes it out. FrozenLimitsOf reads it back and accepts it only if the
 * digest of the lines as read equals the stored version. JudgeByFrozenLimits then applies it to
 * batch rows, through AsLotLimits for the fitted values and directly for the comparison values. In
 * memory a missing bound is NaN, in the text it is "-", and neither puts a value outside.
 */
#include "history/frozen_limits.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "toolkit/conditions.h"
#include "toolkit/report.h"

namespace coilfit::history {
namespace {

using toolkit::InputError;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// d2 of a moving range of two: the mean range of two normal values is 1.128 sigma.
constexpr double MovingRangePerSigma = 1.128;

// What a frozen quantity judges: nothing (charted only), the unit's fitted
// value, or its comparison with the master.
enum class Judged { No, Unit, Comparison };

// A value of a stored result by quantity name; the one table of what is frozen.
struct FrozenQuantityOf {
    // Also the key in the file after the frozen- prefix, and the name that lands in a row's
    // outlying list, so renaming one affects stored files.
    const char* name;
    double StoredResult::*value;
    lot::ToleranceLimits lot::LotLimitsOptions::*tolerance;  // null: none
    Judged judged;
    // Reads from a unit under judgement the quantity that `value` reads from the reference lot. It
    // is null in the other rows, so check `judged` before using it.
    double lot::ComparisonResult::*compared;  // for Judged::Comparison
};
// The row order sets the order of the quantity lines and so enters the version of a new freeze.
// Files already written still verify, because the reader digests their lines in their own order.
constexpr FrozenQuantityOf FrozenQuantities[] = {
    {"L", &StoredResult::L, &lot::LotLimitsOptions::toleranceL, Judged::Unit, nullptr},
    {"R", &StoredResult::R, &lot::LotLimitsOptions::toleranceR, Judged::Unit, nullptr},
    {"Cx", &StoredResult::Cx, &lot::LotLimitsOptions::toleranceCx, Judged::Unit, nullptr},
    {"V0", &StoredResult::V0, nullptr, Judged::No, nullptr},
    {"ear", &StoredResult::earPercent, nullptr, Judged::Comparison, &lot::ComparisonResult::earPercent},
    {"period", &StoredResult::periodOffsetPercent, nullptr, Judged::Comparison,
     &lot::ComparisonResult::periodOffsetPercent},
    {"delta-L", &StoredResult::deltaLPercent, nullptr, Judged::Comparison, &lot::ComparisonResult::deltaLPercent},
    {"delta-R", &StoredResult::deltaRPercent, nullptr, Judged::Comparison, &lot::ComparisonResult::deltaRPercent},
};

// An infinity is written as "-" too, and so comes back as NaN.
std::string Number(double value) { return std::isfinite(value) ? toolkit::RoundTrip(value) : "-"; }

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The lines the version is the digest of, in the order written.
std::vector<std::string> ContentLines(const FrozenLimits& f) {
    // These strings are both written to the file and digested. A change of wording, spacing or
    // order here gives the same limits a different version.
    std::vector<std::string> lines = {
        "frozen-product " + f.product,
        "frozen-lot " + f.lot,
        "frozen-units " + std::to_string(f.units),
        std::string("frozen-provisional ") + (f.provisional ? "yes" : "no"),
        "frozen-sigmas " + Number(f.sigmas) + " " + lot::RobustMethodCode(f.method),
    };
    for (const FrozenQuantity& q : f.quantities) {
        // The line has thirteen words: the key, two bounds and five label and value pairs.
        // FrozenLimitsOf checks the labels at fixed positions, so both places must change
        // together.
        lines.push_back("frozen-" + q.name + " " + Number(q.lower) + " " + Number(q.upper) + " median " +
                        Number(q.median) + " sigma " + Number(q.robustSigma) + " mean " + Number(q.mean) +
                        " mr-sigma " + Number(q.movingRangeSigma) + " n " + std::to_string(q.count));
    }
    return lines;
}

std::string VersionOf(const std::vector<std::string>& lines) {
    std::string text;
    // The line break is part of the digest, so moving text from one line to the next changes the
    // version even when the characters stay the same.
    for (const std::string& line : lines) text += line + "\n";
    return Sha256Hex(text).substr(0, VersionDigits);
}

double MeanOf(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return values.empty() ? NaN : sum / static_cast<double>(values.size());
}

// The result depends on the order of the values, not just on their spread. The caller has already
// dropped unusable units, so neighbours here are successive usable ones: 5.0, 5.2, 5.1 give a mean
// range of 0.15 and a sigma of about 0.133.
double MovingRangeSigmaOf(const std::vector<double>& values) {
    if (values.size() < 2) return NaN;
    double sum = 0.0;
    for (std::size_t k = 1; k < values.size(); ++k) sum += std::fabs(values[k] - values[k - 1]);
    return sum / static_cast<double>(values.size() - 1) / MovingRangePerSigma;
}

double ParseNumber(const std::string& word, const std::string& where) {
    if (word == "-") return NaN;
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    // The whole word must be consumed, so "1.5x" is refused. An empty word needs its own test
    // because strtod stops at its terminator at once. Spelled-out infinities, NaNs and overflowing
    // numbers are refused as well, which leaves "-" as the one way to a NaN.
    if (word.empty() || *end != '\0' || !std::isfinite(value)) throw InputError(where + ": '" + word + "' is not a number");
    return value;
}

}  // namespace

// The pointer refers into `quantities` and is valid only until that vector changes; null means the
// name was not frozen.
const FrozenQuantity* FrozenLimits::Find(const std::string& name) const {
    for (const FrozenQuantity& q : quantities) {
        if (q.name == name) return &q;
    }
    return nullptr;
}

FrozenLimits FreezeLimits(const std::vector<StoredResult>& reference, const FreezeOptions& options) {
    FrozenLimits f;
    f.product = options.product;
    f.lot = options.lot;
    f.sigmas = options.limits.pat.sigmas;
    f.method = options.limits.pat.method;
    for (const StoredResult& r : reference) f.units += r.GoodFit() ? 1 : 0;
    if (f.units < options.limits.pat.minimumValues) {
        throw InputError("the reference lot '" + options.lot + "' of product '" + options.product + "' has " +
                         std::to_string(f.units) + " good units in the results database; limits need at least " +
                         std::to_string(options.limits.pat.minimumValues));
    }
    f.provisional = f.units < ProvisionalBelowUnits;
    for (const FrozenQuantityOf& q : FrozenQuantities) {
        std::vector<double> values;
        for (const StoredResult& r : reference) {
            // A good unit can still lack a finite value for one quantity, so a quantity's count
            // may be lower than f.units.
            if (r.GoodFit() && std::isfinite(r.*q.value)) values.push_back(r.*q.value);
        }
        // The comparison values only of a reference lot compared with a master.
        if (q.judged == Judged::Comparison && values.empty()) continue;
        FrozenQuantity frozen;
        frozen.name = q.name;
        frozen.count = static_cast<int>(values.size());
        frozen.mean = MeanOf(values);
        frozen.movingRangeSigma = MovingRangeSigmaOf(values);
        const lot::RobustSpread spread = lot::RobustSpreadOf(values, f.method);
        frozen.median = spread.median;
        frozen.robustSigma = spread.sigma;
        // NaN stays in place when the quantity is only charted, as V0 is, or when no limits could
        // be computed, and means that no bound applies.
        frozen.lower = frozen.upper = NaN;
        if (q.judged != Judged::No) {
            // The comparison quantities have no tolerance member, so a default ToleranceLimits
            // stands in; the null pointer must not be applied to the options.
            const lot::ToleranceLimits tolerance = q.tolerance ? options.limits.*q.tolerance : lot::ToleranceLimits{};
            const lot::PatLimits pat = lot::PartAverageLimits(values, tolerance, options.limits.pat);
            if (pat.status == lot::PatStatus::Computed) frozen.lower = pat.lower, frozen.upper = pat.upper;
        }
        f.quantities.push_back(frozen);
    }
    // This comes last because the digest covers the fields set above. A later change to one of
    // them would leave a version that FrozenLimitsOf refuses.
    f.version = VersionOf(ContentLines(f));
    return f;
}

std::string FrozenLimitsFileText(const FrozenLimits& f, const lot::LotLimitsOptions& tolerances) {
    std::string text = "# Frozen lot limits (coilfit limits freeze): median +- " + Number(f.sigmas) + " robust sigma (" +
                       lot::RobustMethodCode(f.method) +
                       ") of the good units of the reference lot, clipped to the tolerances.\n"
                       "# The version is the digest of the frozen- lines: changing any of them refuses the file.\n";
    if (f.provisional) {
        text += "# Provisional: from " + std::to_string(f.units) + " good units, fewer than " +
                std::to_string(ProvisionalBelowUnits) + ".\n";
    }
    for (const std::string& line : ContentLines(f)) text += line + "\n";
    // The version line, like the # lines and the tolerances, is not among the content lines and so
    // has no part in the digest.
    text += "frozen-version " + f.version + "\n";
    const auto tolerance = [&](const char* name, const lot::ToleranceLimits& t) {
        // A tolerance with no bound at all gets no line; with one bound, the other is written as
        // "-".
        if (!t.lower && !t.upper) return;
        text += std::string("tolerance-") + name + " " + (t.lower ? Number(*t.lower) : "-") + " " +
                (t.upper ? Number(*t.upper) : "-") + "\n";
    };
    tolerance("L", tolerances.toleranceL);
    tolerance("R", tolerances.toleranceR);
    tolerance("Cx", tolerances.toleranceCx);
    return text;
}

std::optional<FrozenLimits> FrozenLimitsOf(const toolkit::LimitsFile& file) {
    // No frozen lines is a normal case and returns nothing; lines that are present but incomplete
    // or altered throw.
    if (file.frozen.empty()) return std::nullopt;
    FrozenLimits f;
    std::vector<std::string> content;
    std::string where = file.frozen.front().where;
    // Flags are needed because 0 is an accepted unit count, so the values alone cannot show
    // whether their lines were present.
    bool units = false, sigmas = false;
    for (const toolkit::FrozenLine& line : file.frozen) {
        const std::vector<std::string> w = Words(line.text);
        const std::string key = w[0].substr(toolkit::FrozenKeyPrefix.size());
        const auto bad = [&](const std::string& what) { return InputError(line.where + ": " + w[0] + ": " + what); };
        // Taken from the raw text rather than the split words, so a product or lot name keeps its
        // inner spaces: "frozen-product Coil 12 A" yields "Coil 12 A".
        const std::string rest = line.text.size() > w[0].size() ? line.text.substr(w[0].size() + 1) : "";
        if (key == "version") {
            if (w.size() != 2 || !f.version.empty()) throw bad("give the version once");
            f.version = w[1];
            where = line.where;
            // Skips the content list, since a digest cannot cover the line that carries it.
            continue;
        }
        // The line is kept as read and not rebuilt from parsed values, so even a number respelled
        // with the same value, such as 1.50 for 1.5, changes the digest.
        content.push_back(line.text);
        if (key == "product") {
            f.product = rest;
        } else if (key == "lot") {
            f.lot = rest;
        } else if (key == "units") {
            const std::optional<int> n = w.size() == 2 ? toolkit::ParseInt(w[1]) : std::nullopt;
            if (!n || *n < 0) throw bad("give a whole number");
            f.units = *n;
            units = true;
        } else if (key == "provisional") {
            if (w.size() != 2 || (w[1] != "yes" && w[1] != "no")) throw bad("give yes or no");
            f.provisional = w[1] == "yes";
        } else if (key == "sigmas") {
            const std::optional<lot::RobustMethod> method =
                w.size() == 3 ? lot::RobustMethodFromCode(w[2]) : std::nullopt;
            if (!method) throw bad("give the number of sigmas and iqr or mad");
            f.sigmas = ParseNumber(w[1], line.where);
            f.method = *method;
            sigmas = true;
        } else {
            bool known = false;
            // Names come from the table, so the comparison quantities such as ear and delta-L are
            // accepted here as well.
            for (const FrozenQuantityOf& q : FrozenQuantities) known = known || key == q.name;
            if (!known || w.size() != 13 || w[3] != "median" || w[5] != "sigma" || w[7] != "mean" ||
                w[9] != "mr-sigma" || w[11] != "n") {
                throw bad("not a frozen limit: give L, R, Cx or V0 as 'LOWER UPPER median M sigma S mean C mr-sigma "
                          "S n N'");
            }
            FrozenQuantity q;
            q.name = key;
            q.lower = ParseNumber(w[1], line.where);
            q.upper = ParseNumber(w[2], line.where);
            q.median = ParseNumber(w[4], line.where);
            q.robustSigma = ParseNumber(w[6], line.where);
            q.mean = ParseNumber(w[8], line.where);
            q.movingRangeSigma = ParseNumber(w[10], line.where);
            const std::optional<int> n = toolkit::ParseInt(w[12]);
            if (!n || *n < 0) throw bad("give the count as a whole number");
            q.count = *n;
            if (f.Find(q.name) != nullptr) throw bad("given twice");
            f.quantities.push_back(q);
        }
    }
    if (f.version.empty()) throw InputError(where + ": frozen limits without a frozen-version line");
    if (!units || !sigmas || f.Find("L") == nullptr) {
        throw InputError(where + ": frozen limits need frozen-units, frozen-sigmas and at least frozen-L");
    }
    // The digest is checked after parsing, so a malformed line is reported at its own place with
    // its own reason instead of as a general mismatch.
    const std::string digest = VersionOf(content);
    if (digest != f.version) {
        throw InputError(where + ": the frozen limits' version " + f.version + " is not the digest of their lines (" +
                         digest + "): the file was changed after it was frozen");
    }
    return f;
}

lot::LotLimits AsLotLimits(const FrozenLimits& f) {
    lot::LotLimits limits;
    limits.pat.sigmas = f.sigmas;
    limits.pat.method = f.method;
    for (const lot::LotQuantity& q : lot::LotQuantities) {
        lot::PatLimits& p = limits.*q.limits;
        const FrozenQuantity* frozen = f.Find(q.name);
        if (frozen == nullptr) continue;  // no limits: nothing outside
        // Marked as computed even if both bounds are missing; the infinities below then make the
        // range unlimited.
        p.status = lot::PatStatus::Computed;
        p.spread.count = frozen->count;
        p.spread.median = frozen->median;
        p.spread.sigma = frozen->robustSigma;
        const double infinity = std::numeric_limits<double>::infinity();
        // An upper bound of 105 with "-" below becomes the range from minus infinity to 105, so
        // plain comparisons work without a NaN test.
        p.lower = std::isfinite(frozen->lower) ? frozen->lower : -infinity;
        p.upper = std::isfinite(frozen->upper) ? frozen->upper : infinity;
    }
    return limits;
}

lot::LotLimits JudgeByFrozenLimits(std::vector<toolkit::BatchRow>& rows, const FrozenLimits& f, toolkit::JudgedFit fit) {
    const lot::LotLimits limits = AsLotLimits(f);
    for (toolkit::BatchRow& row : rows) {
        const lot::UnitValues unit = toolkit::UnitOf(row, fit);
        row.lotJudged = unit.goodFit;
        // Assigning here discards an earlier judgement, and the comparison names are appended
        // afterwards. Judging the same rows again therefore does not pile up entries.
        row.outlying = lot::OutlyingQuantities(unit, limits);
        if (!unit.goodFit || !row.comparison) continue;
        // A comparison value that could not be computed is the master limits' to judge.
        for (const FrozenQuantityOf& q : FrozenQuantities) {
            // The fitted values were judged through `limits` above, so just the comparison
            // quantities are left; one that the reference lot did not have is skipped.
            const FrozenQuantity* frozen = q.judged == Judged::Comparison ? f.Find(q.name) : nullptr;
            if (frozen == nullptr) continue;
            const double value = (*row.comparison).*q.compared;
            // A value equal to a bound is inside: with bounds -0.5 and 0.4, 0.4 passes and 0.41 is
            // outlying. Each bound is tested for being finite, so one missing bound leaves the
            // other in force.
            if (std::isfinite(value) && ((std::isfinite(frozen->lower) && value < frozen->lower) ||
                                         (std::isfinite(frozen->upper) && value > frozen->upper))) {
                row.outlying.push_back(q.name);
            }
        }
    }
    return limits;
}

// Only builds the text and does not look at f.provisional, so the caller decides whether the
// warning applies.
std::string ProvisionalWarning(const FrozenLimits& f) {
    return "the frozen limits " + f.version + " are provisional: from " + std::to_string(f.units) +
           " good units, fewer than " + std::to_string(ProvisionalBelowUnits);
}

}  // namespace coilfit::history

/*
 * Turns one comparison of a shorted coil with a good one into percentage limits, then prints them
 * as a limits file or as a summary. LimitsFromReference stores each limit twice: as a magnitude in
 * limits, and as a row that also keeps the shorted coil's signed value and side. Both writers
 * print from the rows and notComputed without looking at status or message, so the caller has to
 * check those first.
 */
#include "lot/reference_limits.h"

#include <cmath>
#include <cstdio>

namespace coilfit::lot {
namespace {

// Midway between the good coil, 0 against itself, and the shorted one.
constexpr double Midway = 0.5;

std::string Setting(const char* format, double a, double b = 0.0) {
    // Text beyond 159 characters is cut; a format with one conversion ignores b.
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// Gives a stored magnitude its sign back: a shorted delta L of -8 % has limitPercent 4 and
// failsAbove false, and reads "fails below -4 %".
std::string Side(const ReferenceLimit& row) {
    if (row.name == std::string(EarLimitName)) return "fails above " + Setting("%.4g %%", row.limitPercent);
    return std::string("fails ") + (row.failsAbove ? "above " : "below ") + Setting("%+.4g %%", row.failsAbove ? row.limitPercent : -row.limitPercent);
}

}  // namespace

ReferenceLimits LimitsFromReference(const ComparedRecord& good, const ComparedRecord& shorted,
                                    const ComparisonOptions& options) {
    ReferenceLimits r;
    r.windowPeriods = options.windowPeriods;
    // The caller's own limits are cleared, since only the measured differences matter here.
    ComparisonOptions unchecked = options;
    unchecked.limits = {};
    const ComparisonResult c = CompareWithMaster(good, shorted, unchecked);
    const struct {
        const char* name;
        double value;
        std::optional<double> ComparisonLimits::*limit;
    } quantities[] = {{EarLimitName, c.earPercent, &ComparisonLimits::ear},
                      {LLimitName, c.deltaLPercent, &ComparisonLimits::L},
                      {RLimitName, c.deltaRPercent, &ComparisonLimits::R}};
    for (const auto& q : quantities) {
        // A zero difference would give a zero limit with no failing side, and a non-finite one has
        // no midpoint.
        if (!std::isfinite(q.value) || q.value == 0.0) {
            r.notComputed.push_back(std::string(q.name) + " (" +
                                    (std::isfinite(q.value) ? "no difference" : ComparisonStatusCode(c.status)) + ")");
            continue;
        }
        ReferenceLimit row;
        row.name = q.name;
        row.shortedPercent = q.value;
        row.limitPercent = Midway * std::abs(q.value);
        row.failsAbove = q.value > 0.0;
        r.limits.*q.limit = row.limitPercent;
        r.rows.push_back(row);
    }
    // One computed limit is enough for success; otherwise status keeps its initial NotCompared.
    if (r.rows.empty()) {
        r.message = std::string("the shorted coil could not be compared with the good one (") +
                    ComparisonStatusCode(c.status) + "): no limits";
        return r;
    }
    r.status = ReferenceStatus::Computed;
    return r;
}

void WriteReferenceLimits(std::ostream& out, const ReferenceLimits& r, const std::string& good,
                          const std::string& shorted) {
    out << "# Limits against the master " << good << ", midway between it and the shorted coil " << shorted << ".\n"
        << "# Each is checked on the magnitude; the shorted coil's side is the one where coils fail.\n";
    // Seventeen significant digits let the double be read back exactly.
    out << Setting("ear-periods %.17g\n", r.windowPeriods);
    for (const ReferenceLimit& row : r.rows) {
        out << row.name << ' ' << Setting("%.6g", row.limitPercent) << "   # the shorted coil: "
            << Setting("%+.6g %%", row.shortedPercent) << "; " << Side(row) << '\n';
    }
    for (const std::string& name : r.notComputed) out << "# no limit of " << name << '\n';
}

void WriteReferenceSummary(std::ostream& out, const ReferenceLimits& r) {
    for (const ReferenceLimit& row : r.rows) {
        std::string label = row.name;
        // Pads to a 12-character column; a longer name would be cut.
        label.resize(12, ' ');
        out << label << Setting("%.4g %%", row.limitPercent) << " (the shorted coil " << Setting("%+.4g %%", row.shortedPercent)
            << "; " << Side(row) << ")\n";
    }
    for (const std::string& name : r.notComputed) out << "no limit of " << name << '\n';
}

}  // namespace coilfit::lot

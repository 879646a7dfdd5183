// Comparison of one record with the master coil of its lot: the error-area
// ratio of the two waveforms, the shift of the ringing period, and L and R
// against the master's, each against its limit.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace coilfit::lot {

// A measured record as the comparison sees it.
struct Waveform {
    std::span<const double> samples;  // V, equally spaced
    double sampleRate = 0.0;          // Hz
    double voltageScale = 0.0;        // V, the charging voltage: each record is compared per volt of its own test
    double switchInstant = 0.0;       // samples from the first, may be fractional
    double baseline = 0.0;            // V, subtracted before the comparison
};

// L and R of one fit with their standard deviations (0: not known).
struct FitValues {
    bool usable = false;
    double L = 0.0, R = 0.0;            // H, ohm
    double sigmaL = 0.0, sigmaR = 0.0;  // one standard deviation
    double ringingFrequency = 0.0;      // Hz, damped; 0: not known
};

// One record of the lot, or the master.
struct ComparedRecord {
    Waveform waveform;
    FitValues circuit;   // the circuit fit
    FitValues exported;  // the exported analysis, usable only for a good fit
};

// Largest magnitude, in percent, that passes; empty: not checked.
struct ComparisonLimits {
    std::optional<double> ear;
    std::optional<double> period;
    std::optional<double> L;
    std::optional<double> R;
    bool Any() const { return ear || period || L || R; }
};

// The names of the limits in rows and files.
inline constexpr const char* EarLimitName = "ear";
inline constexpr const char* PeriodLimitName = "period";
inline constexpr const char* LLimitName = "L";
inline constexpr const char* RLimitName = "R";

struct ComparisonOptions {
    double windowPeriods = 2.0;  // the common window: from the switch over this many periods of the master
    ComparisonLimits limits;
};

enum class ComparisonStatus {
    Compared,             // every quantity computed
    InvalidWaveform,      // a rate or voltage scale that is not positive, or no samples
    NoMasterPeriod,       // the master's period is not known, so there is no window and no offset
    NoRecordPeriod,       // the record's period is not known: no period offset
    WindowOutsideRecord,  // the record ends before the window does: no error-area ratio
    NoFit,                // no usable fit of the record or the master: no ΔL, ΔR
};

// Stable name for programs: "compared", "no-master-period", ...
const char* ComparisonStatusCode(ComparisonStatus status);

// Where a period or a difference of L and R came from.
enum class Source { None, CircuitFit, ZeroCrossings, ExportedFit };
const char* SourceCode(Source source);

struct ComparisonResult {
    ComparisonStatus status = ComparisonStatus::Compared;  // the first quantity that could not be computed
    // Each is not a number when it could not be computed.
    double earPercent = 0.0;
    double periodOffsetPercent = 0.0;  // (T - Tmaster) / Tmaster
    Source periodSource = Source::None;
    double deltaLPercent = 0.0, sigmaDeltaLPercent = 0.0;  // (L - Lmaster) / Lmaster, its standard deviation
    double deltaRPercent = 0.0, sigmaDeltaRPercent = 0.0;
    Source deltaSource = Source::None;
    bool limitsChecked = false;             // any limit given
    std::vector<std::string> failedLimits;  // the names of the limits that failed, or could not be checked
    bool Passed() const { return failedLimits.empty(); }
};

// Ringing frequency, Hz, from the zero crossings of the baseline-corrected
// record after the switch, over the half periods whose swing is at least
// ZeroCrossingSwingFraction of the first; not a number with fewer than three
// crossings.
inline constexpr double ZeroCrossingSwingFraction = 0.1;
double ZeroCrossingFrequency(const Waveform& waveform);

// The ringing frequency of a record: its circuit fit's, or from its zero
// crossings where the fit is not usable.
double RingingFrequency(const ComparedRecord& record, Source* source = nullptr);

// 100 * sum |r - m| / sum |m| over the master's samples of the window, with
// r and m each baseline-corrected and divided by their voltage scale, r
// interpolated linearly at the master's instants relative to the switch.
// Not a number when the record does not cover the window.
double ErrorAreaRatio(const Waveform& master, const Waveform& record, double windowSeconds);

// The master drawn over a record: for each sample of `record`, the master at
// the same time after its switch, on the record's voltage scale and baseline;
// not a number where the master has no sample.
std::vector<double> MasterOverlay(const Waveform& master, const Waveform& record);

// 100 (a / b - 1) and its standard deviation from the relative deviations of
// a and b, taken as independent.
struct RelativeDifference {
    double percent = 0.0;
    double sigmaPercent = 0.0;
};
RelativeDifference RelativeDifferenceOf(double a, double sigmaA, double b, double sigmaB);

// Compares `record` with `master` and checks the limits of `options`. A
// limit whose quantity could not be computed fails.
ComparisonResult CompareWithMaster(const ComparedRecord& master, const ComparedRecord& record,
                                   const ComparisonOptions& options = {});

}  // namespace coilfit::lot

// The circuit fit: the complete test circuit (source capacitor, source
// resistance, coil with its load capacitance, the instrument's front end)
// fitted to the whole record, with uncertainties. A second analysis beside
// the exported one: it may start from the exported result but never changes it.
#pragma once

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Relative, so that the installed header finds it beside itself.
#include "../common/constants.h"

// The installed C++ library libcoilfit_circuit exports the functions marked
// so, and nothing else of the fit.
#if defined(__GNUC__) && !defined(_WIN32)
#define COILFIT_CIRCUIT_API __attribute__((visibility("default")))
#else
#define COILFIT_CIRCUIT_API
#endif

namespace coilfit::circuit {

// One record and the conditions of its test.
struct CircuitProblem {
    std::span<const double> samples;  // volts, equally spaced
    double sampleRate = 0.0;          // samples per second
    double chargeVoltage = 0.0;       // V, the declared charge of the source capacitor
    double sourceCapacitance = 0.0;   // F
    double sourceResistance = SourceResistance;  // ohm
    // The set-up as calibrated: the record reads gain x the true voltage.
    // Both enter the model; their sigmas widen those of L, R and Cx.
    double gain = 1.0;
    double sigmaSourceResistance = 0.0;  // ohm, one standard deviation
    double sigmaGain = 0.0;
    int dischargeIndex = 0;           // declared sample of the switch instant
    // What the exported analysis found: a fallback start where the classic
    // estimate is unusable, and the detected pulse onset. Zero or negative:
    // not known.
    double exportedL = 0.0;  // H
    double exportedR = 0.0;  // ohm
    int onsetIndex = -1;
    // One flag per sample, or empty: samples the fit leaves out besides those
    // it finds unusable itself (a burst that is not the circuit's, say).
    std::span<const unsigned char> excludedSamples;
};

// A coil whose L and R are known, each with its standard uncertainty.
struct KnownCoil {
    double L = 0.0, sigmaL = 0.0;  // H
    double R = 0.0, sigmaR = 0.0;  // ohm, at the ringing frequency
};

// The set-up a fit used, or with a known coil the one it found: source
// resistance and gain, each with its standard uncertainty.
struct CircuitSetup {
    double sourceResistance = SourceResistance, sigmaSourceResistance = 0.0;  // ohm
    double gain = 1.0, sigmaGain = 0.0;
};

struct CircuitOptions {
    bool fitGain = false;          // amplitude free, for an uncalibrated voltage scale
    double voltageAccuracy = 0.0;  // relative (1 sigma) accuracy of the voltage scale, propagated into sigma
    // Relative (1 sigma) uncertainty the user declares for the model itself
    // (how well the lumped circuit stands for the coil), added in quadrature:
    // modelUncertainty times L to sigma L, times |R| to sigma R. 0: none.
    double modelUncertainty = 0.0;
    int preTriggerSamples = PreTriggerSamples;  // at most this many samples before the switch, which see only the offset
    int maxIterations = 60;        // of the least-squares solver: records the circuit describes take at most about 40
    bool searchSwitchInstant = true;  // look for the switch near the declared index and the onset
    // A reference coil of known L and R: the fit then calibrates the set-up
    // (see setup_calibration.h) instead of measuring the coil.
    std::optional<KnownCoil> knownCoil;
};


enum class CircuitStatus {
    Fitted,
    InvalidConditions,       // rate, charging voltage or capacitor not usable
    RecordTooShort,          // too few samples after the switch, or cut off before the ringing's second crossing
    NoRinging,               // nothing that oscillates
    TooFewSamplesPerPeriod,  // the ringing is too fast for the sampling rate
    NoConvergence,           // the solver stopped at its iteration limit; the values are still given
    NonFiniteResult,
};

// Stable name for programs: "fitted", "no-ringing", ...
COILFIT_CIRCUIT_API const char* CircuitStatusCode(CircuitStatus status);

// Why the fit left samples out.
enum class ExclusionReason {
    NotUsable,  // not a number, or beyond a thousand times the charging voltage
    Saturated,  // in a run of three or more held at the record's extreme code far from the baseline: clipped
    Requested,  // flagged in CircuitProblem::excludedSamples by the caller
};

// Stable name for programs: "not-usable", "saturated", "requested".
COILFIT_CIRCUIT_API const char* ExclusionReasonCode(ExclusionReason reason);

// Consecutive samples left out for one reason, first..last inclusive.
struct ExcludedSpan {
    int first = 0;
    int last = -1;
    ExclusionReason reason = ExclusionReason::NotUsable;
};

struct CircuitResult {
    CircuitStatus status = CircuitStatus::InvalidConditions;
    std::string message;  // why, in words, when not fitted

    double L = 0.0;      // H
    double R = 0.0;      // ohm
    double Cx = 0.0;     // F, load capacitance across the coil
    double V0 = 0.0;     // V, coil voltage right after the charge sharing
    double gain = 1.0;   // amplitude factor, 1 unless fitted
    double sigmaL = 0.0, sigmaR = 0.0, sigmaCx = 0.0;  // one standard deviation; 0 for Cx held on its floor
    double correlationLR = 0.0;
    double frontEndTimeConstant = 0.0;  // s
    double frontEndTimeConstant2 = 0.0; // s, the front end's second pole where the record shows one; 0: none
    double offset = 0.0;                // V, baseline of the record
    double switchDelay = 0.0;           // samples: found switch instant minus the declared index
    double noiseRms = 0.0;              // V, spread of the pre-trigger samples before the fitted switch
                                        // (their quantisation step when all equal), at least 1e-5 of the charge
    double residualRms = 0.0;           // V, rms residual after the switch
    double fitQuality = 0.0;            // residualRms / noiseRms: about 1 when the model describes the record
    double ringingFrequency = 0.0;      // Hz, damped frequency of the fitted loop
    // One standard deviation of the other fitted values (0 where not fitted):
    double sigmaV0 = 0.0;                // V, from those of Cx and the gain
    double sigmaFrontEnd = 0.0;          // s
    double sigmaFrontEnd2 = 0.0;         // s
    double sigmaOffset = 0.0;            // V
    double sigmaSwitchDelay = 0.0;       // samples
    double sigmaGain = 0.0;
    // The covariance of every fitted parameter, row-major over
    // covarianceNames, which are this result's field names: "L", "R", "Cx",
    // "frontEndTimeConstant", "frontEndTimeConstant2", "offset",
    // "switchDelay", "gain", those the fit varied, in physical units (H, ohm,
    // F, s, V, samples). Its diagonal is the square of the sigmas above,
    // widened alike; V0 follows from Cx and the gain and is not in it.
    std::vector<std::string> covarianceNames;
    std::vector<double> covariance;
    double chiSquare = 0.0;             // sum over the samples compared of (residual / noiseRms)^2
    int degreesOfFreedom = 0;           // samples compared less fitted parameters
    // sigma^2 of L and R that the model terms added (0: none): how far the
    // fit over the first half after the switch, and the fit with the other
    // front end, moved L and R beyond what the noise explains, and a fit
    // quality above 1.05.
    double modelVarianceL = 0.0;        // H^2
    double modelVarianceR = 0.0;        // ohm^2
    int iterations = 0;                 // of the solver on the complete circuit, every start counted
    int prefitIterations = 0;           // of the solver on the ideal loop that gave its start
    bool iterationLimitReached = false;
    int firstSample = 0, lastSample = -1;  // span of samples the fit compared, inclusive
    int samplesUsed = 0;                   // samples in the fit, pre-trigger included
    int excludedSamples = 0;               // NaN and saturated samples left out
    int saturatedSamples = 0;              // samples in runs held at the extreme code
    std::vector<ExcludedSpan> excludedSpans;  // the excludedSamples, in runs with their reason, in order
    std::vector<double> waveform;          // the fitted record, one value per sample (empty when not fitted)
    CircuitSetup setup;                    // the set-up in force: the problem's, or the one calibrated
    // The shifts of L and R (H, ohm; signed) that one sigma of each held
    // parameter with an uncertainty causes, named as covarianceNames names
    // them ("sourceResistance", "gain"; "L", "R" of a known coil): the part
    // of sigmaL and sigmaR that fits with the same set-up share, which
    // cancels in their difference.
    struct HeldShift {
        std::string name;
        double L = 0.0, R = 0.0;
    };
    std::vector<HeldShift> heldShifts;
    // The charge the pulse reached over the declared one, with its sigma: the
    // gain the record asks for over the set-up's, where the set-up's gain has
    // a sigma (a calibrated set-up); not a number otherwise.
    double amplitude = std::numeric_limits<double>::quiet_NaN();
    double sigmaAmplitude = std::numeric_limits<double>::quiet_NaN();
    // chiSquare of that fit with the gain free (how much of the misfit a
    // different charge explains), and with the source resistance free as
    // well (how much more a loss the lumped coil lacks explains).
    double amplitudeChiSquare = std::numeric_limits<double>::quiet_NaN();
    double amplitudeLossChiSquare = std::numeric_limits<double>::quiet_NaN();
};

// Fits the circuit to `problem`. No global state; safe to call concurrently.
COILFIT_CIRCUIT_API CircuitResult FitCircuit(const CircuitProblem& problem, const CircuitOptions& options = {});

}  // namespace coilfit::circuit

// Fuzz target on CALC_L_R: every argument comes from the input (see
// fuzz_call.h). Whatever the input, a call must not crash or trip a
// sanitizer, must stay within the work the design allows, must write only
// the seven outputs and the first sampleCount waveform values, must leave
// the record alone, and must give the same bits when repeated.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "coilfit.h"
#include "model/evaluation_counters.h"
#include "model/fit_error.h"
#include "robustness/fuzz_call.h"
#include "workspace/analysis_workspace.h"

namespace coilfit::robustness {
namespace {

// Settings every analysis runs with: one start of at most 500 iterations
// after 20 refinement rounds of 15 evaluations. An iteration asks for
// scores at most 11 times (its step, nine line-search trials, a shrink),
// and each pass that answers scores at most MaxFitErrorBatch points.
constexpr int SimplexIterationLimit = 500;
constexpr long long RefinementEvaluations = 20 * 15;
constexpr long long SimplexEvaluations = 4 + 11LL * MaxFitErrorBatch * SimplexIterationLimit;

// Guard words around every output and the values the outputs start with;
// both are NaN payloads that no arithmetic produces.
constexpr std::uint64_t GuardBits = 0x7ff4'dead'beef'0001;
constexpr std::uint64_t UnwrittenBits = 0x7ff4'0bad'f00d'0002;
constexpr std::int32_t GuardInt = 0x5a5a'5a5a;
constexpr std::int32_t UnwrittenInt = -0x2152'4111;
constexpr std::size_t GuardWords = 8;

[[noreturn]] void Fail(const FuzzCall& c, const char* what) {
    std::fprintf(stderr,
                 "CALC_L_R invariant broken: %s\n"
                 "  dischargeIndex %d, rateCode %d, factors %a %a %a, capacitanceCode %d,\n"
                 "  sampleCount %d, pointerFlags 0x%02x, record kind %d\n",
                 what, c.dischargeIndex, c.rateCode, c.voltageFactor1, c.voltageFactor2, c.voltageFactor3,
                 c.capacitanceCode, c.sampleCount, c.pointerFlags, static_cast<int>(c.record.kind));
    std::abort();
}

void Require(bool holds, const FuzzCall& c, const char* what) {
    if (!holds) Fail(c, what);
}

// The outputs of one call, as the bits that were written.
struct Outputs {
    std::uint64_t V0, L, R, Cx, error;
    std::int32_t iterations;
    std::vector<std::uint64_t> waveform;
    long long fitErrorCalls = 0, modelSampleSteps = 0;

    bool SameAs(const Outputs& o) const {
        return V0 == o.V0 && L == o.L && R == o.R && Cx == o.Cx && error == o.error &&
               iterations == o.iterations && waveform == o.waveform;
    }
};

// One contiguous block: guard, V0, guard, L, guard, R, guard, Cx, guard,
// error, guard, waveform, guard; and a separate guarded int for iterations.
// Exactly sized on the heap, so AddressSanitizer also sees a write past its end.
class GuardedOutputs {
public:
    explicit GuardedOutputs(int sampleCount)
        : waveformCount_(sampleCount > 0 ? static_cast<std::size_t>(sampleCount) : 0),
          doubles_(6 * GuardWords + 5 + waveformCount_ + GuardWords, std::bit_cast<double>(GuardBits)),
          ints_(2 * GuardWords + 1, GuardInt) {
        for (int k = 0; k < 5; ++k) doubles_[Scalar(k)] = std::bit_cast<double>(UnwrittenBits);
        for (std::size_t i = 0; i < waveformCount_; ++i) doubles_[Waveform() + i] = std::bit_cast<double>(UnwrittenBits);
        ints_[GuardWords] = UnwrittenInt;
    }

    double* ScalarPointer(int k) { return &doubles_[Scalar(k)]; }
    int* IterationsPointer() { return &ints_[GuardWords]; }
    double* WaveformPointer() { return doubles_.data() + Waveform(); }

    bool GuardsIntact() const {
        for (std::size_t i = 0; i < doubles_.size(); ++i)
            if (IsGuard(i) && std::bit_cast<std::uint64_t>(doubles_[i]) != GuardBits) return false;
        for (std::size_t i = 0; i < ints_.size(); ++i)
            if (i != GuardWords && ints_[i] != GuardInt) return false;
        return true;
    }

    Outputs Read() const {
        Outputs o{Bits(Scalar(0)), Bits(Scalar(1)), Bits(Scalar(2)), Bits(Scalar(3)), Bits(Scalar(4)),
                  ints_[GuardWords], {}};
        o.waveform.reserve(waveformCount_);
        for (std::size_t i = 0; i < waveformCount_; ++i) o.waveform.push_back(Bits(Waveform() + i));
        return o;
    }

private:
    static std::size_t Scalar(int k) { return GuardWords + static_cast<std::size_t>(k) * (1 + GuardWords); }
    static std::size_t Waveform() { return Scalar(5); }
    bool IsGuard(std::size_t i) const {
        if (i >= Waveform()) return i >= Waveform() + waveformCount_;
        return (i % (1 + GuardWords)) != GuardWords;
    }
    std::uint64_t Bits(std::size_t i) const { return std::bit_cast<std::uint64_t>(doubles_[i]); }

    std::size_t waveformCount_;
    std::vector<double> doubles_;
    std::vector<std::int32_t> ints_;
};

bool Has(const FuzzCall& c, PointerFlag flag) { return (c.pointerFlags & flag) != 0; }

Outputs GuardedCall(const FuzzCall& c, const std::vector<double>& record) {
    const std::vector<double> original = record;
    GuardedOutputs out(c.sampleCount);
    const PointerFlag scalarFlags[5] = {NullV0, NullL, NullR, NullCx, NullError};
    double* scalars[5];
    for (int k = 0; k < 5; ++k) scalars[k] = Has(c, scalarFlags[k]) ? nullptr : out.ScalarPointer(k);
#ifdef COILFIT_COUNT_EVALUATIONS
    EvaluationCounters& counters = ThreadEvaluationCounters();
    counters = {};
#endif
    CALC_L_R(c.dischargeIndex, c.auxInt2, c.auxInt3, c.auxInt4, c.rateCode, c.auxReal1, c.auxReal2, c.auxReal3,
             c.auxReal4, c.voltageFactor1, c.voltageFactor2, c.voltageFactor3, c.capacitanceCode,
             Has(c, NullSamples) ? nullptr : record.data(), c.sampleCount, scalars[0], scalars[1], scalars[2],
             scalars[3], scalars[4], Has(c, NullIterations) ? nullptr : out.IterationsPointer(),
             Has(c, NullWaveform) ? nullptr : out.WaveformPointer());
    Require(out.GuardsIntact(), c, "a write outside the outputs");
    for (std::size_t i = 0; i < record.size(); ++i)
        Require(std::bit_cast<std::uint64_t>(record[i]) == std::bit_cast<std::uint64_t>(original[i]), c,
                "the record was changed");
    Outputs o = out.Read();
#ifdef COILFIT_COUNT_EVALUATIONS
    o.fitErrorCalls = counters.fitErrorCalls;
    o.modelSampleSteps = counters.modelSampleSteps;
#endif
    return o;
}

// Every output is written, except through a null pointer, where nothing is.
void CheckWritten(const FuzzCall& c, const Outputs& o) {
    const PointerFlag scalarFlags[5] = {NullV0, NullL, NullR, NullCx, NullError};
    const std::uint64_t scalars[5] = {o.V0, o.L, o.R, o.Cx, o.error};
    for (int k = 0; k < 5; ++k)
        Require((scalars[k] == UnwrittenBits) == Has(c, scalarFlags[k]), c, "a scalar output written wrongly");
    Require((o.iterations == UnwrittenInt) == Has(c, NullIterations), c, "iterations written wrongly");
    for (std::uint64_t w : o.waveform)
        Require((w == UnwrittenBits) == Has(c, NullWaveform), c, "a waveform value written wrongly");
}

// What the outputs mean: iterations within the limit, and a refused search
// (iterations 0) reports Cx 0, error 0 and an all-zero waveform.
void CheckMeaning(const FuzzCall& c, const Outputs& o) {
    if (Has(c, NullIterations)) return;
    Require(o.iterations >= 0 && o.iterations <= SimplexIterationLimit, c, "iterations out of range");
    const bool emptyRecord = c.sampleCount > MaxSamples || (Has(c, NullSamples) && c.sampleCount > 0);
    Require(!emptyRecord || o.iterations == 0, c, "a record the library cannot take was analysed");
    if (o.iterations != 0) return;
    Require(Has(c, NullCx) || o.Cx == std::bit_cast<std::uint64_t>(0.0), c, "refused search with Cx not 0");
    Require(Has(c, NullError) || o.error == std::bit_cast<std::uint64_t>(0.0), c, "refused search with error not 0");
    if (Has(c, NullWaveform)) return;
    for (std::uint64_t w : o.waveform)
        Require(w == std::bit_cast<std::uint64_t>(0.0), c, "refused search with a non-zero waveform");
}

// The work of one call is bounded by the design, whatever the input: a hang
// or a runaway loop shows up here deterministically, without a clock.
void CheckWork([[maybe_unused]] const FuzzCall& c, [[maybe_unused]] const Outputs& o) {
#ifdef COILFIT_COUNT_EVALUATIONS
    Require(o.fitErrorCalls <= RefinementEvaluations + SimplexEvaluations, c, "too many fit-error evaluations");
    Require(o.modelSampleSteps <= (o.fitErrorCalls + 1) * MaxSamples, c, "too many model steps");
#endif
}

}  // namespace
}  // namespace coilfit::robustness

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace coilfit::robustness;
    const FuzzCall call = DecodeFuzzCall(data, size);
    const std::vector<double> record = BuildRecord(call);
    const Outputs first = GuardedCall(call, record);
    CheckWritten(call, first);
    CheckMeaning(call, first);
    CheckWork(call, first);
    const Outputs second = GuardedCall(call, record);
    Require(first.SameAs(second), call, "two identical calls gave different outputs");
    return 0;
}

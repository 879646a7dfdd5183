#include "series/pair_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "conditioning/run_analysis.h"
#include "toolkit/circuit_problem.h"

namespace coilfit::series {
namespace {

constexpr double NotANumber = std::numeric_limits<double>::quiet_NaN();

PairResult Refuse(PairResult result, PairStatus status, std::string message) {
    result.status = status;
    result.message = std::move(message);
    return result;
}

// What the two fits share of their variances: the held parameters both took
// from one set-up move both by their shifts, which cancel in the difference,
// sum_c dA_c dB_c for L (or R).
double SharedVariance(const circuit::CircuitResult& a, const circuit::CircuitResult& b, bool ofL) {
    double shared = 0.0;
    for (const circuit::CircuitResult::HeldShift& x : a.heldShifts) {
        for (const circuit::CircuitResult::HeldShift& y : b.heldShifts) {
            if (x.name == y.name) shared += ofL ? x.L * y.L : x.R * y.R;
        }
    }
    return shared;
}

// (a - b) / sigma of the difference: sqrt(sA^2 + sB^2 - 2 shared).
double Z(double a, double sa, double b, double sb, double shared) {
    const double variance = sa * sa + sb * sb - 2.0 * shared;
    return variance > 0.0 ? (a - b) / std::sqrt(variance) : NotANumber;
}

// The samples the single fit compared: its span less what it left out and
// the samples next to its switch instant, which lie between the two states.
std::vector<int> RowsOf(const circuit::CircuitResult& fit, double switchAt) {
    std::vector<unsigned char> left(static_cast<std::size_t>(std::max(fit.lastSample + 1, 0)), 0);
    for (const circuit::ExcludedSpan& span : fit.excludedSpans) {
        for (int k = std::max(span.first, 0); k <= std::min(span.last, fit.lastSample); ++k) {
            left[static_cast<std::size_t>(k)] = 1;
        }
    }
    std::vector<int> rows;
    for (int k = std::max(fit.firstSample, 0); k <= fit.lastSample; ++k) {
        if (!left[static_cast<std::size_t>(k)] && std::abs(static_cast<double>(k) - switchAt) >= 1.0) rows.push_back(k);
    }
    return rows;
}

// One record as the joint fit sees it, its own parameters started from its single fit.
PairRecordData DataOf(const circuit::CircuitProblem& problem, const toolkit::AnalysedRecord& record) {
    const circuit::CircuitResult& fit = record.physical;
    PairRecordData d;
    d.setting.sampleInterval = 1.0 / problem.sampleRate;
    d.setting.chargeVoltage = problem.chargeVoltage;
    d.setting.sourceCapacitance = problem.sourceCapacitance;
    d.setting.sourceResistance = problem.sourceResistance;
    d.setting.switchIndex = problem.dischargeIndex;
    d.samples = record.call.samples;
    d.rows = RowsOf(fit, problem.dischargeIndex + fit.switchDelay);
    d.scale = fit.noiseRms;
    d.gain = fit.gain;
    d.tau = fit.frontEndTimeConstant;
    d.tau2 = fit.frontEndTimeConstant2;
    d.offset = fit.offset;
    d.delay = fit.switchDelay;
    if (fit.ringingFrequency > 0.0) d.blockSamples = std::max(0.5 * problem.sampleRate / fit.ringingFrequency, 1.0);
    return d;
}

SingleReading ReadingOf(const PairRecordData& data, const circuit::CircuitResult& fit) {
    circuit::NetworkCircuit lumped;
    lumped.coil = {circuit::CoilModel::Lumped, {fit.L, fit.R, 0.0, 0.0}};
    lumped.Cx = fit.Cx;
    lumped.tau = fit.frontEndTimeConstant;
    lumped.tau2 = fit.frontEndTimeConstant2;
    return {fit.L, fit.sigmaL, fit.R, fit.sigmaR, fit.Cx, fit.ringingFrequency,
            circuit::NetworkRingingPole(data.setting, lumped)};
}

std::string Text(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// work(0) .. work(count - 1), each on a thread of its own (or in turn, where
// no thread can be had); rethrows the first failure.
template <typename Work>
void EachOnItsThread(std::size_t count, const Work& work) {
    std::exception_ptr failure;
    std::mutex failureLock;
    const auto guarded = [&](std::size_t k) {
        try {
            work(k);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failureLock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    std::size_t k = 1;
    for (; k < count; ++k) {
        try {
            workers.emplace_back(guarded, k);
        } catch (const std::system_error&) {
            break;
        }
    }
    guarded(0);
    for (std::size_t rest = k; rest < count; ++rest) guarded(rest);
    for (std::thread& worker : workers) worker.join();
    if (failure) std::rethrow_exception(failure);
}

// chi^2 + c k ln N: the criterion that chooses the network whose values are reported.
double ChoiceCriterion(const JointFit& fit, double priceShare) {
    return fit.chiSquare +
           priceShare * fit.parameterCount * std::log(static_cast<double>(std::max(fit.sampleCount, 1)));
}

// The chosen model's values at record k, their sigma widened by how far the
// other models' values lie from them, each weighted by its evidence against
// the chosen one, exp(-d/2) of the choice's criterion (`reference`: the
// chosen one's, with one front-end pole as the others have it): where the
// records cannot tell two models apart, their difference is part of the
// uncertainty.
EffectiveValue WithModelSpread(const std::vector<JointFit>& models, std::size_t chosen, std::size_t k,
                               double priceShare, double reference) {
    EffectiveValue e = models[chosen].effective[k];
    double total = 0.0, spreadL = 0.0, spreadR = 0.0;
    for (std::size_t i = 0; i < models.size(); ++i) {
        const JointFit& fit = models[i];
        if (!fit.usable) continue;
        const double weight = i == chosen ? 1.0 : std::exp(-0.5 * (ChoiceCriterion(fit, priceShare) - reference));
        const double dL = fit.effective[k].L - e.L, dR = fit.effective[k].R - e.R;
        total += weight;
        spreadL += weight * dL * dL;
        spreadR += weight * dR * dR;
    }
    if (total > 0.0) {
        e.sigmaL = std::sqrt(e.sigmaL * e.sigmaL + spreadL / total);
        e.sigmaR = std::sqrt(e.sigmaR * e.sigmaR + spreadR / total);
    }
    return e;
}

// The networks' fits side by side, each on a thread, in rounds: the first
// to rivalIterations, then a stretch more each. After each round a fit still
// going gives up where its criterion (an upper bound of what it would reach)
// lies above the least of those that have converged: a network that cannot
// describe the records wanders in its valley without changing the choice.
void RunAgainstEachOther(std::vector<JointRun>& runs, const PairOptions& options) {
    const JointOptions& joint = options.joint;
    std::vector<unsigned char> going(runs.size(), 1);
    for (int mark = std::min(joint.rivalIterations, joint.maxIterations);;
         mark = std::min(mark + std::max(joint.stretchIterations, 1), joint.maxIterations)) {
        EachOnItsThread(runs.size(), [&](std::size_t k) {
            if (going[k]) runs[k].RunTo(mark);
        });
        double least = std::numeric_limits<double>::infinity();
        for (const JointRun& run : runs) {
            if (run.Converged()) least = std::min(least, run.Criterion(options.choicePriceShare));
        }
        bool any = false;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const JointRun& run = runs[k];
            going[k] = !run.Converged() && run.Iterations() < joint.maxIterations &&
                       !(run.Criterion(options.choicePriceShare) > least);
            any = any || going[k];
        }
        if (!any || mark >= joint.maxIterations) break;
    }
}

// The records with a front end of one pole: where a single fit found two,
// one pole of their sum (the delay both give the edge) in their place.
std::array<PairRecordData, 2> OnePole(const std::array<PairRecordData, 2>& data) {
    std::array<PairRecordData, 2> one = data;
    for (PairRecordData& d : one) {
        d.tau += d.tau2;
        d.tau2 = 0.0;
    }
    return one;
}

// Where a single fit found a second front-end pole, the chosen network fitted
// once more from its solution with that pole in the record's own
// parameters; kept where chi^2 drops by more than the criterion's price of
// the poles added, ln N each. A lossy coil that one lumped record misreads
// can look like a second pole to its single fit, but not to the joint fit
// whose network describes it.
void WithSecondPoles(const std::array<PairRecordData, 2>& data, const PairOptions& options, JointFit& chosen) {
    const int poles = (data[0].tau2 > 0.0 ? 1 : 0) + (data[1].tau2 > 0.0 ? 1 : 0);
    if (poles == 0) return;
    std::array<PairRecordData, 2> start = data;
    for (std::size_t k = 0; k < 2; ++k) {
        start[k].offset = chosen.offset[k];
        start[k].delay = chosen.delay[k];
        // The one pole split into two as the single fit had them.
        const double share = data[k].tau2 > 0.0 ? data[k].tau / (data[k].tau + data[k].tau2) : 1.0;
        start[k].tau = chosen.tau[k] * share;
        start[k].tau2 = data[k].tau2 > 0.0 ? chosen.tau[k] * (1.0 - share) : 0.0;
    }
    JointFit two = FitJoint(start, chosen.coil, chosen.Cx, options.joint, options.setup.values);
    const double price = poles * std::log(static_cast<double>(std::max(chosen.sampleCount, 2)));
    if (two.usable && !two.iterationLimitReached && chosen.chiSquare - two.chiSquare > price) {
        two.iterations += chosen.iterations;
        chosen = std::move(two);
    }
}

}  // namespace

const char* PairStatusCode(PairStatus status) {
    switch (status) {
        case PairStatus::Analysed: return "analysed";
        case PairStatus::SameCapacitor: return "same-capacitor";
        case PairStatus::SingleFitNotGood: return "single-fit-not-good";
        case PairStatus::NoJointFit: return "no-joint-fit";
    }
    return "unknown";
}

PairResult AnalysePair(std::array<PairInput, 2> inputs, const PairOptions& options) {
    PairResult result;
    result.setup = options.setup;
    result.choicePriceShare = options.choicePriceShare;
    for (std::size_t k = 0; k < 2; ++k) {
        result.records[k].name = inputs[k].name;
        result.records[k].capacitor = SourceCapacitanceFromCode(inputs[k].call.capacitanceCode);
    }
    if (result.records[0].capacitor == result.records[1].capacitor) {
        std::string why = "both records discharged " + Text("%.3g", result.records[0].capacitor * 1e9) +
                          " nF: a pair needs one record on each source capacitor";
        return Refuse(std::move(result), PairStatus::SameCapacitor, std::move(why));
    }
    std::array<PairRecordData, 2> data;
    std::array<SingleReading, 2> singles;
    EachOnItsThread(2, [&](std::size_t k) {
        const auto workspace = std::make_unique<AnalysisWorkspace>();
        PairRecord& r = result.records[k];
        r.single = toolkit::AnalyseRecord(*workspace, std::move(inputs[k].call), options.circuit, options.setup);
        circuit::CircuitProblem problem = toolkit::CircuitProblemOf(*workspace, r.single.call);
        toolkit::ApplySetup(problem, options.setup);
        data[k] = DataOf(problem, r.single);
        singles[k] = ReadingOf(data[k], r.single.physical);
    });
    for (const PairRecord& r : result.records) {
        if (!toolkit::IsGoodFit(r.single.physicalVerdict)) {
            // Said before the result is handed over: it holds the name and the verdict.
            std::string why = r.name + ": its own circuit fit is not good: " + r.single.physicalVerdict.text;
            return Refuse(std::move(result), PairStatus::SingleFitNotGood, std::move(why));
        }
    }

    const circuit::CircuitResult& a = result.records[0].single.physical;
    const circuit::CircuitResult& b = result.records[1].single.physical;
    result.dispersion.zL = Z(a.L, a.sigmaL, b.L, b.sigmaL, SharedVariance(a, b, true));
    result.dispersion.zR = Z(a.R, a.sigmaR, b.R, b.sigmaR, SharedVariance(a, b, false));
    result.dispersion.detected =
        std::abs(result.dispersion.zL) > options.dispersionZ || std::abs(result.dispersion.zR) > options.dispersionZ;

    const double startCx = 0.5 * (a.Cx + b.Cx);
    result.models.resize(circuit::CoilModels.size());
    const std::array<PairRecordData, 2> onePole = OnePole(data);
    std::vector<JointRun> runs;
    for (const circuit::CoilModelRow& row : circuit::CoilModels) {
        runs.emplace_back(onePole, StartNetwork(row.model, singles), startCx, options.joint);
    }
    RunAgainstEachOther(runs, options);
    EachOnItsThread(runs.size(), [&](std::size_t k) { result.models[k] = runs[k].Finish(options.setup.values); });
    for (std::size_t k = 0; k < result.models.size(); ++k) {
        const JointFit& fit = result.models[k];
        if (fit.usable && (result.chosen < 0 || ChoiceCriterion(fit, options.choicePriceShare) <
                                                    ChoiceCriterion(result.Chosen(), options.choicePriceShare))) {
            result.chosen = static_cast<int>(k);
        }
    }
    // The joint fits see what the two single fits' z cannot: a loss network
    // that the records prefer decisively to the lumped coil is a dispersion too.
    const JointFit& lumped = result.models.front();
    for (std::size_t k = 1; k < result.models.size(); ++k) {
        const JointFit& fit = result.models[k];
        if (fit.usable && lumped.usable && lumped.bic - fit.bic > options.dispersionBic) result.dispersion.detected = true;
    }
    if (result.chosen < 0) {
        return Refuse(std::move(result), PairStatus::NoJointFit, "no coil model could be fitted to both records");
    }
    const std::size_t chosenIndex = static_cast<std::size_t>(result.chosen);
    const double reference = ChoiceCriterion(result.Chosen(), options.choicePriceShare);
    WithSecondPoles(data, options, result.models[chosenIndex]);
    const JointFit& chosen = result.Chosen();
    for (std::size_t k = 0; k < 2; ++k) {
        result.records[k].effective =
            WithModelSpread(result.models, chosenIndex, k, options.choicePriceShare, reference);
    }
    result.dc = circuit::EffectiveSeries(chosen.coil, 0.0);
    result.status = PairStatus::Analysed;
    return result;
}

}  // namespace coilfit::series

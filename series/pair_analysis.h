// Two records of one coil on different source capacitors (10 nF and 30 nF):
// each fitted alone and compared (a coil whose L or R depends on frequency
// reads differently at the two ringing frequencies), then fitted together
// with three coil networks, the one the criterion prefers giving the coil's
// series values at each frequency and its DC values.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "circuit/circuit_fit.h"
#include "circuit/coil_network.h"
#include "series/pair_fit.h"
#include "toolkit/analysis.h"
#include "toolkit/setup_file.h"

namespace coilfit::series {

struct PairInput {
    std::string name;  // the file, for people
    toolkit::AnalysisCall call;
};

struct PairOptions {
    circuit::CircuitOptions circuit;  // of the single fits
    // Of the single fits and the joint ones alike: the source resistance in
    // each record's circuit, the gain in what each record reads.
    toolkit::Setup setup;
    JointOptions joint;
    // |z| beyond this between the single fits' L or R is a dispersion, and
    // so is a loss network whose BIC lies this far below the lumped coil's
    // (very strong evidence on the usual scale of the criterion).
    double dispersionZ = 4.0;
    double dispersionBic = 10.0;
    // The network whose values are reported is the one of least chi^2 + c k
    // ln N with c this share of the BIC's price: a network too simple for
    // the coil biases the series values, one too rich only widens their
    // sigma, so the values take a lighter price than the detection. On the
    // dev pairs 0.4-0.7 choose alike; below, skin networks are chosen for
    // core losses.
    double choicePriceShare = 0.6;
};

enum class PairStatus {
    Analysed,
    SameCapacitor,     // both records discharged the same source capacitor
    SingleFitNotGood,  // a record's own circuit fit is not a good fit
    NoJointFit,        // no coil model could be fitted to both records
};

// Stable name for programs: "analysed", "same-capacitor", ...
const char* PairStatusCode(PairStatus status);

struct PairRecord {
    std::string name;
    double capacitor = 0.0;  // F, the source capacitor
    toolkit::AnalysedRecord single;  // the record fitted alone
    // The chosen model's series values at this record's ringing frequency.
    EffectiveValue effective;
};

struct Dispersion {
    // (A - B) / sigma of the difference of the single fits: sqrt(sigmaA^2 +
    // sigmaB^2) less what the set-up they share moves both by alike.
    double zL = 0.0, zR = 0.0;
    bool detected = false;      // by z, or by the joint fits' criterion
};

struct PairResult {
    PairStatus status = PairStatus::SameCapacitor;
    std::string message;  // why, in words, when not analysed
    std::array<PairRecord, 2> records;  // in the order given
    toolkit::Setup setup;               // the one both records were analysed with
    Dispersion dispersion;
    std::vector<JointFit> models;  // every coil model fitted, in the order of CoilModels
    int chosen = -1;               // index into models of the least criterion (see choicePriceShare)
    double choicePriceShare = 0.0; // of that criterion, as the options gave it
    circuit::SeriesValues dc;      // the chosen model's extrapolation to DC

    bool Analysed() const { return status == PairStatus::Analysed; }
    const JointFit& Chosen() const { return models[static_cast<std::size_t>(chosen)]; }
};

// Refuses two records on one capacitor before anything is analysed; then
// fits each alone (refusing one that is not a good fit), compares them and
// fits the coil models to both.
PairResult AnalysePair(std::array<PairInput, 2> inputs, const PairOptions& options = {});

}  // namespace coilfit::series

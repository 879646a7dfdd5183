// Writes the hand-made seeds of the regression corpus, one file per hostile
// input of docs/hostile-inputs.md:  coilfit_write_corpus_seeds DIR
// The files are committed; rerun this only when the input layout changes.
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "robustness/fuzz_call.h"

namespace {

using coilfit::robustness::Edit;
using coilfit::robustness::EditOp;
using coilfit::robustness::FuzzCall;
using coilfit::robustness::RecordKind;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
// Still above zero, unlike an underflowed value: it is the smallest positive double, far below the
// smallest normal one.
constexpr double Denormal = std::numeric_limits<double>::denorm_min();

// The typical call: 4000 samples at 200 MHz, 1000 V, 10 nF, a 100 uH coil
// discharging at sample 500 with 0.5 V of noise.
FuzzCall Typical() {
    // Only the noise is set here. The other typical values are the defaults of FuzzCall, so a
    // changed default there can change the bytes of every seed built on this one.
    FuzzCall c;
    c.record.noiseRms = 0.5;
    return c;
}

// Takes the call by value, so the change acts on a copy. The plain function pointer accepts only
// lambdas without captures; they can still use NaN and Inf, which are constants at namespace
// scope.
FuzzCall With(FuzzCall c, void (*change)(FuzzCall&)) {
    change(c);
    return c;
}

// Puts the given edits in place of the typical call's edit list and leaves its other fields as
// they are.
FuzzCall Edited(std::vector<Edit> edits) {
    FuzzCall c = Typical();
    c.record.edits = std::move(edits);
    return c;
}

// The name becomes the file name inside DIR, so it must be unique: a second seed of the same name
// would overwrite the first.
struct Seed {
    const char* name;
    FuzzCall call;
};

std::vector<Seed> Seeds() {
    // Sample counts come in neighbouring pairs, 100 with 101 and 8192 with 8193, so that both
    // sides of a limit are covered. The two short seeds also move the discharge to sample 10,
    // because the typical index 500 would lie past their end. Index 3999 is the last one of a
    // 4000-sample record.
    return {
        {"seed-typical", Typical()},
        {"seed-30nF-100MHz", With(Typical(), [](FuzzCall& c) {
             // A loop of 470 uH and 30 nF has a period about 3.8 times that of 100 uH and 10 nF,
             // since the period grows with the root of L times C. Half the sampling rate leaves
             // about 1.9 times as many samples per period.
             c.capacitanceCode = 30;
             c.rateCode = 4;
             c.record.L = 470e-6;
             c.record.R = 2.0;
         })},
        {"seed-rising-edge", With(Typical(), [](FuzzCall& c) { c.record.riseSamples = 40; })},
        {"seed-noise-only", With(Typical(), [](FuzzCall& c) { c.record.V0 = 0.0; c.record.noiseRms = 2.0; })},
        {"seed-flat", With(Typical(), [](FuzzCall& c) {
             // The next seed, seed-all-zero, sets the kind alone and so depends on the record's
             // default level.
             c.record.kind = RecordKind::Constant;
             c.record.level = 500.0;
         })},
        {"seed-all-zero", With(Typical(), [](FuzzCall& c) { c.record.kind = RecordKind::Constant; })},
        {"seed-raw-bytes", With(Typical(), [](FuzzCall& c) {
             // Five values against the 4000 samples of the typical call, whose sampleCount is left
             // alone. They mix signs and sizes; 1e-300 is tiny but still a normal double.
             c.record.kind = RecordKind::Raw;
             c.record.raw = {0.0, 900.0, -400.0, 1e-300, 7.5};
         })},
        {"seed-short-100", With(Typical(), [](FuzzCall& c) { c.sampleCount = 100; c.dischargeIndex = 10; })},
        {"seed-short-101", With(Typical(), [](FuzzCall& c) { c.sampleCount = 101; c.dischargeIndex = 10; })},
        {"seed-full-8192", With(Typical(), [](FuzzCall& c) { c.sampleCount = 8192; })},
        {"seed-above-8192", With(Typical(), [](FuzzCall& c) { c.sampleCount = 8193; })},
        {"seed-count-zero", With(Typical(), [](FuzzCall& c) { c.sampleCount = 0; })},
        {"seed-count-negative", With(Typical(), [](FuzzCall& c) { c.sampleCount = INT_MIN; })},
        {"seed-null-samples", With(Typical(), [](FuzzCall& c) { c.pointerFlags = coilfit::robustness::NullSamples; })},
        {"seed-null-outputs", With(Typical(), [](FuzzCall& c) { c.pointerFlags = 0xfe; })},
        {"seed-rate-unknown", With(Typical(), [](FuzzCall& c) { c.rateCode = 7; })},
        {"seed-capacitor-code-odd", With(Typical(), [](FuzzCall& c) { c.capacitanceCode = INT_MIN; })},
        {"seed-voltage-zero", With(Typical(), [](FuzzCall& c) { c.voltageFactor1 = 0.0; })},
        {"seed-voltage-negative", With(Typical(), [](FuzzCall& c) { c.voltageFactor2 = -1.0; })},
        {"seed-voltage-nan", With(Typical(), [](FuzzCall& c) { c.voltageFactor3 = NaN; })},
        {"seed-voltage-infinite", With(Typical(), [](FuzzCall& c) { c.voltageFactor1 = Inf; })},
        {"seed-voltage-huge", With(Typical(), [](FuzzCall& c) { c.voltageFactor1 = 1e300; })},
        {"seed-voltage-below-peak", With(Typical(), [](FuzzCall& c) { c.voltageFactor1 = 500.0; })},
        {"seed-discharge-index-min", With(Typical(), [](FuzzCall& c) { c.dischargeIndex = INT_MIN; })},
        {"seed-discharge-index-max", With(Typical(), [](FuzzCall& c) { c.dischargeIndex = INT_MAX; })},
        {"seed-discharge-index-last", With(Typical(), [](FuzzCall& c) { c.dischargeIndex = 3999; })},
        {"seed-discharge-index-zero", With(Typical(), [](FuzzCall& c) { c.dischargeIndex = 0; })},
        {"seed-nan-stretch", Edited({{EditOp::Set, 1200, 50, NaN}})},
        {"seed-nan-one", Edited({{EditOp::Set, 700, 1, NaN}})},
        {"seed-infinities", Edited({{EditOp::Set, 900, 3, Inf}, {EditOp::Set, 1500, 2, -Inf}})},
        {"seed-denormals", Edited({{EditOp::Scale, 0, 4000, Denormal}})},
        {"seed-huge", Edited({{EditOp::Scale, 0, 4000, 1e300}})},
        {"seed-clipped", Edited({{EditOp::ClipAbove, 0, 4000, 600.0}, {EditOp::ClipBelow, 0, 4000, -600.0}})},
        {"seed-flat-top", Edited({{EditOp::Set, 480, 300, 990.0}})},
        {"seed-offset", Edited({{EditOp::Add, 0, 4000, 300.0}})},
        {"seed-inverted", Edited({{EditOp::Scale, 0, 4000, -1.0}})},
        {"seed-truncated-at-peak", With(Typical(), [](FuzzCall& c) { c.sampleCount = 560; })},
        {"seed-heavily-damped", With(Typical(), [](FuzzCall& c) { c.record.R = 50.0; })},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    // Creates missing parent directories too and accepts an existing one. Without it the streams
    // below could not open their files in a new directory.
    std::filesystem::create_directories(dir);
    for (const Seed& seed : Seeds()) {
        const std::vector<std::uint8_t> bytes = coilfit::robustness::EncodeFuzzCall(seed.call);
        // Binary mode keeps the encoded bytes free of newline translation. Opening truncates, so a
        // rerun replaces a seed of the same name, while files of seeds no longer listed stay in
        // the directory.
        std::ofstream out(dir / seed.name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}

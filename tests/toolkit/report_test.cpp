// The report's line on why the exported result differs from a good circuit
// fit: it names what this record's circuit fit found beyond the ideal loop.
#include <gtest/gtest.h>

#include <string>

#include "toolkit/analysis.h"
#include "toolkit/report.h"

namespace coilfit::toolkit {
namespace {

// An exported result 1.65 % and 0.256 ohm off a good circuit fit of
// 100 uH and 0.5 ohm whose load and front end are `Cx` and `tau`, with sigmas.
AnalysedRecord Disagreeing(double Cx, double sigmaCx, double tau, double sigmaTau) {
    AnalysedRecord r;
    r.verdict.kind = VerdictKind::Imprecise;
    r.verdict.check = CheckId::Agreement;
    r.physicalVerdict.kind = VerdictKind::GoodFit;
    r.physical.L = 100e-6;
    r.physical.R = 0.5;
    r.physical.Cx = Cx;
    r.physical.sigmaCx = sigmaCx;
    r.physical.frontEndTimeConstant = tau;
    r.physical.sigmaFrontEnd = sigmaTau;
    r.exported.L = 101.65e-6;
    r.exported.R = 0.756;
    return r;
}

TEST(DisagreementText, NamesWhatTheCircuitFitFoundBeyondTheIdealLoop) {
    const std::string shift = "L +1.65 % and R +0.256 \u03a9 from the circuit fit's";
    const std::string beyond = ": the circuit fit models what the exported call's ideal loop leaves out, ";
    const std::string end = ", so its values are the coil's";
    const std::string load = "a load of 100 pF across the coil that slows the ringing";
    AnalysedRecord physical = Disagreeing(100.18e-12, 0.33e-12, 3.16e-9, 0.0092e-9);
    AnalysedRecord secondPole = physical;
    secondPole.physical.frontEndTimeConstant2 = 1e-9;
    // A front end held at a few picoseconds and a load within its noise: nothing to name.
    AnalysedRecord idealLoop = Disagreeing(0.2e-12, 0.3e-12, 2.9e-12, 0.0);
    AnalysedRecord setup = idealLoop;
    setup.setup.values.sourceResistance = 12.31;
    setup.setup.values.gain = 1.0021;
    AnalysedRecord all = physical;
    all.setup = setup.setup;
    AnalysedRecord agrees = physical;
    agrees.verdict = {};
    AnalysedRecord poorCircuitFit = physical;
    poorCircuitFit.physicalVerdict.kind = VerdictKind::PoorFit;
    const struct {
        const char* name;
        const AnalysedRecord& record;
        std::string text;
    } cases[] = {
        {"load and front end", physical, shift + beyond + load + " and a front end of 3.16 ns" + end},
        {"a second pole", secondPole, shift + beyond + load + " and a front end of 3.16 ns with a second pole" + end},
        {"the ideal loop itself", idealLoop,
         shift + ": the exported call fits the ideal series loop to the first swing, the circuit fit the whole record" +
             end},
        {"a set-up", setup, shift + beyond + "a source of 12.31 \u03a9 and a gain of 1.0021" + end},
        {"all of it", all,
         shift + beyond + load + ", a front end of 3.16 ns, a source of 12.31 \u03a9 and a gain of 1.0021" + end},
        {"agreeing", agrees, ""},
        {"the circuit fit not good", poorCircuitFit, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DisagreementText(c.record), c.text) << c.name;
}

}  // namespace
}  // namespace coilfit::toolkit

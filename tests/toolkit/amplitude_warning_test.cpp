// When the charge a pulse reached is flagged, when it is left unjudged and
// why: the circuit fit's readings of the gain (held, freed, freed with a
// loss) against the noise, one row per outcome.
#include "toolkit/verdict.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace coilfit::toolkit {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
    const char* name;
    double amplitude, sigma;
    double held, freed, lossDrop;  // reduced chi-squares of the held and freed fits; chi-square the loss removes
    const char* code;              // nullptr: no warning
    const char* reason;            // a part of the text
};

const Case Cases[] = {
    {"short charge the record shows", 0.97, 2e-4, 12.0, 1.0, 0.7, "amplitude-off-target", "3.00 % below"},
    {"charge above the declared one", 1.02, 2e-4, 3.0, 1.05, 0.0, "amplitude-off-target", "2.00 % above"},
    {"on target", 1.001, 2e-4, 1.0, 1.0, 0.0, nullptr, ""},
    {"within 3 sigma", 0.98, 0.01, 2.0, 1.0, 0.0, nullptr, ""},
    {"within 0.5 %", 0.996, 1e-5, 2.0, 1.0, 0.0, nullptr, ""},
    {"no reading without a calibrated gain", NaN, NaN, 2.0, NaN, NaN, nullptr, ""},
    {"short charge shown against a noise read high", 0.97, 2e-4, 1.07, 1.0, 0.0, "amplitude-off-target", "below"},
    {"declared charge fits about as well", 0.98, 1e-3, 1.02, 0.98, 0.0, "amplitude-not-judged",
     "98.00 % \u00b1 0.10 % of its declared charge, but the declared charge fits the record about as well "
     "(reduced chi-square 1.020 against 0.980)"},
    {"freed gain leaves a misfit", 0.98, 2e-4, 4.0, 1.5, 0.0, "amplitude-not-judged",
     "leaves a misfit beyond the noise (reduced chi-square 1.500): the model does not describe this coil"},
    {"a loss explains the record better", 0.982, 3e-4, 1.5, 1.03, 430.0, "amplitude-not-judged",
     "a loss the lumped coil lacks fits the record better still (chi-square lower by 430): the model does not "
     "describe this coil; its amplitude is not judged"},
};

TEST(AmplitudeWarning, FlagsOnlyAChargeTheRecordShows) {
    const int dof = 4000;
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        circuit::CircuitResult r;
        r.amplitude = c.amplitude;
        r.sigmaAmplitude = c.sigma;
        r.degreesOfFreedom = dof;
        r.samplesUsed = dof + 7;
        r.chiSquare = c.held * dof;
        r.amplitudeChiSquare = c.freed * dof;
        r.amplitudeLossChiSquare = r.amplitudeChiSquare - c.lossDrop;
        const std::optional<VerdictWarning> w = AmplitudeWarning(r);
        if (!c.code) {
            EXPECT_FALSE(w.has_value()) << w->text;
            continue;
        }
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->code, c.code);
        EXPECT_NE(w->text.find(c.reason), std::string::npos) << w->text;
    }
}

}  // namespace
}  // namespace coilfit::toolkit

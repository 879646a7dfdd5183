/*
 * Renders a finished pair analysis twice from the same PairResult: as an ordered JSON object and
 * as labelled lines on a stream. Nothing is fitted here; both entry points read the records, the
 * candidate joint fits and the one returned by Chosen(). Small helpers decide what a non-finite
 * number becomes, null in JSON and a dash in text. The JSON stays in SI units, while the text
 * scales to µH, nF and kHz.
 */
#include "series/pair_report.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace coilfit::series {
namespace {

using toolkit::OrderedJson;

// JSON has no NaN or infinity, so such a value is written as null and its key stays in the object.
OrderedJson Number(double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr); }

const char* ModelCode(const JointFit& fit) { return circuit::CoilModelOf(fit.model).code; }

OrderedJson RecordJson(const PairRecord& r) {
    const circuit::CircuitResult& single = r.single.physical;
    OrderedJson j;
    j["file"] = r.name;
    j["capacitor"] = Number(r.capacitor);
    j["ringingFrequency"] = Number(r.effective.ringingFrequency);
    j["L"] = Number(r.effective.L);
    j["sigmaL"] = Number(r.effective.sigmaL);
    j["R"] = Number(r.effective.R);
    j["sigmaR"] = Number(r.effective.sigmaR);
    j["single"] = {{"L", Number(single.L)},
                   {"sigmaL", Number(single.sigmaL)},
                   {"R", Number(single.R)},
                   {"sigmaR", Number(single.sigmaR)},
                   {"verdict", toolkit::VerdictCode(r.single.physicalVerdict.kind)}};
    return j;
}

// The first parameterCount entries of row.names and coil.values belong together by position; Cx
// stands apart from them in the fit and is added last. An unusable fit still lists its parameters,
// but its bic is null even if the field holds a number.
OrderedJson ModelJson(const JointFit& fit) {
    const circuit::CoilModelRow& row = circuit::CoilModelOf(fit.model);
    OrderedJson parameters = OrderedJson::object();
    for (int i = 0; i < row.parameterCount; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        parameters[row.names[k]] = Number(fit.coil.values[k]);
    }
    parameters["Cx"] = Number(fit.Cx);
    return {{"name", row.code}, {"bic", fit.usable ? Number(fit.bic) : OrderedJson(nullptr)}, {"parameters", parameters}};
}

// The format must take exactly one double, since it goes straight to snprintf; output beyond 63
// characters would be cut off.
std::string Text(const char* format, double value) {
    if (!std::isfinite(value)) return "\u2013";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// One scale serves value and sigma, so both print in the same unit: 1.234e-5 H with sigma 2e-8 H,
// scale 1e6 and "%.7g" gives 12.34 ± 0.02. A non-finite sigma turns only its own half into a dash.
std::string WithSigma(double value, double sigma, double scale, const char* format) {
    return Text(format, value * scale) + " \u00b1 " + Text("%.2g", sigma * scale);
}

}  // namespace

OrderedJson PairJson(const PairResult& r) {
    OrderedJson j;
    j["records"] = OrderedJson::array();
    for (const PairRecord& record : r.records) j["records"].push_back(RecordJson(record));
    j["dispersion"] = {{"zL", Number(r.dispersion.zL)}, {"zR", Number(r.dispersion.zR)},
                       {"detected", r.dispersion.detected}};
    j["model"] = ModelCode(r.Chosen());
    j["models"] = OrderedJson::array();
    for (const JointFit& fit : r.models) j["models"].push_back(ModelJson(fit));
    j["dc"] = {{"L", Number(r.dc.L)}, {"R", Number(r.dc.R)}, {"model", ModelCode(r.Chosen())}};
    // The standard set-up goes without saying.
    if (!toolkit::IsStandard(r.setup)) j["setup"] = toolkit::SetupJson(r.setup);
    return j;
}

void WritePairText(std::ostream& out, const PairResult& r) {
    const JointFit& chosen = r.Chosen();
    out << "pair        two records of one coil, fitted alone and together\n";
    if (!toolkit::IsStandard(r.setup)) out << "set-up      " << toolkit::SetupText(r.setup) << '\n';
    for (std::size_t k = 0; k < r.records.size(); ++k) {
        const PairRecord& p = r.records[k];
        const circuit::CircuitResult& single = p.single.physical;
        out << "record " << static_cast<char>('A' + k) << "    " << toolkit::Printable(p.name) << " ("
            << Text("%.3g", p.capacitor * 1e9) << " nF)\n";
        out << "  alone     L " << WithSigma(single.L, single.sigmaL, 1e6, "%.7g") << " \u00b5H   R "
            << WithSigma(single.R, single.sigmaR, 1.0, "%.5g") << " \u03a9   "
            << toolkit::VerdictCode(p.single.physicalVerdict.kind) << '\n';
        out << "  at " << Text("%.6g", p.effective.ringingFrequency * 1e-3) << " kHz   L "
            << WithSigma(p.effective.L, p.effective.sigmaL, 1e6, "%.7g") << " \u00b5H   R "
            << WithSigma(p.effective.R, p.effective.sigmaR, 1.0, "%.5g") << " \u03a9   (" << ModelCode(chosen)
            << " model, both records)\n";
    }
    out << "dispersion  zL " << Text("%+.2f", r.dispersion.zL) << ", zR " << Text("%+.2f", r.dispersion.zR) << ": "
        << (r.dispersion.detected ? "detected, L or R depends on frequency" : "none detected") << '\n';
    // The choice charges each parameter only choicePriceShare of ln N, whereas the listed BIC
    // charges the full ln N, so with a share below 1 the chosen model need not have the lowest BIC
    // shown.
    out << "model       " << ModelCode(chosen) << ", the least chi\u00b2 + " << Text("%.2g", r.choicePriceShare)
        << " k ln N; BIC (chi\u00b2 + k ln N):";
    for (const JointFit& fit : r.models) {
        // The loop variable is a reference, so its address identifies the last fit, which gets no
        // comma.
        out << ' ' << ModelCode(fit) << ' ' << (fit.usable ? Text("%.1f", fit.bic) : std::string("not fitted"))
            << (&fit == &r.models.back() ? "" : ",");
    }
    out << '\n';
    out << "dc          L " << Text("%.7g", r.dc.L * 1e6) << " \u00b5H   R " << Text("%.5g", r.dc.R)
        << " \u03a9   (the " << ModelCode(chosen) << " model's extrapolation)\n";
}

}  // namespace coilfit::series

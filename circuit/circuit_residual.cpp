#include "circuit/circuit_residual.h"

#include "circuit/circuit_model_counters.h"
#include "circuit/circuit_model_lanes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <Eigen/Cholesky>
#include <ceres/tiny_solver.h>

namespace coilfit::circuit {
namespace {

// Scales that bring the free parameters to order one: Cx in percent of Cs,
// the front end in samples, the offset in thousandths of the charge.
constexpr double LoadScaleFraction = 0.01;
// With a 100 V charge, one unit of the scaled offset is 0.1 V.
constexpr double OffsetScaleFraction = 1e-3;
constexpr double MinimumResistanceScale = 1e-3;  // ohm

// Solver tolerances on the scaled problem: the cost is in units of the
// residual scale squared, so a change of 1e-8 is far below any noise.
constexpr double FunctionTolerance = 1e-3;
constexpr double ParameterTolerance = 1e-10;
constexpr double GradientTolerance = 1e-12;
// A step that changes the cost by less than this share of it ends the solve
// as well: a record the model misses by far (a cost of 1e7) would otherwise
// crawl along a valley to the iteration limit. Below a cost of 1e3 the
// absolute tolerance decides first.
constexpr double RelativeCostTolerance = 1e-6;

// The first run of a bounded fit, and how close (in scaled units) to its
// floor a bounded parameter must be to be pinned there after it.
constexpr int FirstRunIterations = 20;
constexpr double PinDistance = 0.1;
// A pinned solution may cost this much more (half a chi-square unit) than
// the unpinned one and still be kept.
constexpr double PinCostAllowance = 0.5;
// A run that ends on a step too small to change the cost with its gradient
// (TinySolver's, of the columns scaled to about unit norm) still above this
// has stalled rather than converged: at a mirrored floor the cost's slope
// does not vanish, and the solver zigzags across it until a step is too
// small to count. A gradient of 0.3 promises a drop of the cost of about
// 0.05, fifty times the change that ends a solve. A stalled run keeps its
// pinned solution only where that costs no more.
constexpr double StalledGradient = 0.3;


// The model's sensitivity a fit parameter reads, -1 for the linear ones.
int ShapeOf(FitParameter parameter) {
    switch (parameter) {
        case FitParameter::LogInductance: return ShapeL;
        case FitParameter::LoopResistance: return ShapeR;
        case FitParameter::LoadCapacitance: return ShapeCx;
        case FitParameter::FrontEnd: return ShapeTau;
        case FitParameter::FrontEnd2: return ShapeTau2;
        case FitParameter::SourceResistance: return ShapeSourceResistance;
        case FitParameter::Delay: return ShapeDelay;
        case FitParameter::Offset:
        case FitParameter::Gain: break;
    }
    return -1;
}
}  // namespace

CircuitResidual::CircuitResidual(const CircuitSetting& setting, const FitSamples& data,
                                 const CircuitParameters& start, std::vector<FitParameter> free)
    : setting_(setting), data_(data), start_(start), free_(std::move(free)) {
    const std::size_t count = static_cast<std::size_t>(std::max(data_.last - data_.first + 1, 0));
    // The record in units of the scale, and 1 for the samples compared (0,
    // with the record's value 0, for those left out), in one pass.
    rows_.reserve(count);
    weight_.resize(count);
    target_.resize(count);
    model_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = static_cast<std::size_t>(data_.first) + i;
        const bool compared = !data_.excluded[k];
        if (compared) rows_.push_back(static_cast<int>(i));
        weight_[i] = compared ? 1.0 : 0.0;
        target_[i] = compared ? data_.samples[k] / data_.scale : 0.0;
    }
    residualCount_ = static_cast<int>(rows_.size());
    resistanceScale_ = std::max(setting_.sourceResistance + std::max(start_.R, 0.0), MinimumResistanceScale);
    sourceScale_ = std::max(setting_.sourceResistance, MinimumResistanceScale);
    offsetScale_ = OffsetScaleFraction * setting_.chargeVoltage;
    for (std::size_t j = 0; j < free_.size(); ++j) {
        const int index = static_cast<int>(j);
        if (free_[j] == FitParameter::Offset) {
            offsetIndex_ = index;
        } else if (free_[j] == FitParameter::Gain) {
            gainIndex_ = index;
        } else {
            nonlinear_.push_back(index);
        }
    }
}

CircuitParameters CircuitResidual::Parameters(const double* u) const {
    CircuitParameters p = start_;
    const double Cs = setting_.sourceCapacitance;
    for (std::size_t j = 0; j < free_.size(); ++j) {
        const double x = u[j];
        switch (free_[j]) {
            case FitParameter::LogInductance: p.L = start_.L * std::exp(x); break;
            case FitParameter::LoopResistance: p.R = x * resistanceScale_ - setting_.sourceResistance; break;
            // Mirrored at the floor, so the solver never meets a flat wall.
            case FitParameter::LoadCapacitance: p.Cx = Cs * (LoadFloorFraction + std::abs(x) * LoadScaleFraction); break;
            case FitParameter::FrontEnd:
                p.tau = std::min(MinimumFrontEnd + std::abs(x) * setting_.sampleInterval, MaximumFrontEnd);
                break;
            case FitParameter::FrontEnd2:
                p.tau2 = std::min(MinimumFrontEnd + std::abs(x) * setting_.sampleInterval, MaximumFrontEnd);
                break;
            case FitParameter::Offset: p.offset = x * offsetScale_; break;
            case FitParameter::Delay: p.delay = x; break;
            case FitParameter::Gain: p.gain = x; break;
            case FitParameter::SourceResistance: break;
        }
    }
    return p;
}

// R + R0 stays mapped with the setting's R0, so that a free R0 moves R0 alone.
CircuitSetting CircuitResidual::Setting(const double* u) const {
    CircuitSetting s = setting_;
    for (std::size_t j = 0; j < free_.size(); ++j) {
        if (free_[j] == FitParameter::SourceResistance) {
            s.sourceResistance = MinimumSourceResistance + std::abs(u[j]) * sourceScale_;
        }
    }
    return s;
}

double CircuitResidual::Slope(int j, const double* u) const {
    const double x = u[j];
    const double sign = x < 0.0 ? -1.0 : 1.0;
    switch (free_[static_cast<std::size_t>(j)]) {
        case FitParameter::LogInductance: return start_.L * std::exp(x);
        case FitParameter::LoopResistance: return resistanceScale_;
        case FitParameter::LoadCapacitance: return sign * setting_.sourceCapacitance * LoadScaleFraction;
        case FitParameter::FrontEnd:
        case FitParameter::FrontEnd2:
            return MinimumFrontEnd + std::abs(x) * setting_.sampleInterval < MaximumFrontEnd
                       ? sign * setting_.sampleInterval
                       : 0.0;
        case FitParameter::Offset: return offsetScale_;
        case FitParameter::Delay: return 1.0;
        case FitParameter::Gain: return 1.0;
        case FitParameter::SourceResistance: return sign * sourceScale_;
    }
    return 0.0;
}

Eigen::VectorXd CircuitResidual::StartVector() const {
    Eigen::VectorXd u(NumParameters());
    const double Cs = setting_.sourceCapacitance;
    for (std::size_t j = 0; j < free_.size(); ++j) {
        double x = 0.0;
        switch (free_[j]) {
            case FitParameter::LogInductance: x = 0.0; break;
            case FitParameter::LoopResistance: x = (start_.R + setting_.sourceResistance) / resistanceScale_; break;
            case FitParameter::LoadCapacitance:
                x = std::max(start_.Cx / Cs - LoadFloorFraction, 0.0) / LoadScaleFraction;
                break;
            case FitParameter::FrontEnd:
                x = (std::clamp(start_.tau, MinimumFrontEnd, MaximumFrontEnd) - MinimumFrontEnd) /
                    setting_.sampleInterval;
                break;
            case FitParameter::FrontEnd2:
                x = (std::clamp(start_.tau2, MinimumFrontEnd, MaximumFrontEnd) - MinimumFrontEnd) /
                    setting_.sampleInterval;
                break;
            case FitParameter::SourceResistance:
                x = std::max(setting_.sourceResistance - MinimumSourceResistance, 0.0) / sourceScale_;
                break;
            case FitParameter::Offset: x = start_.offset / offsetScale_; break;
            case FitParameter::Delay: x = start_.delay; break;
            case FitParameter::Gain: x = start_.gain; break;
        }
        u(static_cast<Eigen::Index>(j)) = x;
    }
    return u;
}

bool CircuitResidual::operator()(const double* u, double* residuals, double* jacobian) const {
    const CircuitParameters p = Parameters(u);
    const CircuitSetting setting = Setting(u);
    const double inverse = 1.0 / data_.scale;
    const double* record = data_.samples.data() + data_.first;
    const std::size_t n = rows_.size();
    projected_.valid = projected_.squaresValid = false;  // model_ is overwritten unscaled
    if (!jacobian) {
        SampleCircuit(setting, p, data_.first, data_.last, model_.data(), nullptr);
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t i = static_cast<std::size_t>(rows_[r]);
            residuals[r] = (model_[i] - record[i]) * inverse;
        }
        return true;
    }
    // The columns straight from the model's blocks, over the rows compared.
    const std::size_t m = free_.size();
    std::vector<int> shapes(m);
    std::vector<double> slopes(m);
    bool sourceResistance = false;
    for (std::size_t j = 0; j < m; ++j) {
        shapes[j] = ShapeOf(free_[j]);
        slopes[j] = Slope(static_cast<int>(j), u) * inverse;
        sourceResistance = sourceResistance || free_[j] == FitParameter::SourceResistance;
    }
    SampleOptions options;
    options.sourceResistance = sourceResistance;
    std::size_t next = 0;
    SampleCircuitInBlocks(
        setting, p, data_.first, data_.last,
        [&](int k, int rows, const double* y, const double* d) {
            const int k0 = k - data_.first;
            const std::size_t begin = next;
            for (; next < n && rows_[next] < k0 + rows; ++next) {
                residuals[next] = (y[rows_[next] - k0] - record[rows_[next]]) * inverse;
            }
            // Column by column over the block's rows compared; where none
            // of them is left out, straight down the block's.
            const bool contiguous = next > begin && static_cast<std::size_t>(rows_[next - 1] - rows_[begin]) == next - 1 - begin;
            for (std::size_t j = 0; j < m; ++j) {
                double* column = jacobian + n * j;
                const double slope = slopes[j];
                if (shapes[j] >= 0) {
                    const double* dy = d + SampleBlockRows * shapes[j];
                    if (contiguous) {
                        const double* from = dy + (rows_[begin] - k0);
                        double* to = column + begin;
                        for (std::size_t r = 0; r < next - begin; ++r) to[r] = from[r] * slope;
                    } else {
                        for (std::size_t r = begin; r < next; ++r) column[r] = dy[rows_[r] - k0] * slope;
                    }
                } else if (free_[j] == FitParameter::Offset) {
                    for (std::size_t r = begin; r < next; ++r) column[r] = slope;
                } else if (p.gain != 0.0) {
                    // The record less the offset is proportional to the gain.
                    for (std::size_t r = begin; r < next; ++r) {
                        column[r] = (y[rows_[r] - k0] - p.offset) / p.gain * slope;
                    }
                } else {
                    for (std::size_t r = begin; r < next; ++r) column[r] = 0.0 * slope;
                }
            }
        },
        options);
    return true;
}

namespace {


// What the sums over a block's rows read: its sensitivities (stride rows a
// column), the m columns wanted with their factors, and m, t and w from the
// block's first row on.
struct BlockRows {
    const double* d;
    int stride;
    const int* shapes;
    const double* factor;
    int columns;
    const double* model;
    const double* target;
    const double* weight;
    double b, c;
};

using lanes::LaneCount;
constexpr int MaxProjectedSums = ShapeParameterCount * (ShapeParameterCount + 1) / 2 + 3 * ShapeParameterCount;
constexpr int ProjectedSums(int m) { return m * (m + 1) / 2 + 3 * m; }

namespace portable {
using namespace lanes;
using namespace lanes::portable;
#include "circuit/circuit_residual_kernel.inc"
}  // namespace portable

// With AVX2 and FMA: one register a group, one rounding a multiply-add.
COILFIT_FUSED_BEGIN
namespace fused {
using namespace lanes;
using namespace lanes::fused;
#include "circuit/circuit_residual_kernel.inc"
}  // namespace fused
COILFIT_FUSED_END

bool Fused() { return lanes::HasFused(); }

// Bit for bit (a value that is not a number never matches).
bool Same(const CircuitSetting& a, const CircuitSetting& b) {
    return a.sampleInterval == b.sampleInterval && a.chargeVoltage == b.chargeVoltage &&
           a.sourceCapacitance == b.sourceCapacitance && a.sourceResistance == b.sourceResistance &&
           a.switchIndex == b.switchIndex;
}
bool Same(const CircuitParameters& a, const CircuitParameters& b) {
    return a.L == b.L && a.R == b.R && a.Cx == b.Cx && a.tau == b.tau && a.tau2 == b.tau2 && a.offset == b.offset &&
           a.delay == b.delay && a.gain == b.gain;
}

}  // namespace

double CircuitResidual::Project(double* u, ProjectedEquations* equations) const {
    const bool offsetFree = offsetIndex_ >= 0, gainFree = gainIndex_ >= 0;
    CircuitParameters p = Parameters(u);
    const double inverse = 1.0 / data_.scale;
    // The model without its offset (and, projected, its gain) in units of
    // the scale, m, against t, the record in them.
    const double heldB = offsetFree ? 0.0 : p.offset * inverse;
    p.offset = 0.0;
    if (gainFree) p.gain = 1.0;
    const CircuitSetting setting = Setting(u);
    const int count = static_cast<int>(model_.size());
    const bool fused = Fused();
    double* raw = projected_.raw;
    if (!(projected_.valid && Same(projected_.setting, setting) && Same(projected_.parameters, p))) {
        projected_.valid = projected_.squaresValid = false;
        SampleCircuit(setting, p, data_.first, data_.last, model_.data(), nullptr);
        for (double& v : model_) v *= inverse;
        // Four sums a sample.
        COILFIT_COUNT_CIRCUIT_WORK_ADD(valueMultiplyAdds, 4LL * count);
        if (fused) {
            fused::SumLinear(model_.data(), target_.data(), weight_.data(), count, raw);
        } else {
            portable::SumLinear(model_.data(), target_.data(), weight_.data(), count, raw);
        }
        projected_.setting = setting;
        projected_.parameters = p;
        projected_.valid = true;
    }
    LinearSums sums;
    // The best b and c of b + c m against t, from centred sums.
    const double n = static_cast<double>(rows_.size());
    sums.n = n;
    sums.meanM = offsetFree && n > 0.0 ? raw[0] / n : 0.0;
    sums.mm = raw[2] - raw[0] * sums.meanM;
    double b = heldB, c = 1.0;
    if (offsetFree && n > 0.0) {
        const double meanT = raw[1] / n;
        if (gainFree && sums.mm > 0.0) c = (raw[3] - raw[0] * meanT) / sums.mm;
        b = meanT - c * sums.meanM;
    } else if (gainFree && raw[2] > 0.0) {
        c = (raw[3] - heldB * raw[0]) / raw[2];
    }
    if (!(projected_.squaresValid && projected_.b == b && projected_.c == c)) {
        // The residual and its square, a sample.
        COILFIT_COUNT_CIRCUIT_WORK_ADD(valueMultiplyAdds, 3LL * count);
        projected_.squares = fused ? fused::SquaredResiduals(model_.data(), target_.data(), weight_.data(), count, b, c)
                                   : portable::SquaredResiduals(model_.data(), target_.data(), weight_.data(), count, b, c);
        projected_.b = b;
        projected_.c = c;
        projected_.squaresValid = true;
    }
    const double squares = projected_.squares;
    if (offsetFree) u[offsetIndex_] = b * data_.scale / offsetScale_;
    if (gainFree) u[gainIndex_] = c;
    if (!equations) return 0.5 * squares;
    equations->cost = 0.5 * squares;
    equations->offset = b * data_.scale;
    equations->gain = gainFree ? c : p.gain;
    AccumulateProjected(u, setting, p, b, c, sums, *equations);
    return 0.5 * squares;
}

// One pass of the model with its derivatives, reduced block by block: the
// columns D_a = c dm/du_a, their sums, their sums against m, D'D and D'r.
// The projection off the offset's column (ones) and the gain's (m) then
// follows from those sums.
void CircuitResidual::AccumulateProjected(const double* u, const CircuitSetting& setting, const CircuitParameters& p,
                                          double b, double c, const LinearSums& linear,
                                          ProjectedEquations& eq) const {
    const bool offsetFree = offsetIndex_ >= 0, gainFree = gainIndex_ >= 0;
    const int m = static_cast<int>(nonlinear_.size());
    const double inverse = 1.0 / data_.scale;
    double factor[ShapeParameterCount];
    int shapes[ShapeParameterCount];
    bool sourceResistance = false;
    for (int a = 0; a < m; ++a) {
        const int j = nonlinear_[static_cast<std::size_t>(a)];
        shapes[a] = ShapeOf(free_[static_cast<std::size_t>(j)]);
        factor[a] = c * Slope(j, u) * inverse;
        sourceResistance = sourceResistance || shapes[a] == ShapeSourceResistance;
    }
    const int entries = ProjectedSums(m);
    double partial[MaxProjectedSums][LaneCount] = {};
    // Rows before the switch instant have no sensitivities.
    const double switchAt = std::ceil(static_cast<double>(setting.switchIndex) + p.delay);
    const int startRow = switchAt > static_cast<double>(data_.first)
                             ? static_cast<int>(std::min(switchAt, static_cast<double>(data_.last + 1))) - data_.first
                             : 0;
    // The sums, the residual and the columns' scaling, a sample after the switch.
    COILFIT_COUNT_CIRCUIT_WORK_ADD(jacobianMultiplyAdds, static_cast<long long>(data_.last - data_.first + 1 - startRow) *
                                                             (entries + 3 + m));
    const bool fused = Fused();
    SampleOptions options;
    options.sourceResistance = sourceResistance;
    SampleCircuitInBlocks(
        setting, p, data_.first, data_.last,
        [&](int k, int rows, const double*, const double* d) {
            const int k0 = k - data_.first;
            const int begin = std::clamp(startRow - k0, 0, rows);
            const int groups = (rows - begin) / LaneCount;
            const BlockRows in{d + begin, SampleBlockRows, shapes, factor, m, model_.data() + k0 + begin,
                               target_.data() + k0 + begin, weight_.data() + k0 + begin, b, c};
            if (fused) {
                fused::AccumulateLanes(in, groups, partial);
            } else {
                portable::AccumulateLanes(in, groups, partial);
            }
            // The rows after the last whole group, into the first lane.
            for (int row = begin + LaneCount * groups; row < rows; ++row) {
                const std::size_t i = static_cast<std::size_t>(k0 + row);
                const double w = weight_[i], mi = model_[i];
                const double r = (b + c * mi - target_[i]) * w;
                double D[ShapeParameterCount];
                for (int a = 0; a < m; ++a) D[a] = d[row + SampleBlockRows * shapes[a]] * (w * factor[a]);
                int e = 0;
                for (int a = 0; a < m; ++a) {
                    for (int q = a; q < m; ++q) partial[e++][0] += D[a] * D[q];
                }
                for (int a = 0; a < m; ++a) {
                    partial[e++][0] += D[a];
                    partial[e++][0] += D[a] * mi;
                    partial[e++][0] += D[a] * r;
                }
            }
        },
        options);
    double total[MaxProjectedSums];
    for (int e = 0; e < entries; ++e) total[e] = (partial[e][0] + partial[e][1]) + (partial[e][2] + partial[e][3]);
    Eigen::MatrixXd DtD(m, m);
    Eigen::VectorXd sumD(m), sumDm(m), Dtr(m);
    int e = 0;
    for (int a = 0; a < m; ++a) {
        for (int q = a; q < m; ++q, ++e) DtD(a, q) = DtD(q, a) = total[e];
    }
    for (int a = 0; a < m; ++a) {
        sumD(a) = total[e++];
        sumDm(a) = total[e++];
        Dtr(a) = total[e++];
    }
    // Off the projection onto the linear columns: ones / n, and the centred m.
    const double n = linear.n;
    if (offsetFree && n > 0.0) DtD -= sumD * sumD.transpose() / n;
    if (gainFree && linear.mm > 0.0) {
        const Eigen::VectorXd Dm = sumDm - linear.meanM * sumD;
        DtD -= Dm * Dm.transpose() / linear.mm;
    }
    eq.JtJ = DtD;
    eq.Jtr = Dtr;
}

namespace {

// TinySolver's view of a projected problem: the nonlinear parameters only,
// with m + 1 residuals r~ and a Jacobian J~ whose normal equations and cost
// are those of the projected problem: J~ = D^(1/2) L' P from J'J = P' L D L' P,
// r~ = (D^(-1/2) L^-1 P J'r, the rest of |r|). The solver never sees the
// samples' Jacobian.
class ProjectedProblem {
public:
    using Scalar = double;
    enum { NUM_RESIDUALS = Eigen::Dynamic, NUM_PARAMETERS = Eigen::Dynamic };

    ProjectedProblem(const CircuitResidual& residual, const Eigen::VectorXd& u) : residual_(residual), u_(u) {}

    int NumParameters() const { return static_cast<int>(residual_.Nonlinear().size()); }
    int NumResiduals() const { return NumParameters() + 1; }

    Eigen::VectorXd NonlinearOf(const Eigen::VectorXd& u) const {
        Eigen::VectorXd v(NumParameters());
        for (int a = 0; a < NumParameters(); ++a) v(a) = u(residual_.Nonlinear()[static_cast<std::size_t>(a)]);
        return v;
    }

    // The whole scaled vector at v, the linear parameters at their best; its cost.
    double Full(const double* v, Eigen::VectorXd& u, ProjectedEquations* equations) const {
        for (int a = 0; a < NumParameters(); ++a) u(residual_.Nonlinear()[static_cast<std::size_t>(a)]) = v[a];
        return residual_.Project(u.data(), equations);
    }

    bool operator()(const double* v, double* residuals, double* jacobian) const {
        const int m = NumParameters();
        if (!jacobian) {
            const double cost = Full(v, u_, nullptr);
            for (int a = 0; a < m; ++a) residuals[a] = 0.0;
            residuals[m] = std::sqrt(2.0 * cost);
            return true;
        }
        ProjectedEquations eq;
        const double cost = Full(v, u_, &eq);
        const Eigen::LDLT<Eigen::MatrixXd> ldlt(eq.JtJ);
        const Eigen::MatrixXd P = ldlt.transpositionsP() * Eigen::MatrixXd::Identity(m, m);
        const Eigen::MatrixXd Lt = ldlt.matrixU();
        const Eigen::VectorXd Pg = P * eq.Jtr;
        const Eigen::VectorXd w = ldlt.matrixL().solve(Pg);
        Eigen::Map<Eigen::MatrixXd> J(jacobian, m + 1, m);
        J.setZero();
        double top = 0.0;
        for (int a = 0; a < m; ++a) {
            const double d = ldlt.vectorD()(a);
            if (d > 0.0) {
                const double root = std::sqrt(d);
                J.row(a) = root * (Lt.row(a) * P);
                residuals[a] = w(a) / root;
            } else {
                residuals[a] = 0.0;
            }
            top += residuals[a] * residuals[a];
        }
        residuals[m] = std::sqrt(std::max(2.0 * cost - top, 0.0));
        if (!std::isfinite(cost)) residuals[m] = cost;
        // TinySolver's cost tolerance is absolute; a step it took that
        // changed a large cost by a tiny share of it ends the solve too, as a
        // vanishing gradient.
        if (std::abs(cost - acceptedCost_) < RelativeCostTolerance * cost) {
            for (int a = 0; a < m; ++a) residuals[a] = 0.0;
            residuals[m] = std::sqrt(2.0 * cost);
        }
        acceptedCost_ = cost;
        return true;
    }

private:
    const CircuitResidual& residual_;
    mutable Eigen::VectorXd u_;
    mutable double acceptedCost_ = std::numeric_limits<double>::infinity();  // at the last Jacobian
};

}  // namespace

SolveSummary Solve(const CircuitResidual& residual, Eigen::VectorXd& u, int maxIterations) {
    const ProjectedProblem problem(residual, u);
    SolveSummary result;
    Eigen::VectorXd v = problem.NonlinearOf(u);
    if (v.size() == 0) {
        result.cost = residual.Project(u.data(), nullptr);
        return result;
    }
    ceres::TinySolver<ProjectedProblem> solver;
    solver.options.max_num_iterations = std::max(maxIterations, 1);
    solver.options.function_tolerance = FunctionTolerance;
    solver.options.parameter_tolerance = ParameterTolerance;
    solver.options.gradient_tolerance = GradientTolerance;
    const auto& summary = solver.Solve(problem, &v);
    result.iterations = summary.iterations;
    result.iterationLimitReached = summary.status == ceres::TinySolver<ProjectedProblem>::HIT_MAX_ITERATIONS;
    result.stalled = summary.status == ceres::TinySolver<ProjectedProblem>::COST_CHANGE_TOO_SMALL &&
                     summary.gradient_max_norm > StalledGradient;
    result.cost = problem.Full(v.data(), u, nullptr);
    return result;
}

}  // namespace coilfit::circuit

namespace coilfit::circuit {

BoundedFit SolveBounded(const CircuitSetting& setting, const FitSamples& data, const CircuitParameters& start,
                        std::vector<FitParameter> free, int maxIterations) {
    const int limit = std::max(maxIterations, 1);
    BoundedFit fit{CircuitResidual(setting, data, start, free), Eigen::VectorXd(), SolveSummary(), start, setting};
    fit.u = fit.residual.StartVector();
    fit.summary = Solve(fit.residual, fit.u, std::min(FirstRunIterations, limit));
    fit.parameters = fit.residual.Parameters(fit.u.data());
    fit.setting = fit.residual.Setting(fit.u.data());
    const bool going = fit.summary.iterationLimitReached;
    if (!(going || fit.summary.stalled) || fit.summary.iterations >= limit) return fit;

    CircuitParameters pinned = fit.parameters;
    std::vector<FitParameter> rest;
    for (std::size_t j = 0; j < free.size(); ++j) {
        const bool bounded = free[j] == FitParameter::LoadCapacitance || free[j] == FitParameter::FrontEnd ||
                             free[j] == FitParameter::FrontEnd2;
        if (bounded && std::abs(fit.u(static_cast<Eigen::Index>(j))) < PinDistance) {
            if (free[j] == FitParameter::LoadCapacitance) pinned.Cx = LoadFloorFraction * setting.sourceCapacitance;
            if (free[j] == FitParameter::FrontEnd) pinned.tau = MinimumFrontEnd;
            if (free[j] == FitParameter::FrontEnd2) pinned.tau2 = MinimumFrontEnd;
        } else {
            rest.push_back(free[j]);
        }
    }
    const int remaining = limit - fit.summary.iterations;
    if (rest.size() < free.size()) {
        const CircuitSetting pinnedSetting = fit.setting;
        BoundedFit other{CircuitResidual(pinnedSetting, data, pinned, rest), Eigen::VectorXd(), SolveSummary(), pinned,
                         pinnedSetting};
        other.u = other.residual.StartVector();
        other.summary = Solve(other.residual, other.u, remaining);
        other.parameters = other.residual.Parameters(other.u.data());
        other.setting = other.residual.Setting(other.u.data());
        other.summary.iterations += fit.summary.iterations;
        if (other.summary.cost <= fit.summary.cost + (going ? PinCostAllowance : 0.0)) return other;
    }
    if (!going) return fit;
    const int first = fit.summary.iterations;
    fit.summary = Solve(fit.residual, fit.u, remaining);
    fit.summary.iterations += first;
    fit.parameters = fit.residual.Parameters(fit.u.data());
    fit.setting = fit.residual.Setting(fit.u.data());
    return fit;
}

}  // namespace coilfit::circuit

// Internal header, not for hosts: constants and initial state of the
// average-acceleration recurrence shared by the simulation and the fit error.
#pragma once

namespace coilfit {

// Values at or below this count as vanishing (2^-52).
inline constexpr double VanishingThreshold = 2.220446049250313e-16;

// Scale of the degenerate model fill and of the fit-error penalty.
inline constexpr double DegenerateScale = 1e10;

// The run constants and the state at model time zero. Each caller builds its
// own step weights from these with its own literal arithmetic: the rounding
// of the two step forms differs, and results are compared to the bit.
struct DischargeRecurrence {
    double dt;  // sample interval, s
    double h;   // half the sample interval, s
    double T;   // loop damping time constant Cs*R + Cs*R0, s
    double D;   // coefficient of the new curvature in the implicit step, s^2
    double v;   // voltage at t = 0, V
    double s;   // slope at t = 0, V/s
    double a;   // curvature at t = 0, V/s^2
};

inline DischargeRecurrence MakeDischargeRecurrence(double sourceCapacitance, double sourceResistance, double V0,
                                                   double L, double R, double sampleRate) {
    const double Cs = sourceCapacitance;
    const double R0 = sourceResistance;
    DischargeRecurrence r{};
    r.dt = 1.0 / sampleRate;
    r.h = r.dt * 0.5;
    r.T = Cs * R + Cs * R0;
    // D = h*Cs*R0 + Cs*L + h*Cs*R + dt*dt/4, summed in this order.
    r.D = r.h * Cs * R0 + Cs * L + r.h * Cs * R + r.dt * r.dt * 0.25;
    // The loop current starts at zero, so the terminal voltage falls at
    // R0 times the initial rise of the current, V0/L; v'' follows from the
    // equation L*Cs*v'' + T*v' + v = 0.
    r.v = V0;
    r.s = (-R0 / L) * V0;
    r.a = -(r.T * r.s + V0) / (Cs * L);
    return r;
}

}  // namespace coilfit

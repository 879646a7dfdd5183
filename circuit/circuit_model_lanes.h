// Internal header, not for hosts: four doubles as one vector for the circuit
// fit's sample loops, in a portable form (SSE2 pairs) and one for processors
// with AVX2 and FMA, whose functions are compiled for them alone.
#pragma once

#include <cstring>

// The region of code compiled for AVX2 with FMA, and a loop unrolled fully.
#if defined(__clang__)
#define COILFIT_FUSED_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define COILFIT_FUSED_END _Pragma("clang attribute pop")
#define COILFIT_UNROLL _Pragma("unroll")
#else
#define COILFIT_FUSED_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define COILFIT_FUSED_END _Pragma("GCC pop_options")
#define COILFIT_UNROLL _Pragma("GCC unroll 8")
#endif

namespace coilfit::circuit::lanes {

inline constexpr int LaneCount = 4;
using Lanes = double __attribute__((vector_size(LaneCount * sizeof(double))));

// Taken by reference: a vector of four doubles passed by value would change
// the calling convention without AVX.
[[gnu::always_inline]] inline void Load(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }
[[gnu::always_inline]] inline void Store(double* p, const Lanes& v) { std::memcpy(p, &v, sizeof v); }
// v = (a, a, a, a): a broadcast (0 + a would cost an addition, which the
// compiler may not drop, since it turns -0 into +0).
[[gnu::always_inline]] inline void Splat(Lanes& v, double a) { v = Lanes{a, a, a, a}; }

namespace portable {
// c += a b, rounded twice
[[gnu::always_inline]] inline void Madd(Lanes& c, double a, const Lanes& b) { c = a * b + c; }
[[gnu::always_inline]] inline void Madd(Lanes& c, const Lanes& a, const Lanes& b) { c = a * b + c; }
}  // namespace portable

COILFIT_FUSED_BEGIN
namespace fused {
// c += a b, rounded once
[[gnu::always_inline]] inline void Madd(Lanes& c, const Lanes& a, const Lanes& b) {
    c = __builtin_ia32_vfmaddpd256(a, b, c);
}
[[gnu::always_inline]] inline void Madd(Lanes& c, double a, const Lanes& b) {
    Lanes s;
    Splat(s, a);
    Madd(c, s, b);
}
}  // namespace fused
COILFIT_FUSED_END

// Whether this processor runs the fused kernels.
inline bool HasFused() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

}  // namespace coilfit::circuit::lanes

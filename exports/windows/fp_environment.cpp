#include "exports/windows/fp_environment.h"

namespace coilfit {
namespace {

// x87 control word: all six exceptions masked (bits 0-5), 64-bit precision
// (bits 8-9 = 11), round to nearest (bits 10-11 = 00); the value of FNINIT.
constexpr std::uint16_t AnalysisX87Control = 0x037F;

// MXCSR: all six exceptions masked (bits 7-12), round to nearest
// (bits 13-14 = 00), flush-to-zero (bit 15) and denormals-are-zero (bit 6)
// off, no exception flags; the value at process start.
constexpr std::uint32_t AnalysisMxcsr = 0x1F80;

}  // namespace

HostFpState EnterAnalysisFpState() {
    HostFpState host{};
    const std::uint16_t control = AnalysisX87Control;
    const std::uint32_t mxcsr = AnalysisMxcsr;
    // FNSAVE stores the whole x87 state and then initialises the unit as
    // FNINIT does: empty register stack, clean flags, every exception masked,
    // so nothing the host left pending can fire in here.
    asm volatile("fnsave %0" : "=m"(host.x87State) : : "memory");
    asm volatile("stmxcsr %0" : "=m"(host.mxcsr) : : "memory");
    asm volatile("fldcw %0" : : "m"(control) : "memory");
    asm volatile("ldmxcsr %0" : : "m"(mxcsr) : "memory");
    return host;
}

void RestoreHostFpState(const HostFpState& host) {
    asm volatile("frstor %0" : : "m"(host.x87State) : "memory");
    asm volatile("ldmxcsr %0" : : "m"(host.mxcsr) : "memory");
}

}  // namespace coilfit

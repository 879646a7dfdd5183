// Internal header, not for hosts: the floating-point state around an export.
#pragma once

#include <cstdint>

namespace coilfit {

// What a host's floating-point state is made of on 32-bit x86: the x87
// environment (control, status and tag words and the last-instruction
// pointers, 28 bytes in 32-bit mode) and the SSE control/status register.
struct HostFpState {
    std::uint32_t x87Environment[7];
    std::uint32_t mxcsr;
};

// Saves the host's state and sets the one the analysis is written for:
// round to nearest, every exception masked, no flush-to-zero and no
// denormals-are-zero, and the x87 unit at its full 64-bit significand
// (the runtime's x87-based pow loses bits at 53).
HostFpState EnterAnalysisFpState();

// Puts the host's state back exactly, exception flags included, so the
// flags raised by the analysis do not leak out.
void RestoreHostFpState(const HostFpState& host);

}  // namespace coilfit

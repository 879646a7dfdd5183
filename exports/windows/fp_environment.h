// Internal header, not for hosts: the floating-point state around an export.
#pragma once

#include <cstdint>

// Every entry point of a DLL carries this: hosts built with other compilers
// call with only 4-byte stack alignment, and the stack is realigned before
// any SSE2 code runs.
#define COILFIT_ENTRY __attribute__((force_align_arg_pointer))

namespace coilfit {

// What a host's floating-point state is made of on 32-bit x86: the whole x87
// state as FNSAVE writes it in 32-bit mode (control, status and tag words,
// the last-instruction pointers and the eight data registers, 108 bytes),
// which also holds whatever MMX code left in the registers, and the SSE
// control/status register.
struct HostFpState {
    alignas(16) std::uint8_t x87State[108];
    std::uint32_t mxcsr;
};

// Saves the host's state and sets the one the analysis is written for: an
// empty x87 register stack (a host may leave it full, for instance after MMX
// code without EMMS), round to nearest, every exception masked, no
// flush-to-zero and no denormals-are-zero, and the x87 unit at its full
// 64-bit significand (the runtime's x87-based pow loses bits at 53).
HostFpState EnterAnalysisFpState();

// Puts the host's state back exactly, registers and exception flags
// included, so nothing the analysis did shows to the host.
void RestoreHostFpState(const HostFpState& host);

}  // namespace coilfit

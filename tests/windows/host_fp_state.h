// Internal header, not for hosts: the host floating-point states the DLL
// tests call from, and reading and setting them.
#pragma once

#include <cstdint>

namespace coilfit::testing {

struct FpState {
    std::uint16_t x87Control;
    std::uint32_t mxcsr;
};

inline FpState ReadFpState() {
    FpState s{};
    asm volatile("fnstcw %0" : "=m"(s.x87Control));
    asm volatile("stmxcsr %0" : "=m"(s.mxcsr));
    return s;
}

inline void WriteFpState(const FpState& s) {
    asm volatile("fnclex\n\tfldcw %0" : : "m"(s.x87Control) : "memory");
    asm volatile("ldmxcsr %0" : : "m"(s.mxcsr) : "memory");
}

inline std::uint16_t ReadX87Status() {
    std::uint16_t status = 0;
    asm volatile("fnstsw %0" : "=m"(status));
    return status;
}

// x87 control: exception masks in bits 0-5, precision in 8-9 (00 24-bit,
// 10 53-bit, 11 64-bit), rounding in 10-11 (00 nearest, 01 down, 10 up,
// 11 toward zero). MXCSR: denormals-are-zero bit 6, masks in bits 7-12,
// rounding in 13-14 (same codes), flush-to-zero bit 15.
struct HostMode {
    const char* name;
    FpState state;
};
inline constexpr HostMode HostModes[] = {
    {"53-bit precision", {0x027F, 0x1F80}},
    {"53-bit, upward, flush-to-zero", {0x0A7F, 0xDF80}},
    {"24-bit, toward zero, flush-to-zero, denormals-are-zero", {0x0C7F, 0xFFC0}},
    {"53-bit, downward, invalid, zero-divide, overflow and underflow unmasked", {0x0662, 0x3100}},
};

}  // namespace coilfit::testing

// Internal header, not for hosts: calling a DLL's stdcall function from a
// stack aligned to only 4 bytes, as hosts built with other compilers may.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

// Calls `function` with the stdcall argument block `arguments` from a stack
// pointer `offset` bytes below a 16-byte boundary; returns what the function
// left in eax.
extern "C" std::uint32_t CallWithStackOffset(const void* function, const void* arguments,
                                             std::uint32_t argumentBytes, std::uint32_t offset);

namespace coilfit::testing {

// Arguments laid out as a stdcall caller pushes them: the first lowest.
struct StackArguments {
    std::array<unsigned char, 128> bytes{};
    std::uint32_t size = 0;
    template <typename T>
    void Push(T value) {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8);
        std::memcpy(bytes.data() + size, &value, sizeof value);
        size += sizeof value;
    }
};

}  // namespace coilfit::testing

// Internal header, not for hosts: the text of a file version.
#pragma once

#include <cstdint>
#include <cstdio>

namespace coilfit {

// "65535.65535.65535.65535" is 23 characters; the buffer leaves room.
constexpr int VersionTextCapacity = 32;

// The four 16-bit parts of a fixed file version as "a.b.c.d": high and low
// word of the most significant double word, then of the least significant
// one. Returns the length of the text, or -1 if it could not be formatted.
inline int FormatVersionText(std::uint32_t versionMs, std::uint32_t versionLs, char (&text)[VersionTextCapacity]) {
    const int length = std::snprintf(text, VersionTextCapacity, "%d.%d.%d.%d", static_cast<int>(versionMs >> 16),
                                     static_cast<int>(versionMs & 0xFFFF), static_cast<int>(versionLs >> 16),
                                     static_cast<int>(versionLs & 0xFFFF));
    return length > 0 && length < VersionTextCapacity ? length : -1;
}

}  // namespace coilfit

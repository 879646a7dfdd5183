// Internal header, not for hosts: text into the fixed buffers of the C
// interface's result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace coilfit::circuit_exports {

// UTF-8 text into `to`, cut before a character that does not fit whole, the
// rest of the buffer cleared: always terminated and always whole characters.
template <std::size_t N>
void CopyText(char (&to)[N], std::string_view text) {
    static_assert(N > 0);
    std::size_t n = std::min(text.size(), N - 1);
    // A cut inside a character backs off to the start of that character.
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(to, text.data(), n);
    std::memset(to + n, 0, N - n);
}

}  // namespace coilfit::circuit_exports

/*
 * Checks that FormatVersionText writes two 32-bit values as four decimal numbers with dots and
 * returns the length without the terminator.
 */
#include "exports/windows/version_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FormatVersionText, PrintsTheFourWordsMostSignificantFirst) {
    // The high half of each value comes first: 0x000A0014 gives 10 and 20, 0x012C0FA0 gives 300
    // and 4000.
    const struct {
        std::uint32_t ms, ls;
        const char* text;
    } cases[] = {
        {0x00010002, 0x00000000, "1.2.0.0"},
        {0x000A0014, 0x012C0FA0, "10.20.300.4000"},
        {0xFFFFFFFF, 0xFFFFFFFF, "65535.65535.65535.65535"},  // the longest text, 23 characters
        {0x00000000, 0x00000000, "0.0.0.0"},
    };
    for (const auto& c : cases) {
        char text[coilfit::VersionTextCapacity];
        const int length = coilfit::FormatVersionText(c.ms, c.ls, text);
        EXPECT_EQ(std::string(text), c.text);
        EXPECT_EQ(length, static_cast<int>(std::string(c.text).size())) << c.text;
    }
}

}  // namespace

/*
 * Checks the two small exports: Test must wrap around at both ends of the int range, and
 * GetVersionString must hand each caller a string of its own to release.
 */
#include "coilfit.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <objbase.h>
#endif

namespace {

// The Windows DLL hands out the string from the COM task allocator.
void ReleaseVersionString(char* text) {
#ifdef _WIN32
    CoTaskMemFree(text);
#else
    std::free(text);
#endif
}

TEST(Exports, TestAddsWithWrapAround) {
    struct Case {
        int a, b, sum;
    };
    for (const Case& c : {Case{2, 3, 5}, Case{INT_MAX, 1, INT_MIN}, Case{INT_MIN, -1, INT_MAX}, Case{-7, 7, 0}})
        EXPECT_EQ(::Test(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

TEST(Exports, GetVersionStringReturnsANewCopyOfTheVersion) {
    char* first = GetVersionString();
    char* second = GetVersionString();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both strings are still held here, so equal pointers would mean one shared buffer, which the
    // two releases below would free twice.
    EXPECT_NE(first, second);
    EXPECT_EQ(std::string(first), "1.2.0.0");
    ReleaseVersionString(first);
    ReleaseVersionString(second);
}

}  // namespace

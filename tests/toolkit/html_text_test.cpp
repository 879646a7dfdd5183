// The reports' text helpers on values whose page text is known by hand.
#include "toolkit/html_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace coilfit::toolkit {
namespace {

TEST(HtmlText, NamesAreTextAndNumbersShowWhatTheyAre) {
    EXPECT_EQ(EscapeHtml("<b>R&D</b> \"a\" 'b'"), "&lt;b&gt;R&amp;D&lt;/b&gt; &quot;a&quot; &#39;b&#39;");
    EXPECT_EQ(EscapeHtml("tab\there"), "tab\there");
    // A name is isolated, and a control character in it shown rather than passed on.
    EXPECT_EQ(IsolatedName("lot\x01<2>\x7f"), "<bdi>lot\ufffd&lt;2&gt;\ufffd</bdi>");
    EXPECT_EQ(IsolatedName("\u05d0\u05d1 coil"), "<bdi>\u05d0\u05d1 coil</bdi>");
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        int digits;
        const char* text;
    } numbers[] = {{99.99812, 6, "99.9981"}, {0.000123456, 3, "0.000123"}, {1.5e-12, 5, "1.5e-12"},
                   {nan, 6, "\u2013"},       {inf, 6, "\u2013"},           {-inf, 6, "\u2013"}};
    for (const auto& n : numbers) EXPECT_EQ(ReportNumber(n.value, n.digits), n.text) << n.value;
    EXPECT_EQ(SvgCoordinate(12.345), "12.3");
    EXPECT_EQ(SvgCoordinate(-0.04), "-0.0");
    EXPECT_EQ(SvgCoordinate(nan), "0.0");
}

}  // namespace
}  // namespace coilfit::toolkit

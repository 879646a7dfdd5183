/*
 * Turns strings and doubles into text for HTML and SVG. EscapeHtml and IsolatedName share
 * AppendEscaped and differ in its flag for control characters, and the two number functions never
 * print "nan" or "inf".
 */
#include "toolkit/html_text.h"

#include <cmath>
#include <cstdio>

namespace coilfit::toolkit {
namespace {

// Control characters would otherwise reach the page unseen.
constexpr const char* ReplacementCharacter = "\ufffd";

void AppendEscaped(std::string& out, std::string_view text, bool replaceControls) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up, such as the 0xC3 0xA9
                // of a UTF-8 "é", would be negative and count as control characters.
                if (replaceControls && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)) {
                    out += ReplacementCharacter;
                } else {
                    out += c;
                }
        }
    }
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text, false);
    return out;
}

std::string IsolatedName(std::string_view text) {
    std::string out = "<bdi>";
    AppendEscaped(out, text, true);
    return out + "</bdi>";
}

std::string ReportNumber(double value, int digits) {
    if (!std::isfinite(value)) return "\u2013";
    char text[48];
    // With digits 3, 0.00012345 gives "0.000123"; %g drops trailing zeros.
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

std::string SvgCoordinate(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::isfinite(value) ? value : 0.0);
    return text;
}

}  // namespace coilfit::toolkit

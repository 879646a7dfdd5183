// The coilfit toolkit: text for the HTML reports (the lot report, the
// history report), one set of helpers for both. Standard library only, so
// the lot workflow, which depends on nothing else, can use it.
#pragma once

#include <string>
#include <string_view>

namespace coilfit::toolkit {

// Text for a page: the markup characters & < > " ' escaped.
std::string EscapeHtml(std::string_view text);

// A name from outside (a file, a lot, a station) for a page: escaped, its
// control characters shown as U+FFFD, and isolated in <bdi>, so that a
// right-to-left name cannot reorder the text beside it.
std::string IsolatedName(std::string_view text);

// A value for people in `digits` significant digits; an en dash where it is
// not finite.
std::string ReportNumber(double value, int digits);

// A coordinate in an SVG: one decimal is finer than a pixel; 0 where the
// value is not finite.
std::string SvgCoordinate(double value);

}  // namespace coilfit::toolkit

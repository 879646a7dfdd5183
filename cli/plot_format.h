// The coilfit tool: the picture formats a plot can be written in, told by
// the file name; shared by the tool and the plotting module.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "toolkit/conditions.h"

namespace coilfit::cli {

enum class PlotFormat { Svg, Png };

// The format `path` names by its extension, in any case. Throws
// toolkit::InputError for any other name.
inline PlotFormat PlotFormatOf(const std::string& path) {
    const auto endsWith = [&](std::string_view suffix) {
        if (path.size() < suffix.size()) return false;
        return std::equal(suffix.rbegin(), suffix.rend(), path.rbegin(),
                          [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
    };
    if (endsWith(".svg")) return PlotFormat::Svg;
    if (endsWith(".png")) return PlotFormat::Png;
    throw toolkit::InputError("--plot '" + path + "': give a file name ending in .svg or .png");
}

}  // namespace coilfit::cli

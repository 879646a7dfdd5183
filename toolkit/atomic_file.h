// The coilfit toolkit: output files that appear whole or not at all.
#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace coilfit::toolkit {

// Writes through `write` into a temporary file beside `path`, then renames it
// onto `path`, so a reader never sees half a file and a failed run leaves the
// old one. Throws InputError when the file cannot be written.
void WriteFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& write);

}  // namespace coilfit::toolkit

// The coilfit toolkit: result files that are written whole or not at all.
#pragma once

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace coilfit::toolkit {

// A result that could not be written: the message names the file and the
// reason ("results.csv: cannot write: No space left on device"). Whatever
// the file held before is still there.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes `path` from `write` through a temporary file in the same directory
// that replaces `path` by a rename only once it is complete and on the disk:
// a full disk, a write error or a killed process leaves the previous file
// intact. A link is followed, so the file it names is replaced; a file that
// exists keeps its permissions. A device or pipe, or a path under /dev or
// /proc (/dev/stdout), cannot be replaced and is written in place. Throws
// OutputError; an exception from `write` removes the temporary file and
// passes on.
void WriteFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& write);

// The same for text already made.
void WriteFileAtomically(const std::string& path, std::string_view contents);

// The same for a library that writes to a file name itself (a plot library):
// `write` gets the temporary file's name, which ends as `path` does.
void WriteFileAtomicallyByName(const std::string& path, const std::function<void(const std::string&)>& write);

// Throws OutputError unless `path` could be written: its directory exists
// and is writable, and the path names no directory. For checking an output
// before any analysis is run.
void CheckOutputPath(const std::string& path);

// Whether `a` and `b` name the same existing file, also through links.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace coilfit::toolkit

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
// intact. What `path` is decides how: a regular file or a new name is
// replaced atomically; a link is followed, so the file it names is replaced
// or created (a link whose target's directory is missing is refused and
// left as it is); a device, pipe or socket, or a descriptor of the process
// (/dev/stdout), cannot be replaced and is written in place. The temporary
// file has no name where the file system allows it, so that a killed run
// leaves nothing (but, when a file is replaced, in the instant between
// naming it and the rename); otherwise it is named .coilfit-*.tmp. Throws
// OutputError; an exception from `write` removes the temporary file and
// passes on.
void WriteFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& write);

// The same for bytes already made.
void WriteFileAtomically(const std::string& path, std::string_view contents);

// Throws OutputError unless `path` could be written: its directory (through
// a link, its target's) exists and is writable, its name fits the file
// system, and it names no directory. For checking an output before any
// analysis is run, once per output: it also removes the .coilfit-*.tmp files
// in that directory that a killed run left (of this user, older than this
// process, held by no process).
void CheckOutputPath(const std::string& path);

// Whether `a` and `b` name the same existing file, also through links.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace coilfit::toolkit

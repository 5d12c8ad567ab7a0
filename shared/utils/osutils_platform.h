// What the portable half of the OS utilities (osutils.cpp) needs from the
// platform half (osutils_posix.cpp). Not for use outside these two files.
#pragma once

#include <string>

namespace qv {
namespace platform {

// Separator of the entries of the PATH variable.
constexpr char kSearchPathSeparator = ':';

// Full path of the running executable; "" when it cannot be read.
std::string ReadExecutablePath();

// Whether a program found beside this one may be started: `directory` and
// the file at `file` (links followed) are owned by root or by the user
// running this program, and neither is writable by its group or by others.
// False with `why` saying what failed.
bool MayStartFromOwnDirectory(const std::string& directory, const std::string& file, std::string& why);

// Forgets the platform half's cached values.
void ResetCaches();

}  // namespace platform
}  // namespace qv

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

// Forgets the platform half's cached values.
void ResetCaches();

}  // namespace platform
}  // namespace qv

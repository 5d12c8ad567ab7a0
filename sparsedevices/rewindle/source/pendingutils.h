// Temporary local copies of descriptor-based file primitives that are on
// their way into shared/utils (osutils.h); removed when those land.
#pragma once

#include <ostream>
#include <string>

namespace qv {

int OpenBeneath(int dirFd, const std::string& relative, int flags, std::string& error);
int OpenRegularFileBeneath(int dirFd, const std::string& relative, std::string& error);
bool RemoveContentsAt(int dirFd, const std::string& displayPath, std::ostream& report);

}  // namespace qv

// The file-system side of unpacking an archive: its own extraction folder,
// and whether a path stays inside it once links are resolved.
//
// Threads: any; these keep no state.
#pragma once

#include <string>

namespace qv {

// The entry exists and is a regular file (links followed).
bool IsRegularFileAt(const std::string& path);
// The entry exists in any form (links not followed).
bool EntryExists(const std::string& path);
// Creates `path` (mode 0700), failing when anything is there already;
// on failure `error` holds the system's reason.
bool CreatePrivateFolder(const std::string& path, std::string& error);
// `path` (made absolute lexically first) lies inside `folder` once links
// are resolved: the real path of `path`, or of its nearest existing parent
// for a path that does not exist, equals the real path of `folder` or lies
// below it.
bool IsInsideFolder(const std::string& path, const std::string& folder);

}  // namespace qv

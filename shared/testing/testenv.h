// Test environment shared by every test executable.
//
// Before any test runs, main() (testmain.cpp) creates a fresh temporary
// directory for the process and points HOME at "<root>/home" (USERPROFILE is
// unset, VEK_TEST_DIR is "<root>/testlog", TMPDIR is "<root>/tmp", TZ is UTC,
// the locale is "C"). Children inherit all of it, so what they make in their
// temporary folder lands inside the root as well.
//
// Only the process that created the root removes it, whether it ends by
// returning from main, by exit() from anywhere, or by SIGINT, SIGTERM or
// SIGHUP (removed, then the signal's default action). A forked child that
// exits leaves its parent's root alone. Nothing survives a crash or SIGKILL
// but what the root of a parent test process holds goes with that parent.
// QV_KEEP_TEST_ROOT keeps the root for inspection.
// Nothing a test does can reach the real per-user directory.
#pragma once

#include <string>

namespace qv {
namespace testing {

// The process's private temporary root, without a trailing '/'.
const std::string& TestRoot();

// A new, empty directory under TestRoot() whose name starts with `prefix`.
std::string MakeTempDir(const std::string& prefix = "dir");

// Removes `path` and, when it is a folder, everything in it, by descriptor
// (links are removed, never followed); true when it is gone.
bool RemoveTree(const std::string& path);

// Writes `content` to `path` (created or truncated); returns false on failure.
bool WriteTextFile(const std::string& path, const std::string& content);

// The whole content of `path`, or "" when it cannot be read.
std::string ReadTextFile(const std::string& path);

// Puts the calling thread into a mount namespace of its own (its mounts
// reach no other thread or process and go when it ends) and mounts an
// empty tmpfs at the folder `at`. False with `why` where the system does
// not permit it (no privilege, namespaces disabled): the test then skips
// with that reason. The test unmounts it again (UnmountPrivate) before its
// temporary root is removed.
bool MountPrivateTmpfs(const std::string& at, std::string& why);
void UnmountPrivate(const std::string& at);

// Sets up the environment described above. Called once by the test main;
// exposed for tests that re-run it in a forked child.
void SetUpTestEnvironment();

}  // namespace testing
}  // namespace qv

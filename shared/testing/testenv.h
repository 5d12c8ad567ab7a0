// Test environment shared by every test executable.
//
// Before any test runs, main() (testmain.cpp) creates a fresh temporary
// directory for the process and points HOME at "<root>/home" (USERPROFILE is
// unset, VEK_TEST_DIR is "<root>/testlog", TZ is UTC, the locale is "C"). The
// directory is removed when the process that created it exits normally.
// Nothing a test does can reach the real per-user directory.
#pragma once

#include <string>

namespace qv {
namespace testing {

// The process's private temporary root, without a trailing '/'.
const std::string& TestRoot();

// A new, empty directory under TestRoot() whose name starts with `prefix`.
std::string MakeTempDir(const std::string& prefix = "dir");

// Writes `content` to `path` (created or truncated); returns false on failure.
bool WriteTextFile(const std::string& path, const std::string& content);

// The whole content of `path`, or "" when it cannot be read.
std::string ReadTextFile(const std::string& path);

// Sets up the environment described above. Called once by the test main;
// exposed for tests that re-run it in a forked child.
void SetUpTestEnvironment();

}  // namespace testing
}  // namespace qv

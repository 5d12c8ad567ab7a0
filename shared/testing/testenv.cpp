#include "testenv.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {
namespace testing {
namespace {

std::string g_root;
pid_t g_owner = 0;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void RemoveRoot() {
  if (!g_root.empty() && ::getpid() == g_owner && !std::getenv("QV_KEEP_TEST_ROOT")) {
    ::nftw(g_root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

// A new directory named `path` + six unique characters; aborts when none
// can be made, since no test could run without it.
std::string MakeUniqueDirectory(const std::string& path) {
  std::string pattern = path + "XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

}  // namespace

const std::string& TestRoot() { return g_root; }

std::string MakeTempDir(const std::string& prefix) { return MakeUniqueDirectory(g_root + "/" + prefix); }

bool WriteTextFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void SetUpTestEnvironment() {
  const char* tmp = std::getenv("TMPDIR");
  g_root = MakeUniqueDirectory(std::string(tmp && *tmp ? tmp : "/tmp") + "/qvtest-");
  g_owner = ::getpid();
  std::string home = g_root + "/home";
  std::string testlog = g_root + "/testlog";
  ::mkdir(home.c_str(), 0700);
  ::mkdir(testlog.c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");
  ::setenv("VEK_TEST_DIR", testlog.c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ::setenv("LC_ALL", "C", 1);
  std::setlocale(LC_ALL, "C");
  std::atexit(RemoveRoot);
}

}  // namespace testing
}  // namespace qv

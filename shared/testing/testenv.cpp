#include "testenv.h"

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv {
namespace testing {
namespace {

// The root as the removal needs it: the folder that holds it and its own
// name. Written once, before the exit hook and the signal handlers are
// installed, and only read afterwards (a signal handler may read them).
char g_rootParent[PATH_MAX];
char g_rootName[NAME_MAX + 1];
std::string g_root;
volatile pid_t g_owner = 0;
volatile bool g_keepRoot = false;

constexpr int kMaxDepth = 48;
constexpr int kRemovalSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct DirectoryEntry64 {
  ino64_t inode;
  off64_t offset;
  unsigned short length;
  unsigned char type;
  char name[];
};

bool RemoveEntryAt(int parent, const char* name, unsigned char type, int depth);

// Removes everything inside the open folder `folder`. Reading on after an
// entry was removed may skip others, so it reads again from the start until
// a pass finds nothing left or removes nothing more.
void EmptyFolder(int folder, int depth) {
  alignas(DirectoryEntry64) char buffer[2048];
  for (;;) {
    bool sawAny = false;
    bool removedAny = false;
    if (::lseek(folder, 0, SEEK_SET) != 0) return;
    for (;;) {
      const long bytes = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
      if (bytes <= 0) break;
      for (long at = 0; at < bytes;) {
        const auto* entry = reinterpret_cast<const DirectoryEntry64*>(buffer + at);
        at += entry->length;
        if (std::strcmp(entry->name, ".") == 0 || std::strcmp(entry->name, "..") == 0) continue;
        sawAny = true;
        if (RemoveEntryAt(folder, entry->name, entry->type, depth)) removedAny = true;
      }
    }
    if (!sawAny || !removedAny) return;
  }
}

// Removes the entry `name` of the open folder `parent`, a folder with all it
// holds. Links are removed, never followed. Folders a test made read-only are
// opened up first.
bool RemoveEntryAt(int parent, const char* name, unsigned char type, int depth) {
  if (type != DT_DIR) {
    if (::unlinkat(parent, name, 0) == 0) return true;
    if (errno != EISDIR && errno != EPERM) return false;
  }
  if (depth >= kMaxDepth) return false;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int folder = ::openat(parent, name, flags);
  if (folder < 0 && errno == EACCES && ::fchmodat(parent, name, 0700, AT_SYMLINK_NOFOLLOW) == 0) {
    folder = ::openat(parent, name, flags);
  }
  if (folder < 0) return false;
  ::fchmod(folder, 0700);
  EmptyFolder(folder, depth + 1);
  ::close(folder);
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// Removes the root when this process made it. Uses only calls that are safe
// in a signal handler. A child forked from the test process (a death test,
// the process runner before its exec) never removes its parent's root.
void RemoveRoot() {
  if (g_rootName[0] == '\0' || g_owner != ::getpid() || g_keepRoot) return;
  const int saved = errno;
  const int parent = ::open(g_rootParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent >= 0) {
    RemoveEntryAt(parent, g_rootName, DT_DIR, 0);
    ::close(parent);
  }
  errno = saved;
}

// The handler resets itself on entry (SA_RESETHAND) and the signal stays
// blocked while it runs, so raising it again ends the process as the default
// action would once the handler returns.
void RemoveRootOnSignal(int signalNumber) {
  RemoveRoot();
  ::raise(signalNumber);
}

void InstallRemovalHooks() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(RemoveRoot);
  for (int signalNumber : kRemovalSignals) {
    struct sigaction current {};
    if (::sigaction(signalNumber, nullptr, &current) != 0) continue;
    // A signal the test was started to ignore stays ignored.
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = RemoveRootOnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signalNumber, &action, nullptr);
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

bool MountPrivateTmpfs(const std::string& at, std::string& why) {
  if (::unshare(CLONE_NEWNS) != 0) {
    why = std::string("no mount namespace of its own: ") + std::strerror(errno);
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
    why = std::string("mounting is not permitted: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void UnmountPrivate(const std::string& at) { ::umount2(at.c_str(), MNT_DETACH); }

bool RemoveTree(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string parentPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  const int parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return false;
  const bool removed = RemoveEntryAt(parent, name.c_str(), DT_UNKNOWN, 0);
  ::close(parent);
  return removed;
}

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
  const std::string parent = tmp && *tmp ? tmp : "/tmp";
  g_root = MakeUniqueDirectory(parent + "/qvtest-");
  const std::string name = g_root.substr(g_root.find_last_of('/') + 1);
  std::snprintf(g_rootParent, sizeof g_rootParent, "%s", parent.c_str());
  std::snprintf(g_rootName, sizeof g_rootName, "%s", name.c_str());
  g_owner = ::getpid();
  g_keepRoot = std::getenv("QV_KEEP_TEST_ROOT") != nullptr;
  const std::string home = g_root + "/home";
  const std::string testlog = g_root + "/testlog";
  const std::string temporary = g_root + "/tmp";
  ::mkdir(home.c_str(), 0700);
  ::mkdir(testlog.c_str(), 0700);
  ::mkdir(temporary.c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");
  ::setenv("VEK_TEST_DIR", testlog.c_str(), 1);
  // Children (the programs under test, the tools they run, death tests run
  // again from the start) make their temporary files inside the root too.
  ::setenv("TMPDIR", temporary.c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ::setenv("LC_ALL", "C", 1);
  std::setlocale(LC_ALL, "C");
  InstallRemovalHooks();
}

}  // namespace testing
}  // namespace qv

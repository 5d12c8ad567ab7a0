// A private HOME for a benchmark's main: a temporary folder (under TMPDIR)
// with "home" inside it, made before any benchmark runs so that the stand-in
// Vek's registry entry and every file a child process writes under HOME stay
// out of the real per-user directory, and removed with everything in it when
// the benchmarks end.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

namespace qv {
namespace bench {

class BenchHome {
 public:
  // Makes <TMPDIR or /tmp>/<prefix>-XXXXXX/home and points HOME at it.
  explicit BenchHome(const char* prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return;
    }
    root_ = pattern;
    std::error_code error;
    std::filesystem::create_directories(root_ + "/home", error);
    if (error) {
      std::fprintf(stderr, "cannot make %s/home: %s\n", root_.c_str(), error.message().c_str());
      return;
    }
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::unsetenv("USERPROFILE");
    ready_ = true;
  }
  ~BenchHome() {
    if (root_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

  bool Ready() const { return ready_; }
  // The temporary folder that holds "home".
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
  bool ready_ = false;
};

// Runs the benchmarks named on the command line; the exit code of a main.
inline int RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int code = 0;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    code = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return code;
}

}  // namespace bench
}  // namespace qv

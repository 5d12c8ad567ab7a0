// A stand-in for the device bridge tool: a small shell script named "qvlink"
// in a private folder put first on the search path. It appends each command
// line (TAB-joined) to calls.log, prints the contents of the files "devices",
// "state" and "ps" for those commands, writes the host port of every
// "forward --no-rebind" to "forwarded", and fails (exit 1, a line on
// standard error) for any command line listed in "fail" (the arguments after
// "-s <serial>", joined by single spaces, one per line).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "osutils.h"
#include "stringutils.h"

namespace qv {
namespace testing {

class FakeQvlink {
 public:
  // installed=false leaves the folder without the tool (it is not found).
  explicit FakeQvlink(bool installed = true) {
    static int counter = 0;
    dir_ = std::string(std::getenv("HOME")) + "/fakeqvlink" + std::to_string(++counter) + "/";
    ::mkdir(dir_.c_str(), 0700);
    if (installed) {
      Write("qvlink", kScript);
      ::chmod((dir_ + "qvlink").c_str(), 0700);
    }
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    // Only the fake's folder and the system folders the script needs.
    ::setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
    ResetOsUtilsCachesForTesting();
  }
  ~FakeQvlink() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ResetOsUtilsCachesForTesting();
  }
  FakeQvlink(const FakeQvlink&) = delete;
  FakeQvlink& operator=(const FakeQvlink&) = delete;

  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ + name, std::ios::binary | std::ios::trunc) << text;
  }
  void SetDevices(const std::string& text) const { Write("devices", text); }
  void SetState(const std::string& text) const { Write("state", text); }
  void SetPs(const std::string& text) const { Write("ps", text); }
  void SetFailing(const std::vector<std::string>& commandLines) const {
    std::string text;
    for (const std::string& line : commandLines) text += line + "\n";
    Write("fail", text);
  }
  // Every command line run so far, arguments TAB-joined (the tool path first).
  std::vector<std::string> Calls() const { return SplitLines(Read("calls.log"), false); }
  // The calls with the tool path dropped and the arguments joined by spaces.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const std::string& call : Calls()) {
      std::vector<std::string> parts = Split(call, "\t", true);
      std::string joined;
      for (size_t i = 1; i < parts.size(); ++i) joined += (i > 1 ? " " : "") + parts[i];
      out.push_back(joined);
    }
    return out;
  }
  void ClearCalls() const { Write("calls.log", ""); }
  // The host port of the latest "forward --no-rebind".
  uint32_t LastForwardedHostPort() const {
    return static_cast<uint32_t>(std::strtoul(Read("forwarded").c_str(), nullptr, 10));
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static constexpr const char* kScript = R"(#!/bin/sh
# Test stand-in for the device bridge tool.
dir=$(dirname "$0")
line="$0"
for a in "$@"; do line="$line	$a"; done
printf '%s\n' "$line" >> "$dir/calls.log"
if [ "$1" = "-s" ]; then shift 2; fi
if [ -f "$dir/fail" ] && grep -qxF -- "$*" "$dir/fail"; then
  echo "scripted failure: $*" >&2
  exit 1
fi
case "$1" in
  devices) cat "$dir/devices" 2>/dev/null ;;
  get-state) cat "$dir/state" 2>/dev/null ;;
  ps) cat "$dir/ps" 2>/dev/null ;;
  forward) if [ "$2" = "--no-rebind" ]; then echo "${3#tcp:}" > "$dir/forwarded"; fi ;;
esac
exit 0
)";

  std::string dir_;
  std::string oldPath_;
};

}  // namespace testing
}  // namespace qv

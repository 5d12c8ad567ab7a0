/*
 * Turns requests about one device into command lines for an external tool, waits for each run and
 * reads the answer from its exit code and captured text. BuildArguments makes the command line and
 * RunCaptured runs it; for the device's state, its packages and single port changes, RunTool sits
 * between them and turns a failed start into false. The port methods change the recorded sets only
 * after the tool reports success, and CleanupPorts empties those sets and undoes what they held.
 * Accessors share the format flag: once it is set, a package lookup that finds no match answers
 * Running instead of failing.
 */
#include "qvlinkaccessor.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <future>
#include <sstream>
#include <system_error>

#include <json/json.h>

#include "jsonutils.h"
#include "logalways.h"
#include "logger.h"
#include "osutils.h"
#include "process.h"
#include "stringutils.h"


namespace qv {
namespace {

constexpr const char* kToolName = "qvlink";

// Stays set once raised, for all accessors in the process, until ResetFormatChangedForTesting
// clears it. While it is set, GetPackageState no longer takes a missing entry as proof that a
// package is not running.
std::atomic<bool> g_formatChanged{false};

std::string Tcp(uint32_t port) { return "tcp:" + std::to_string(port); }

// Lets ProcessException through, so each caller decides: RunTool turns it into false, CleanupPorts
// counts it as a failed removal, and GetConnectedDevices passes it on.
ProcessResult RunCaptured(const std::vector<std::string>& arguments) {
  ProcessFactory factory(arguments);
  factory.CaptureOutput();
  return factory.Run();
}

struct StateWord {
  const char* word;
  uint32_t state;
};

// Words are compared exactly, case included. PACKAGE_STATE_UNRECOGNIZED has no row because it is
// the value left in place when no word matches.
constexpr StateWord kStateWords[] = {
    {"NotReady", PACKAGE_STATE_NOT_READY}, {"StartNotReg", PACKAGE_STATE_START_NOT_REG},
    {"Running", PACKAGE_STATE_RUNNING},    {"OnPause", PACKAGE_STATE_ON_PAUSE},
    {"Paused", PACKAGE_STATE_PAUSED},      {"OnStop", PACKAGE_STATE_ON_STOP},
    {"SigkillSent", PACKAGE_STATE_SIGKILL_SENT},
};

void ReportFormatChanged() {
  QV_LOG(LOG_LEVEL_ERROR, "format of 'qvlink ps -j' changed!");
  g_formatChanged.store(true);
}

}  // namespace

// A tool that is not found does not make construction fail; IsConfigured tells the caller
// afterwards.
QvlinkAccessor::QvlinkAccessor(const std::string& deviceSerial)
    : deviceSerial_(deviceSerial), toolPath_(ResolveExecutablePath(kToolName)) {
  QV_LOG(LOG_LEVEL_VERBOSE, "qvlink located at %s", toolPath_.c_str());
}

QvlinkAccessor::~QvlinkAccessor() {
  // CleanupPorts locks mutex_ again on this same thread, which works only because the mutex is
  // recursive. Its worker threads never take the mutex, so waiting for them with the lock held
  // cannot deadlock.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Every mapping goes, whatever failed before it: a reverse left behind
  // would keep a device port pointed at this host after the accessor is gone.
  CleanupPorts(false);
}

std::vector<std::string> QvlinkAccessor::BuildArguments(std::vector<std::string> arguments) const {
  std::vector<std::string> line;
  // Room for the tool path, "-s" and the serial. With serial "ABC", {"get-state"} becomes
  // {toolPath_, "-s", "ABC", "get-state"}; with no serial it is {toolPath_, "get-state"}.
  line.reserve(arguments.size() + 3);
  line.push_back(toolPath_);
  if (!deviceSerial_.empty()) {
    line.push_back("-s");
    line.push_back(deviceSerial_);
  }
  for (std::string& argument : arguments) line.push_back(std::move(argument));
  return line;
}

// True means only that the tool ran: callers must still check result.exitCode. When it returns
// false, no output was stored in result.
bool QvlinkAccessor::RunTool(const std::vector<std::string>& arguments, ProcessResult& result) const {
  try {
    result = RunCaptured(BuildArguments(arguments));
    return true;
  } catch (const ProcessException& e) {
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_ERROR, "Failed to run qvlink: %s", e.what());
    return false;
  }
}

// Inserting a port twice keeps one entry, and erasing one that was never recorded does nothing, so
// mappings made elsewhere can be removed through this accessor too.
void QvlinkAccessor::Record(std::unordered_set<uint32_t>& ports, uint32_t port, bool add) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (add) {
    ports.insert(port);
  } else {
    ports.erase(port);
  }
}

bool QvlinkAccessor::IsConfigured() const {
  if (IsAbsolutePath(toolPath_)) return true;
  QV_LOG_RAW_ALWAYS(LOG_LEVEL_ERROR, "Failed to locate 'qvlink': please run 'envsetup'");
  return false;
}

bool QvlinkAccessor::IsConnected() const {
  ProcessResult result;
  if (!RunTool({"get-state"}, result) || result.exitCode != 0) return false;
  // A substring search, so a line break after the word does not matter.
  if (result.stdoutText.find("device") != std::string::npos) return true;
  QV_LOG(LOG_LEVEL_ERROR, "Unexpected device state: %s%s", result.stderrText.c_str(), result.stdoutText.c_str());
  return false;
}

bool QvlinkAccessor::GetConnectedDevices(std::vector<std::string>& serials) const {
  // Cleared first, so the caller sees an empty list, not an old one, when the listing fails.
  serials.clear();
  ProcessResult result = RunCaptured({toolPath_, "devices"});
  if (result.exitCode != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Error %d detecting devices:\n%s\n%s\n", static_cast<int>(result.exitCode),
           result.stdoutText.c_str(), result.stderrText.c_str());
    return false;
  }
  for (const std::string& line : SplitLines(result.stdoutText, false)) {
    size_t tab = line.find('\t');
    // "ABC<TAB>device" yields "ABC". The text after the tab is ignored, so a device is listed
    // whatever state is printed for it.
    if (tab != std::string::npos) serials.push_back(line.substr(0, tab));
  }
  return true;
}

bool QvlinkAccessor::SelectDevice(std::string& serial, std::string& error) const {
  serial.clear();
  error.clear();
  std::vector<std::string> devices;
  bool listed;
  {
    // A separate accessor with no serial does the listing. It has recorded no ports, so destroying
    // it at the end of the block runs no removal.
    QvlinkAccessor lister("");
    listed = lister.GetConnectedDevices(devices);
  }
  if (!listed) {
    error = "Failed to talk to qvlink.";
    return false;
  }
  if (devices.empty()) {
    error = "No Corvane devices connected.";
    return false;
  }
  // A variable that is set but empty still counts as set and is looked up like any other value.
  // With no devices at all the check above has already returned, so QV_SERIAL does not show up in
  // that error.
  if (const char* wanted = std::getenv("QV_SERIAL")) {
    serial = wanted;
    if (std::find(devices.begin(), devices.end(), serial) != devices.end()) return true;
    error = "QV_SERIAL refers to '" + serial + "' which is not currently connected";
    return false;
  }
  if (devices.size() == 1) {
    serial = devices.front();
    return true;
  }
  error = "More than one Corvane device connected.  Specify one with QV_SERIAL=<...> or with --device <...>:\n";
  for (const std::string& device : devices) error += "\n\t" + device;
  return false;
}

// Returns true when an entry matches, even if its state word is unknown, and false when the tool
// fails, its output is not valid JSON, or the package is not listed. The format flag changes only
// the last case, to true with Running.
bool QvlinkAccessor::GetPackageState(uint32_t* state, const std::string& package,
                                     const std::string& component) const {
  uint32_t ignored;
  // A null state is allowed: the local takes its place, so the writes below need no check.
  if (!state) state = &ignored;
  *state = PACKAGE_STATE_UNRECOGNIZED;
  ProcessResult result;
  if (!RunTool({"ps", "-j"}, result)) return false;
  if (result.exitCode != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Error %d checking processes\n%s\n%s\n", static_cast<int>(result.exitCode),
           result.stdoutText.c_str(), result.stderrText.c_str());
    return false;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "qvlink output:\n%s\n%s", result.stdoutText.c_str(), result.stderrText.c_str());

  Json::Value root;
  std::ostringstream errors;
  if (!ParseJsonString(result.stdoutText, root, errors)) {
    QV_LOG(LOG_LEVEL_ERROR, "failed to parse 'qvlink ps -j' output: %s", errors.str().c_str());
    return false;
  }
  if (!root.isArray()) {
    // Logged only while the flag is clear, so repeated polling does not fill the log. Either way
    // control falls through to the assumption of Running at the end.
    if (!g_formatChanged.load()) ReportFormatChanged();
  } else {
    for (const Json::Value& entry : root) {
      const Json::Value* p = entry.isObject() ? entry.find("package", "package" + 7) : nullptr;
      const Json::Value* c = entry.isObject() ? entry.find("component", "component" + 9) : nullptr;
      const Json::Value* s = entry.isObject() ? entry.find("state", "state" + 5) : nullptr;
      // An entry that is not an object leaves all three pointers null and ends up here as well.
      // The scan goes on, so a later well-formed match still gives its real state, even though the
      // flag is now set.
      if (!p || !c || !s || !p->isString() || !c->isString() || !s->isString()) {
        ReportFormatChanged();
        continue;
      }
      if (p->asString() != package || c->asString() != component) continue;
      const std::string word = s->asString();
      QV_LOG(LOG_LEVEL_VERBOSE, "Package %s%s is in state %s on %s", package.c_str(), component.c_str(),
             word.c_str(), deviceSerial_.c_str());
      for (const StateWord& known : kStateWords) {
        if (word == known.word) {
          *state = known.state;
          return true;
        }
      }
      QV_LOG(LOG_LEVEL_WARNING, "Unknown package state '%s' for %s%s", word.c_str(), package.c_str(),
             component.c_str());
      // The package was found, so this is a success; *state still holds PACKAGE_STATE_UNRECOGNIZED
      // from the start.
      return true;
    }
    // No entry matched. With the flag clear the list is taken at its word and the package is not
    // there. The flag may have been set by an earlier call or by another accessor.
    if (!g_formatChanged.load()) return false;
  }
  QV_LOG(LOG_LEVEL_WARNING, "Assuming package %s is (still) running", package.c_str());
  *state = PACKAGE_STATE_RUNNING;
  return true;
}

bool QvlinkAccessor::ForwardPort(uint32_t hostPort, uint32_t devicePort) {
  ProcessResult r;
  if (!RunTool({"forward", "--no-rebind", Tcp(hostPort), Tcp(devicePort)}, r)) return false;
  if (r.exitCode != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Error %d forwarding port %d to %d:\n%s\n%s\n", static_cast<int>(r.exitCode),
           static_cast<int>(hostPort), static_cast<int>(devicePort), r.stdoutText.c_str(), r.stderrText.c_str());
    return false;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "Forwarded local port %d to remote port %d", static_cast<int>(hostPort),
         static_cast<int>(devicePort));
  // The host port is recorded because "forward --remove" takes that side. ForwardPort(5000, 6000)
  // passes tcp:5000 tcp:6000 and records 5000.
  Record(forwardedPorts_, hostPort, true);
  return true;
}

bool QvlinkAccessor::ReversePort(uint32_t hostPort, uint32_t devicePort) {
  ProcessResult r;
  if (!RunTool({"reverse", "--no-rebind", Tcp(devicePort), Tcp(hostPort)}, r)) return false;
  if (r.exitCode != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Error %d reversing port %d to %d:\n%s\n%s\n", static_cast<int>(r.exitCode),
           static_cast<int>(hostPort), static_cast<int>(devicePort), r.stdoutText.c_str(), r.stderrText.c_str());
    return false;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "Reversed local port %d to remote port %d", static_cast<int>(hostPort),
         static_cast<int>(devicePort));
  // The reverse command names the device side first, and its removal takes the device port.
  // ReversePort(5000, 6000) passes tcp:6000 tcp:5000 and records 6000.
  Record(reversedPorts_, devicePort, true);
  return true;
}

// devicePort serves only the log message. After a failure the port stays recorded, so CleanupPorts
// will try it again.
bool QvlinkAccessor::UnforwardPort(uint32_t hostPort, uint32_t devicePort) {
  ProcessResult r;
  if (!RunTool({"forward", "--remove", Tcp(hostPort)}, r)) return false;
  if (r.exitCode != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Error %d un-forwarding port %d:\n%s\n%s\n", static_cast<int>(r.exitCode),
           static_cast<int>(hostPort), r.stdoutText.c_str(), r.stderrText.c_str());
    return false;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "Un-forwarded local port %d to %d", static_cast<int>(hostPort),
         static_cast<int>(devicePort));
  Record(forwardedPorts_, hostPort, false);
  return true;
}

// Here the device port identifies the mapping, and hostPort is only logged.
bool QvlinkAccessor::UnreversePort(uint32_t hostPort, uint32_t devicePort) {
  ProcessResult r;
  if (!RunTool({"reverse", "--remove", Tcp(devicePort)}, r)) return false;
  if (r.exitCode != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Error %d un-reversing port %d\n%s\n%s\n", static_cast<int>(r.exitCode),
           static_cast<int>(devicePort), r.stdoutText.c_str(), r.stderrText.c_str());
    return false;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "Un-reversed local port %d to remote port %d", static_cast<int>(hostPort),
         static_cast<int>(devicePort));
  Record(reversedPorts_, devicePort, false);
  return true;
}

bool QvlinkAccessor::CleanupPorts(bool stopAfterFailedForward) {
  std::vector<uint32_t> forwarded;
  std::vector<uint32_t> reversed;
  {
    // Copying and clearing under one lock means each recorded port is handed to exactly one
    // cleanup; a port recorded later waits for the next one.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    forwarded.assign(forwardedPorts_.begin(), forwardedPorts_.end());
    reversed.assign(reversedPorts_.begin(), reversedPorts_.end());
    forwardedPorts_.clear();
    reversedPorts_.clear();
  }
  // Runs one removal per port, all started before any is awaited; true when
  // any failed. A removal that cannot be run is logged like one that fails,
  // and the others still run.
  auto removeAll = [this](const std::vector<uint32_t>& ports, const char* command, const char* failure,
                          const char* success) {
    // Returns true on failure. It captures only the two format strings and not the accessor, so it
    // can run on a worker without touching shared state.
    auto remove = [failure, success](const std::vector<std::string>& arguments, uint32_t port) {
      try {
        ProcessResult result = RunCaptured(arguments);
        if (result.exitCode != 0) {
          QV_LOG(LOG_LEVEL_ERROR, failure, static_cast<int>(result.exitCode), static_cast<int>(port),
                 result.stdoutText.c_str(), result.stderrText.c_str());
          return true;
        }
        QV_LOG(LOG_LEVEL_VERBOSE, success, static_cast<int>(port));
        return false;
      } catch (const std::exception& e) {
        QV_LOG_RAW_ALWAYS(LOG_LEVEL_ERROR, "Failed to remove forwarded/reversed port via qvlink. Reason: %s",
                          e.what());
        return true;
      }
    };
    std::vector<std::future<bool>> tasks;
    // Reserved up front so that push_back never has to reallocate once a task has been started.
    tasks.reserve(ports.size());
    bool failed = false;
    for (uint32_t port : ports) {
      std::vector<std::string> arguments = BuildArguments({command, "--remove", Tcp(port)});
      try {
        // launch::async makes the removal start now instead of waiting for get(). The task
        // receives its own copy of arguments, so the fallback below can still use them.
        tasks.push_back(std::async(std::launch::async, remove, arguments, port));
      } catch (const std::system_error&) {
        // No thread to spare: this removal runs here instead.
        failed = remove(arguments, port) || failed;
      }
    }
    // get() stands to the left of || so that each task is collected even after an earlier one has
    // failed.
    for (std::future<bool>& task : tasks) failed = task.get() || failed;
    return failed;
  };
  bool failed = removeAll(forwarded, "forward", "Error %d removing forwarded port %d:\n%s\n%s\n",
                          "Removed forwarded port %d");
  if (failed && stopAfterFailedForward) return false;
  // The call comes before || failed for the same reason: a failed forward must not skip the
  // reverses.
  failed = removeAll(reversed, "reverse", "Error %d removing reversed port mapping to %d:\n%s\n%s\n",
                     "Removed reversed port %d") ||
           failed;
  return !failed;
}

std::vector<uint32_t> QvlinkAccessor::GetForwardedPorts() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<uint32_t> ports(forwardedPorts_.begin(), forwardedPorts_.end());
  // The set has no defined order; sorting gives callers a stable result.
  std::sort(ports.begin(), ports.end());
  return ports;
}

std::vector<uint32_t> QvlinkAccessor::GetReversedPorts() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<uint32_t> ports(reversedPorts_.begin(), reversedPorts_.end());
  std::sort(ports.begin(), ports.end());
  return ports;
}

void QvlinkAccessor::ResetFormatChangedForTesting() { g_formatChanged.store(false); }

}  // namespace qv

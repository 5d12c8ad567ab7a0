// The device bridge tool "qvlink", run as a child process for one hardware
// device: listing the connected devices, the device's state and package
// state, and forwarding or reversing TCP ports between this host and the
// device.
//
// Every run goes through the process runner with an argument vector (never a
// shell) and captured output, and is waited for without a time limit. The
// command line is the tool path, then "-s" and the serial when the serial is
// not empty (the serial is one argument of its own, whatever it holds), then
// the command's arguments; the device listing never selects a device.
//
// The accessor remembers every forward and reverse it made and removes them
// all when it is destroyed (CleanupPorts(false): forwards first, then
// reverses, each failure logged and the rest still tried), so no mapping
// outlives it.
//
// Threads: an accessor is used by one thread at a time. The port sets are
// guarded by mutex_ (CleanupPorts runs its removals on worker threads that
// touch neither). The "ps -j" format-changed flag is one atomic for the whole
// process.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace qv {

enum PackageState : uint32_t {
  PACKAGE_STATE_NOT_READY = 0,
  PACKAGE_STATE_START_NOT_REG = 1,
  PACKAGE_STATE_RUNNING = 2,
  PACKAGE_STATE_ON_PAUSE = 3,
  PACKAGE_STATE_PAUSED = 4,
  PACKAGE_STATE_ON_STOP = 5,
  PACKAGE_STATE_SIGKILL_SENT = 6,
  PACKAGE_STATE_UNRECOGNIZED = 7,
};

struct ProcessResult;

class QvlinkAccessor {
 public:
  // Locates the tool on the search path ("qvlink located at %s", verbose).
  explicit QvlinkAccessor(const std::string& deviceSerial);
  // Removes every recorded port mapping (CleanupPorts(false)).
  ~QvlinkAccessor();
  QvlinkAccessor(const QvlinkAccessor&) = delete;
  QvlinkAccessor& operator=(const QvlinkAccessor&) = delete;

  // The tool path, "-s" and the serial (when not empty), then `arguments`.
  std::vector<std::string> BuildArguments(std::vector<std::string> arguments) const;

  // The tool was found on the search path (an absolute path); otherwise a raw
  // error "Failed to locate 'qvlink': please run 'envsetup'".
  bool IsConfigured() const;
  // "get-state" exits 0 and prints "device".
  bool IsConnected() const;
  // "devices": the text before the first TAB of every line that holds one.
  // A tool that cannot be started throws ProcessException.
  bool GetConnectedDevices(std::vector<std::string>& serials) const;
  // Picks the device to use: QV_SERIAL when set (it must be connected; when it
  // is not, `serial` still holds its value for the caller's message), else
  // the only connected device. Throws ProcessException as the listing does.
  bool SelectDevice(std::string& serial, std::string& error) const;
  // The state of `package` + `component` from "ps -j" (a JSON array).
  bool GetPackageState(uint32_t* state, const std::string& package, const std::string& component) const;

  bool ForwardPort(uint32_t hostPort, uint32_t devicePort);
  bool ReversePort(uint32_t hostPort, uint32_t devicePort);
  bool UnforwardPort(uint32_t hostPort, uint32_t devicePort);
  bool UnreversePort(uint32_t hostPort, uint32_t devicePort);
  // Removes every recorded forward (all at once, in parallel), then every
  // recorded reverse; with stopAfterFailedForward a failed forward removal
  // skips the reverses. A removal that fails or cannot be run is logged and
  // the others still run. The accessor forgets the ports whatever happens.
  // True when no removal failed.
  bool CleanupPorts(bool stopAfterFailedForward);

  const std::string& GetDeviceSerial() const { return deviceSerial_; }
  const std::string& GetToolPath() const { return toolPath_; }
  // The ports currently recorded (for tests and logs).
  std::vector<uint32_t> GetForwardedPorts() const;
  std::vector<uint32_t> GetReversedPorts() const;

  // Test hook: clears the process-wide "format of 'qvlink ps -j' changed" flag.
  static void ResetFormatChangedForTesting();

 private:
  // Runs the tool with BuildArguments(arguments), output captured; false
  // (a raw error "Failed to run qvlink: %s") when it could not be started.
  bool RunTool(const std::vector<std::string>& arguments, ProcessResult& result) const;
  // Adds `port` to (or removes it from) one of the port sets, under mutex_.
  void Record(std::unordered_set<uint32_t>& ports, uint32_t port, bool add);

  std::string deviceSerial_;
  std::string toolPath_;
  mutable std::recursive_mutex mutex_;
  std::unordered_set<uint32_t> forwardedPorts_;  // GUARDED_BY(mutex_): host ports
  std::unordered_set<uint32_t> reversedPorts_;   // GUARDED_BY(mutex_): device ports
};

}  // namespace qv

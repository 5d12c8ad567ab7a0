// The process-level object of a sparse device program.
//
// A concrete application derives from SparseDeviceApplication, parses its
// command line in ProcessParams (ending in HandleParams), starts its devices
// in StartDevices through StartMuleDevice, and may extend the console
// commands (ProcessInputCommand, PrintInputHelp) and the start and shutdown
// hooks (OnStarted, OnShutdown). main() then calls Run:
//
//   HookSignals -> registry check ("Did not detect a running Vek." when no
//   Vek is listed) -> qv.vek.RegisterDeviceApplication -> StartDevices ->
//   RunApplication -> qv.vek.UnregisterDeviceApplication
//
// The signals (SIGINT, SIGTERM, SIGABRT) and the terminator are hooked
// before anything is registered, so a signal during start-up (the devices'
// wait for the Vek's listener, say, which a quit ends at once) leads to the
// normal shutdown and unregistration; a quit before registration or before
// StartDevices skips what follows, and RunApplication after a quit goes
// straight to the shutdown. A quit before the application has reported
// itself initialised abandons the start-up for good: from then on nothing
// but the unregistrations goes to the Vek, from the application (its own
// report included) or from any of its devices, whatever state they reached
// (IsStartupAbandoned).
//
// RunApplication hooks the signals (a no-op after Run did), starts the
// terminator, subscribes to the Vek's heartbeat, reports the application
// initialised, marks every device for its post-initialisation step, starts
// the console input thread and runs the main loop on the calling thread: it
// ticks at the fastest device's rate (at least 1 Hz, no sleep at 1001 Hz or
// more), stops devices that asked to stop, and quits on a quit request, when
// no device runs any more, or after 10 s without a heartbeat (unless
// QV_DEBUG_VEK is exactly "1"). Then OnShutdown and Shutdown (once: console
// input closed, device hosts stopped in start order, shutdown-complete set).
//
// Threads:
//   main      everything above, the destructor; the only thread that calls
//             the hosts in `mules_` (through SparseDeviceMuleBase).
//   console   ProcessInputThread: reads lines, calls ProcessInputCommand.
//             A command runs under inputState_->mutex; Shutdown closes that
//             state under the same mutex, so no command runs once shutdown
//             has begun and the thread never touches the application again.
//             Commands reach devices only through their host's
//             RunOnDeviceThread.
//   "Exitable thread"  one per process: reads signal numbers from the
//             self-pipe written by the signal handler, logs "exiting from
//             signal %d" and calls RequestQuitAll.
//   terminator  waits for quit; when Shutdown has not completed 1 s later it
//             waits 1 s more, logs "%s: device application did not shut down
//             cleanly!", sends qv.vek.UnregisterDeviceApplication on a
//             request client of its own (waiting at most 500 ms), flushes
//             the log (giving up after about 100 ms) and ends the process
//             with _exit(1). The destructor joins it.
//   devices   call the SparseDeviceOwner operations (GetApplicationId,
//             IsQuitRequested, RequestQuitApplication, TriggerRefresh,
//             GetApplicationData), GetManifestProcessor (read only, after
//             start-up) and GetApplicationName/Label.
// quit_, refreshRequested_ and shutdownComplete_ are atomics. The live
// applications of the process are kept in one list under one mutex
// (RequestQuitAll walks it). Everything else is main-thread state.
//
// Time: the main loop and the heartbeat watch take now and sleep from the
// TimeSource given at construction; the terminator from the second one
// given there (both the real clock by default). The fixed waits are in
// Limits (SetLimits).
//
// A concrete application's destructor must call Shutdown() before its hosts
// are destroyed; the base destructor never calls into hosts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"
#include "manifestprocessor.h"
#include "messageutils.h"
#include "sparsedevicemulebase.h"
#include "sparsedeviceowner.h"
#include "sparsedeviceparams.h"
#include "timesource.h"

namespace qv {

class AMessagePipeEventListener;
class AMessagePipeRequestReply;
class SparseDevice;

class SparseDeviceApplication : public SparseDeviceOwner {
 public:
  static constexpr int64_t kRegisterTimeoutMs = 5000;
  static constexpr int64_t kReportTimeoutMs = 5000;
  static constexpr int64_t kHeartbeatAddressTimeoutMs = 15000;
  static constexpr int64_t kUnregisterTimeoutMs = 1000;
  static constexpr int64_t kDeviceAddressTimeoutMs = 15000;
  static constexpr int64_t kRegistryTimeoutMs = 5000;
  static constexpr int64_t kHeartbeatLimitNs = 10LL * 1000 * 1000 * 1000;
  static constexpr int64_t kTerminatorGraceNs = 1000LL * 1000 * 1000;
  static constexpr int64_t kTerminatorPollNs = 10LL * 1000 * 1000;
  static constexpr int64_t kFlushWaitNs = 100LL * 1000 * 1000;
  static constexpr int64_t kCutShortUnregisterTimeoutMs = 500;

  // The application's fixed waits (the defaults above). SetLimits before
  // Run changes them.
  struct Limits {
    int64_t registerTimeoutMs = kRegisterTimeoutMs;
    int64_t reportTimeoutMs = kReportTimeoutMs;
    int64_t heartbeatAddressTimeoutMs = kHeartbeatAddressTimeoutMs;
    int64_t unregisterTimeoutMs = kUnregisterTimeoutMs;
    int64_t registryTimeoutMs = kRegistryTimeoutMs;
    int64_t heartbeatLimitNs = kHeartbeatLimitNs;
    // The terminator: grace after quit, its poll, and the log flush it allows.
    int64_t terminatorGraceNs = kTerminatorGraceNs;
    int64_t terminatorPollNs = kTerminatorPollNs;
    int64_t flushWaitNs = kFlushWaitNs;
    // The terminator's last try to unregister the application.
    int64_t cutShortUnregisterTimeoutMs = kCutShortUnregisterTimeoutMs;
  };

  // `timeSource` paces the main loop and the heartbeat watch;
  // `terminatorTimeSource` the terminator. They are separate so that a test
  // can drive the loop on a fake clock while the terminator keeps real time
  // (on a fake clock it ends a hanging shutdown at once).
  explicit SparseDeviceApplication(std::shared_ptr<TimeSource> timeSource = RealTimeSource(),
                                   std::shared_ptr<TimeSource> terminatorTimeSource = RealTimeSource());
  ~SparseDeviceApplication() override;
  SparseDeviceApplication(const SparseDeviceApplication&) = delete;
  SparseDeviceApplication& operator=(const SparseDeviceApplication&) = delete;

  // ---- Hooks of the concrete application (main thread unless stated) ----

  // "unavailable".
  virtual std::string GetVersion();
  // True.
  virtual bool ProcessParams(int argc, char** argv);
  // Create the command handler(s) and start every device (StartMuleDevice).
  virtual bool StartDevices() = 0;
  // True when quit is set or no host is listed; otherwise stops the hosts
  // whose device asked to stop and is true when none runs any more.
  virtual bool ShouldQuit();
  // Console thread. The base takes the whole line "" (prints a newline),
  // "help"/"h" (PrintInputHelp) and "quit"/"q" (RequestQuitAll); anything
  // else is false. An override handles its own commands first.
  virtual bool ProcessInputCommand(const std::string& line);
  // Console thread: the base command list on standard output.
  virtual void PrintInputHelp();
  virtual bool RegisterApplication();
  virtual bool ReportInitialization();
  // Always true; the exchange's outcome is ignored.
  virtual bool UnregisterApplication();
  virtual void StartInputThread();
  // Console thread, first thing; false quits every application.
  virtual bool OnInputThreadStart();
  // After a host started its device (result not used). Reach the device
  // through the host's RunOnDeviceThread, never directly.
  virtual bool OnStarted(std::shared_ptr<SparseDevice> device);
  // Heartbeat listener and watchdog.
  virtual bool OnInitialization();
  // Before Shutdown: the base drains the heartbeat listener.
  virtual bool OnShutdown();
  // AND over the devices' OnSuspend / OnResume (run on their threads).
  virtual bool OnSuspend();
  virtual bool OnResume();
  // The fastest device rate, at least 1.0.
  virtual float GetUpdateHertz();
  // One main-loop tick: pacing, heartbeat drain and watchdog.
  virtual bool OnUpdate();
  virtual void OnServerHeartbeat();

  // ---- The run (main thread) ----

  bool Run();
  void RunApplication();
  // Signal handlers (once per process), SIGPIPE ignored when still default,
  // and the terminator thread (once per application).
  void HookSignals();
  // Runs once; later calls return at once.
  void Shutdown();
  // Applies the base command-line options; exits(0) when params.helpShown.
  bool HandleParams(SparseDeviceParams params, const std::string& defaultManifestPath);
  bool ProcessManifest(const std::string& path);
  void HandleSuspend();
  void HandleResume();

  // Starts `mule` with `manifest` (the first manifest entry when its device
  // type is empty), then calls OnStarted with the device and lists the host.
  template <typename Mule, typename Handler>
  bool StartMuleDevice(Mule& mule, const ManifestProcessor::ManifestData& manifest,
                       SparseDeviceApplication* application, Handler handler) {
    const ManifestProcessor::ManifestData& data =
        manifest.deviceType.empty() ? manifestProcessor_.GetData() : manifest;
    if (!mule.StartDevice(data, application, std::move(handler))) return false;
    OnStarted(mule.GetDevice().lock());
    mules_.push_back(&mule);
    return true;
  }

  // ---- The Vek (main thread) ----

  // The request client to the Vek, made on first use (null logged).
  AMessagePipeRequestReply* GetServerRequestReply();
  // A request client to another device: its address asked of the Vek
  // (qv.vek.GetDeviceRequestReplyAddress naming `identity`, waiting
  // kDeviceAddressTimeoutMs), then as GetDeviceRequestReplyPipeFromAddress.
  // Null (logged) when the Vek gives no address.
  AMessagePipeRequestReply* GetDeviceRequestReplyPipe(const std::string& deviceName, const std::string& identity);
  // A request client with local identity `identity` to the device at
  // `addressText`; null (logged "Failed to create device request reply
  // pipe") unless the address is an endpoint on this computer. The pipe is
  // its provider's. Both open their pipes as a device's VekConnection does.
  AMessagePipeRequestReply* GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                 const std::string& addressText,
                                                                 const std::string& identity);
  // One exchange with the Vek; `timedOut` (optional) is cleared first.
  template <typename Request, typename Reply>
  bool SendServerRequest(const Request& request, Reply* reply, int64_t timeoutMs,
                         bool* timedOut = nullptr) {
    if (timedOut != nullptr) *timedOut = false;
    if (Abandoned(request)) return false;
    AMessagePipeRequestReply* pipe = GetServerRequestReply();
    if (pipe == nullptr) return false;
    return MessageUtils::SendReceive(pipe, request, reply, timeoutMs, timedOut);
  }

  // ---- Quit and refresh (any thread) ----

  // Sets quit and refresh on every live application of the process.
  static void RequestQuitAll();
  // Sets quit and refresh on this one; returns the previous quit.
  bool RequestQuitApplication() override;
  void TriggerRefresh() override { refreshRequested_.store(true); }
  bool TakeRefreshTrigger() { return refreshRequested_.exchange(false); }
  bool IsQuitRequested() const override { return quit_.load(); }
  // The quit came before the application reported itself initialised:
  // nothing but the unregistrations goes to the Vek from then on, from the
  // application or from any of its devices.
  bool IsStartupAbandoned() const override { return startupAbandoned_.load(); }
  bool IsShutdownComplete() const { return shutdownComplete_.load(); }

  // ---- Read by devices ----

  uint32_t GetApplicationId() const override { return applicationId_.load(); }
  // The manifest's application record.
  const ManifestProcessor::ApplicationData& GetApplicationData() const override {
    return manifestProcessor_.GetApplication();
  }
  ManifestProcessor& GetManifestProcessor() { return manifestProcessor_; }
  const ManifestProcessor& GetManifestProcessor() const { return manifestProcessor_; }
  const std::string& GetApplicationName() const { return manifestProcessor_.GetApplication().applicationName; }
  const std::string& GetApplicationLabel() const { return manifestProcessor_.GetApplication().applicationLabel; }
  const std::vector<SparseDeviceMuleBase*>& GetMules() const { return mules_; }

  // ---- Set-up (main thread, before Run) ----

  const Limits& GetLimits() const { return limits_; }
  void SetLimits(const Limits& limits) { limits_ = limits; }
  // Where the console thread reads (default std::cin); the stream must
  // outlive the application.
  void SetConsoleInput(std::istream* input) { consoleInput_ = input; }

  // The main-loop period for a rate: 1e6/hz truncated to whole microseconds,
  // in nanoseconds; 0 (no sleep) at 1001 Hz or more.
  static int64_t UpdatePeriodNs(float hz);

 protected:
  std::shared_ptr<TimeSource> timeSource_;

 private:
  // What the console thread shares with the application; outlives both.
  struct InputState {
    std::mutex mutex;
    bool closed = false;  // guarded by mutex: set by Shutdown
  };

  void Terminator();
  // The console thread's body; a static function, so that starting the
  // thread does not touch the application.
  static void ProcessInputThread(SparseDeviceApplication* app, std::shared_ptr<InputState> state,
                                 std::istream* input);
  void SetQuit();
  // Whether a quit during the start-up refuses `request` (logged, as a
  // device's refusals are).
  bool Abandoned(const google::protobuf::MessageLite& request) const;
  // Receives and drops every waiting heartbeat; true when any came.
  bool DrainHeartbeats();
  // The terminator's last step: warning, bounded unregistration, bounded
  // flush, _exit(1).
  [[noreturn]] void EndProcessAfterHang();
  // Terminator thread: a bounded qv.vek.UnregisterDeviceApplication on a
  // request client of its own (the main thread may be inside an exchange on
  // the usual one); nothing when the application holds no id.
  void UnregisterAfterHang();

  std::vector<SparseDeviceMuleBase*> mules_;
  std::atomic<bool> quit_{false};
  // Set under quitMutex_: the initialisation was reported before any quit
  // (startupReported_), or the quit came first (startupAbandoned_).
  bool startupReported_ = false;
  std::atomic<bool> startupAbandoned_{false};
  std::atomic<bool> refreshRequested_{true};
  AMessagePipeRequestReply* serverRequestReply_ = nullptr;  // owned by its provider
  bool shutdownPending_ = true;
  std::atomic<bool> shutdownComplete_{false};
  std::thread inputThread_;
  std::shared_ptr<InputState> inputState_;
  std::istream* consoleInput_;
  ManifestProcessor manifestProcessor_;
  std::atomic<uint32_t> applicationId_{0};
  std::thread terminatorThread_;
  std::shared_ptr<TimeSource> terminatorTimeSource_;
  Limits limits_;
  std::mutex quitMutex_;                 // pairs with quitCondition_
  std::condition_variable quitCondition_;  // notified on quit and on destruction
  std::atomic<bool> terminatorStop_{false};
  AMessagePipeEventListener* serverHeartbeatListener_ = nullptr;  // owned by its provider
  int64_t lastUpdateTime_ = 0;
  int64_t lastHeartbeatTime_ = 0;
  bool heartbeatWatchdogEnabled_ = false;
};

}  // namespace qv

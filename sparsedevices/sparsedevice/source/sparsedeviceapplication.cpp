/*
 * Takes a process's devices from registration with the Vek through a paced main loop to shutdown.
 * Run finds the Vek, registers the application, starts the devices and enters RunApplication,
 * whose loop stops devices that ask for it and watches the Vek's heartbeat. Signals, the console,
 * devices and a missed heartbeat all end in SetQuit, which wakes the terminator thread; that
 * thread ends the process if Shutdown does not complete in time. quitMutex_ orders quit, start-up
 * report and shutdown, while the mutex in the shared InputState decides whether the console thread
 * may still touch the application.
 */
#include "sparsedeviceapplication.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "amessagecontext.h"
#include "amessagepipe.h"
#include "amessagepipeprovider.h"
#include "applicationsignals.h"
#include "logalways.h"
#include "messageaddress.h"
#include "osutils.h"
#include "process.h"
#include "serverregistry.h"
#include "startuplog.h"
#include "stringutils.h"
#include "vek.pb.h"
#include "vekconnection.h"
#include "vekrequests.pb.h"
#include "zmqmessagemanager.h"

namespace qv {
namespace {

constexpr int64_t kNsPerMs = 1000 * 1000;
// From this rate upward UpdatePeriodNs returns 0 and the main loop does not sleep.
constexpr float kUnlimitedHertz = 1001.0f;

const char kPrompt[] = "Enter Command (type help for command list): ";

// The live applications of the process. Never destroyed, so a signal that
// arrives while the process exits still finds a valid list.
struct InstanceList {
  std::mutex mutex;
  std::vector<SparseDeviceApplication*> applications;  // guarded by mutex
};

InstanceList& Instances() {
  static InstanceList* list = new InstanceList();
  return *list;
}

// Runs on the "Exitable thread".
void OnTerminationSignal(int signalNumber) {
  // RequestQuitAll locks mutexes and this line logs, so the function must run on an ordinary
  // thread, not inside the signal handler itself.
  QV_LOG(LOG_LEVEL_INFO, "exiting from signal %d", signalNumber);
  SparseDeviceApplication::RequestQuitAll();
}

// Looked up afresh on each call. The result may be null, and callers test it before they use it.
AMessageContext* ServerContext() {
  ZMQMessageManager& manager = ZMQMessageManager::Instance();
  return manager.GetMessageContext(manager.GetServerAddress());
}

}  // namespace

SparseDeviceApplication::SparseDeviceApplication(std::shared_ptr<TimeSource> timeSource,
                                                 std::shared_ptr<TimeSource> terminatorTimeSource)
    : timeSource_(timeSource ? std::move(timeSource) : RealTimeSource()),
      inputState_(std::make_shared<InputState>()),
      consoleInput_(&std::cin),
      terminatorTimeSource_(terminatorTimeSource ? std::move(terminatorTimeSource) : RealTimeSource()) {
  // The application joins the list as the last step, because from then on a signal on another
  // thread may call SetQuit on it. The terminator has a clock of its own, so a substituted main
  // clock does not alter its grace period.
  ConfigureTestLogging();
  InstanceList& list = Instances();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.applications.push_back(this);
}

SparseDeviceApplication::~SparseDeviceApplication() {
  // The hosts belong to the concrete application and are gone by now.
  mules_.clear();
  // Ends the terminator's wait if that thread is running; Shutdown below then sets the flag that
  // lets it return.
  SetQuit();
  {
    // Leaving the list under its mutex waits for a RequestQuitAll in progress, so no later one can
    // reach this object while it is being destroyed.
    InstanceList& list = Instances();
    std::lock_guard<std::mutex> lock(list.mutex);
    auto it = std::find(list.applications.begin(), list.applications.end(), this);
    if (it != list.applications.end()) list.applications.erase(it);
  }
  Shutdown();
  // The console thread may sit in a blocking read that nothing here can interrupt, so it is
  // detached and not joined. It holds its own reference to the closed InputState.
  if (inputThread_.joinable()) inputThread_.detach();
  {
    // The flag changes under the mutex so that the terminator cannot miss the notification between
    // testing its condition and going to sleep.
    std::lock_guard<std::mutex> lock(quitMutex_);
    terminatorStop_.store(true);
  }
  quitCondition_.notify_all();
  if (terminatorThread_.joinable()) terminatorThread_.join();
}

std::string SparseDeviceApplication::GetVersion() { return "unavailable"; }

bool SparseDeviceApplication::ProcessParams(int, char**) { return true; }

// ---- The run ----

bool SparseDeviceApplication::Run() {
  // Signals are taken from the start: one that comes while the devices set
  // up (the wait for the Vek's listener alone may take 15 s) ends the run
  // through the normal shutdown, which unregisters what was registered.
  HookSignals();
  std::vector<ServerDescriptor> servers;
  // Without a running Vek the run ends before anything is registered, so there is nothing to undo.
  if (!ServerRegistry::Get().GetServers(servers, limits_.registryTimeoutMs) || servers.empty()) {
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_ERROR,
                      "Did not detect a running Vek.\nPlease (re-)start it first, e.g. with 'vekctl -s'.");
    return false;
  }
  // quit_ is tested again between the steps, so a signal during one of them keeps the next from
  // starting.
  if (quit_.load() || !RegisterApplication()) return false;
  const bool started = !quit_.load() && StartDevices();
  if (started) {
    RunApplication();
  } else {
    // As after a run, the devices are down before the application's
    // unregistration, which the shutdown grace need not cover.
    Shutdown();
  }
  UnregisterApplication();
  // Tells only whether the devices were started, not how the run ended.
  return started;
}

void SparseDeviceApplication::RunApplication() {
  QV_LOG(LOG_LEVEL_VERBOSE, "Starting application %s", GetApplicationName().c_str());
  // Repeating this after Run is harmless, as the terminator thread is started once; it covers a
  // caller that enters here directly.
  HookSignals();
  // After a quit during start-up nothing is set up any more: straight to
  // the shutdown.
  if (!quit_.load()) {
    // A step that a quit meanwhile refused goes on to the shutdown as well.
    const bool initialized = OnInitialization();
    if (!initialized && !quit_.load()) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to initialize");
      return;
    }
    if (initialized && !ReportInitialization() && !quit_.load()) return;
  }
  if (!quit_.load()) {
    // The post-initialization flags and the console come only after a reported start-up, so no
    // command meets a half set-up application.
    for (SparseDeviceMuleBase* mule : mules_) mule->SetDevicePostInitPending();
    StartInputThread();
  }
  while (!quit_.load()) {
    // ShouldQuit may spend time stopping devices, so quit_ is read again afterwards and no update
    // follows a quit. A failed update is only logged; the loop goes on.
    const bool shouldQuit = ShouldQuit();
    if (quit_.load()) break;
    if (shouldQuit) {
      SetQuit();
      break;
    }
    if (!OnUpdate()) QV_LOG(LOG_LEVEL_WARNING, "failed to handle application update");
  }
  OnShutdown();
  Shutdown();
}

// Does more than answer: it stops each device that has asked for it. If one of two devices stops,
// the other keeps the loop going; the result is true once none is running, or when there are no
// devices.
bool SparseDeviceApplication::ShouldQuit() {
  if (quit_.load() || mules_.empty()) return true;
  bool anyRunning = false;
  for (SparseDeviceMuleBase* mule : mules_) {
    if (mule->IsStopRequested()) mule->StopDevice();
    if (mule->IsRunning()) anyRunning = true;
  }
  return !anyRunning;
}

// Works once and returns at once after that, since Run, RunApplication and the destructor may each
// call it. Input is closed first, so no command arrives while the devices are stopped.
void SparseDeviceApplication::Shutdown() {
  if (!shutdownPending_) return;
  shutdownPending_ = false;
  {
    std::lock_guard<std::mutex> lock(inputState_->mutex);  // waits for a command in progress
    inputState_->closed = true;
  }
  // The thread may be blocked waiting for a line, so joining it could hang the shutdown.
  if (inputThread_.joinable()) inputThread_.detach();
  for (SparseDeviceMuleBase* mule : mules_) {
    if (mule->IsRunning()) mule->StopDevice();
  }
  {
    std::lock_guard<std::mutex> lock(quitMutex_);
    // Set only after every StopDevice has returned. If one hangs, the flag stays false and the
    // terminator ends the process.
    shutdownComplete_.store(true);
  }
  quitCondition_.notify_all();
}

// ---- Quit ----

void SparseDeviceApplication::SetQuit() {
  {
    // The test and the stores share quitMutex_ with ReportInitialization, so the first quit finds
    // start-up either reported or not, never in between. startupAbandoned_ must be decided before
    // quit_ is set: later calls see quit_ and leave it alone, so a second quit cannot change the
    // verdict.
    std::lock_guard<std::mutex> lock(quitMutex_);
    if (!quit_.load() && !startupReported_) startupAbandoned_.store(true);
    quit_.store(true);
    refreshRequested_.store(true);
  }
  quitCondition_.notify_all();
}

// Holding the list's mutex keeps every application alive during the loop, since a destructor must
// take it to leave the list. Each SetQuit locks quitMutex_ inside it, so code that holds
// quitMutex_ must not take the list's mutex.
void SparseDeviceApplication::RequestQuitAll() {
  InstanceList& list = Instances();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (SparseDeviceApplication* application : list.applications) application->SetQuit();
}

bool SparseDeviceApplication::RequestQuitApplication() {
  // Read before SetQuit, so the caller learns whether a quit was already under way. Two callers at
  // the same moment may both get false.
  const bool previous = quit_.load();
  SetQuit();
  return previous;
}

// ---- Signals and the terminator ----

void SparseDeviceApplication::HookSignals() {
  HookTerminationSignals(&OnTerminationSignal);
  // The thread stays joinable until the destructor joins it, so repeated calls do not start a
  // second one.
  if (!terminatorThread_.joinable()) terminatorThread_ = std::thread(&SparseDeviceApplication::Terminator, this);
}

// Sleeps until a quit, then polls shutdownComplete_ for the grace period and returns as soon as
// the shutdown is done. Otherwise it ends the process.
void SparseDeviceApplication::Terminator() {
  SetThreadName("Terminator");
  {
    std::unique_lock<std::mutex> lock(quitMutex_);
    quitCondition_.wait(lock, [this] { return quit_.load() || terminatorStop_.load(); });
  }
  // The grace counts from the quit, so the length of the run before it does not matter.
  const int64_t deadline = terminatorTimeSource_->NowNs() + limits_.terminatorGraceNs;
  while (terminatorTimeSource_->NowNs() < deadline) {
    if (shutdownComplete_.load()) return;
    terminatorTimeSource_->SleepForNs(limits_.terminatorPollNs);
  }
  terminatorTimeSource_->SleepForNs(limits_.terminatorGraceNs);
  EndProcessAfterHang();
}

void SparseDeviceApplication::EndProcessAfterHang() {
  // A logger that hangs must not keep the process alive: the warning and the
  // flush run on a helper thread that gets about 100 ms.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The helper is detached and may outlive this object, so it gets copies of the label and of the
  // shared flag and no pointer to the application.
  const std::string label = GetApplicationLabel();
  try {
    // Starting a thread can throw when the system has none to give. That is swallowed, because the
    // process has to end all the same; done then stays false and the wait below runs its full
    // time.
    std::thread([label, done] {
      QV_LOG(LOG_LEVEL_WARNING, "%s: device application did not shut down cleanly!", label.c_str());
      Logger::FlushAll();
      done->store(true);
    }).detach();
  } catch (...) {
  }
  UnregisterAfterHang();
  // The wait for the flush starts after the unregistration attempt, so time spent there is extra
  // time for the helper.
  const int64_t flushDeadline = terminatorTimeSource_->NowNs() + limits_.flushWaitNs;
  while (!done->load() && terminatorTimeSource_->NowNs() < flushDeadline) terminatorTimeSource_->SleepForNs(kNsPerMs);
  EndProcessImmediately(1);
}

// Asks for a client under its own name instead of using serverRequestReply_, in which the main
// thread may be stuck. An id of 0 means nothing is registered, or it was already unregistered. The
// answer is not checked, as the process ends either way.
void SparseDeviceApplication::UnregisterAfterHang() {
  const uint32_t id = applicationId_.load();
  if (id == 0) return;
  AMessageContext* context = ServerContext();
  AMessagePipeRequestReply* pipe =
      context != nullptr ? context->GetPipeProvider()->GetRequestReplyClient(context->GetAddress(), "terminator")
                         : nullptr;
  if (pipe == nullptr) return;
  vek::UnregisterDeviceApplication request;
  request.set_device_application_id(id);
  vek::UnregisterDeviceApplication::Reply reply;
  MessageUtils::SendReceive(pipe, request, &reply, limits_.cutShortUnregisterTimeoutMs);
}

// ---- Console ----

void SparseDeviceApplication::StartInputThread() {
  // No thread is started without an interactive console, when one exists already, or after
  // Shutdown has closed the input state.
  if (!IsInteractiveConsole() || inputThread_.joinable() || !shutdownPending_) return;
  inputThread_ = std::thread(&SparseDeviceApplication::ProcessInputThread, this, inputState_, consoleInput_);
}

bool SparseDeviceApplication::OnInputThreadStart() { return true; }

void SparseDeviceApplication::ProcessInputThread(SparseDeviceApplication* app, std::shared_ptr<InputState> state,
                                                 std::istream* input) {
  // The thread may start, or read its next line, after the application has
  // gone: `app` is touched only while the state is open, under its mutex.
  {
    // The lock is held while the application is used, so Shutdown cannot finish closing the input
    // in the middle of the call.
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->closed && !app->OnInputThreadStart()) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to handle start of input thread");
      // There is no return here: the request sets quit_, and the check at the top of the loop ends
      // the thread.
      app->RequestQuitAll();
    }
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->closed || app->quit_.load()) break;
    }
    if (input->eof()) break;
    std::cout << kPrompt << std::flush;
    std::string line;
    // The read runs without the mutex. If it were held here, Shutdown would block until someone
    // typed a line.
    if (!std::getline(*input, line)) break;
    // Held for the whole command, which is what Shutdown waits for. A command must therefore not
    // call Shutdown itself: the mutex is not recursive and would deadlock.
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->closed || app->quit_.load()) break;
    if (!app->ProcessInputCommand(line)) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to process input thread, invalid sparse device input command");
    }
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "Terminating process input thread");
}

// Matches the whole line exactly, so "Quit" or "q " is unknown and returns false, which the input
// thread logs before it prompts again. An empty line counts as handled. Quitting applies to all
// applications of the process.
bool SparseDeviceApplication::ProcessInputCommand(const std::string& line) {
  if (line.empty()) {
    std::cout << "\n" << std::flush;
    return true;
  }
  if (line == "help" || line == "h") {
    PrintInputHelp();
    return true;
  }
  if (line == "quit" || line == "q") {
    RequestQuitAll();
    return true;
  }
  return false;
}

void SparseDeviceApplication::PrintInputHelp() {
  std::cout << std::string(80, '-') << "\n"
            << "Sparse Device Input Commands:\n"
            << "h | help - this screen\n"
            << "q | quit - shuts the device down and unregisters it from the VEK\n"
            << std::flush;
}

// ---- Parameters and manifest ----

bool SparseDeviceApplication::HandleParams(SparseDeviceParams params, const std::string& defaultManifestPath) {
  // std::exit does not unwind the stack, so the logs are flushed before it.
  if (params.helpShown) {
    Logger::FlushAll();
    std::exit(0);
  }
  // The manifest is read first so that the command line's values replace the manifest's.
  if (!ProcessManifest(params.manifestPath.empty() ? defaultManifestPath : params.manifestPath)) return false;
  ManifestProcessor::ApplicationData& application = manifestProcessor_.GetMutableApplication();
  if (!params.appName.empty()) application.applicationName = params.appName;
  if (!params.appLabel.empty()) {
    application.applicationLabel = params.appLabel;
    application.disableAutoMapping = params.noAutoMapping;
  }
  // The name goes to the first entry, which GetData makes when the manifest supplied none.
  if (!params.deviceName.empty()) manifestProcessor_.GetData().deviceName = params.deviceName;
  return true;
}

bool SparseDeviceApplication::ProcessManifest(const std::string& path) {
  // Cleared first so that a reload replaces the records; kept entries would fail the duplicate
  // check when the same device is read again. An empty path therefore succeeds with an empty list.
  manifestProcessor_.ClearDatas();
  return manifestProcessor_.ProcessManifest(path);
}

// ---- Devices ----

bool SparseDeviceApplication::OnStarted(std::shared_ptr<SparseDevice>) { return true; }

bool SparseDeviceApplication::OnSuspend() {
  bool result = true;
  // The call stands to the left of &&, so after one device fails the others are still suspended.
  // With the operands swapped, the first failure would skip the rest. OnResume follows the same
  // pattern.
  for (SparseDeviceMuleBase* mule : mules_) result = mule->SuspendDevice() && result;
  return result;
}

bool SparseDeviceApplication::OnResume() {
  bool result = true;
  for (SparseDeviceMuleBase* mule : mules_) result = mule->ResumeDevice() && result;
  return result;
}

void SparseDeviceApplication::HandleSuspend() {
  if (!OnSuspend()) QV_LOG(LOG_LEVEL_ERROR, "Failed to handle application suspend");
}

void SparseDeviceApplication::HandleResume() {
  if (!OnResume()) QV_LOG(LOG_LEVEL_ERROR, "Failed to handle application resume");
}

// The fastest device sets the pace of the main loop. The result is at least 1.0, also with no
// devices, so the loop ticks at least once a second.
float SparseDeviceApplication::GetUpdateHertz() {
  float hz = 1.0f;
  for (SparseDeviceMuleBase* mule : mules_) {
    const float deviceHz = mule->GetDeviceUpdateHertz();
    if (deviceHz > hz) hz = deviceHz;
  }
  return hz;
}

// ---- Main-loop tick and heartbeat ----

int64_t SparseDeviceApplication::UpdatePeriodNs(float hz) {
  // NaN fails the comparison and lands here too, giving no sleep. Rates below 1 are raised to 1
  // next, so the longest period is one second.
  if (!(hz < kUnlimitedHertz)) return 0;
  if (!(hz >= 1.0f)) hz = 1.0f;
  // The fraction of a microsecond is cut off before scaling: 30 Hz gives 33333.3, then 33333, then
  // 33333000 ns.
  const float microseconds = 1e6f / hz;
  return static_cast<int64_t>(microseconds) * 1000;
}

bool SparseDeviceApplication::OnUpdate() {
  const int64_t period = UpdatePeriodNs(GetUpdateHertz());
  if (period > 0) {
    QV_LOG(LOG_LEVEL_TRACE, "Sleeping for [ %llu ]", static_cast<unsigned long long>(period / kNsPerMs));
    // Sleeps until a point in time, not for a fixed span, so the work since the last tick counts
    // towards the period.
    timeSource_->SleepUntilNs(lastUpdateTime_ + period);
  }
  const int64_t now = timeSource_->NowNs();
  // Takes the actual time and not the planned one, so a late tick is not made up by a burst. At 10
  // Hz, a tick that comes at 250 ms instead of 100 ms is followed by one at 350 ms.
  lastUpdateTime_ = now;
  if (serverHeartbeatListener_ == nullptr) return true;
  // Queued heartbeats are read before the limit is tested, so one that arrived during a long stall
  // still counts and does not end the run.
  if (DrainHeartbeats()) OnServerHeartbeat();
  if (heartbeatWatchdogEnabled_ && now >= lastHeartbeatTime_ + limits_.heartbeatLimitNs) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to observe heartbeat from Vek, exiting");
    SetQuit();
  }
  return true;
}

void SparseDeviceApplication::OnServerHeartbeat() {
  lastHeartbeatTime_ = timeSource_->NowNs();
  QV_LOG(LOG_LEVEL_VERBOSE, "Saw Vek heartbeat");
}

// Empties the queue and reports whether anything was there; several waiting heartbeats count as
// one sign of life.
bool SparseDeviceApplication::DrainHeartbeats() {
  if (serverHeartbeatListener_ == nullptr) return false;
  // The loop runs at the fastest device rate: skip the receive when the
  // listener is known to hold nothing (one cheap check instead).
  if (AMessageContext* context = serverHeartbeatListener_->GetContext()) {
    // FindReadyReaders works on arrays, so the single listener is passed as an array of one, with
    // one result flag.
    AMessageReader* reader = serverHeartbeatListener_;
    bool ready = true;
    context->FindReadyReaders(&reader, 1, &ready);
    if (!ready) return false;
  }
  bool any = false;
  while (serverHeartbeatListener_->ReceiveNext(0, nullptr) != nullptr) any = true;
  return any;
}

bool SparseDeviceApplication::OnShutdown() {
  DrainHeartbeats();
  return true;
}

// Asks the Vek where its heartbeat is published and subscribes there. The member is set only after
// the subscription succeeded, so after a failure OnUpdate still sees no new listener.
bool SparseDeviceApplication::OnInitialization() {
  vek::GetServerHeartbeatEventAddress request;
  vek::GetServerHeartbeatEventAddress::Reply reply;
  if (!SendServerRequest(request, &reply, limits_.heartbeatAddressTimeoutMs)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to GetServerHeartbeatEventAddress");
    return false;
  }
  AMessageContext* context = ServerContext();
  AMessagePipeEventListener* listener = nullptr;
  if (context != nullptr) {
    listener = context->GetPipeProvider()->GetEventListener(MessageAddress::FromString(reply.address()),
                                                            GetApplicationLabel(), true);
  }
  if (listener == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to GetEventListener for serverHeartbeatEventListener @ %s",
           reply.address().c_str());
    return false;
  }
  try {
    // Subscribe may throw; the exception is turned into a failed initialization so that it does
    // not leave the run.
    listener->Subscribe(vek::ServerHeartbeat().GetTypeName());
  } catch (const std::exception& e) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to subscribe to the Vek heartbeat: %s", e.what());
    return false;
  }
  serverHeartbeatListener_ = listener;
  // The limit is counted from here, so the time the devices took to set up is not taken for
  // missing heartbeats.
  lastHeartbeatTime_ = timeSource_->NowNs();
  lastUpdateTime_ = timeSource_->NowNs();
  const char* debugVek = std::getenv("QV_DEBUG_VEK");
  // Only the exact value "1" turns the watchdog off; unset, "0" or "true" leave it on.
  heartbeatWatchdogEnabled_ = !(debugVek != nullptr && std::string(debugVek) == "1");
  return true;
}

// ---- Requests to the Vek ----

AMessagePipeRequestReply* SparseDeviceApplication::GetServerRequestReply() {
  // The pipe is kept between requests and asked for again once it has been shut down.
  if (serverRequestReply_ != nullptr && !serverRequestReply_->IsShutdown()) return serverRequestReply_;
  AMessageContext* context = ServerContext();
  serverRequestReply_ =
      context != nullptr ? context->GetPipeProvider()->GetRequestReplyClient(context->GetAddress(), "") : nullptr;
  if (serverRequestReply_ == nullptr) QV_LOG(LOG_LEVEL_ERROR, "Failed to GetRequestReplyClient for VEK connection");
  return serverRequestReply_;
}

AMessagePipeRequestReply* SparseDeviceApplication::GetDeviceRequestReplyPipe(const std::string& deviceName,
                                                                            const std::string& identity) {
  // After an abandoned start-up no request goes out, and the caller gets null.
  if (Abandoned(vek::GetDeviceRequestReplyAddress())) return nullptr;
  AMessagePipeRequestReply* vek = GetServerRequestReply();
  AMessageContext* context = ServerContext();
  return VekConnection::RequestDeviceRequestReplyPipe(
      vek, context != nullptr ? context->GetPipeProvider() : nullptr,
      {deviceName, identity, true, GetApplicationLabel()}, kDeviceAddressTimeoutMs);
}

// The caller already has the address, so the Vek is not asked and the check for an abandoned
// start-up is not needed.
AMessagePipeRequestReply* SparseDeviceApplication::GetDeviceRequestReplyPipeFromAddress(
    const std::string& deviceName, const std::string& addressText, const std::string& identity) {
  AMessageContext* context = ServerContext();
  return VekConnection::DeviceRequestReplyPipeAt(context != nullptr ? context->GetPipeProvider() : nullptr,
                                                 {deviceName, identity, true, GetApplicationLabel()}, addressText);
}

bool SparseDeviceApplication::RegisterApplication() {
  AMessagePipeRequestReply* pipe = GetServerRequestReply();
  // Without a pipe nothing can be sent; an id from an earlier registration still counts as
  // success.
  if (pipe == nullptr) return applicationId_.load() != 0;
  vek::RegisterDeviceApplication request;
  request.set_application_name(GetApplicationName());
  request.set_application_label(GetApplicationLabel());
  request.set_pid(static_cast<int64_t>(Process::GetCurrentProcessId()));
  vek::RegisterDeviceApplication::Reply reply;
  vek::RegisterDeviceApplication::Error error;
  if (!MessageUtils::SendReceive(pipe, request, &reply, &error, limits_.registerTimeoutMs)) return false;
  // A protobuf message is initialized when its required fields are set, which serves here as the
  // sign that the Vek answered with an error. SendReceive returning false is the other case, in
  // which there is no usable answer.
  if (error.IsInitialized()) {
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_ERROR, "Failed to register: %s", PrintableText(error.message()).c_str());
    return false;
  }
  applicationId_.store(reply.device_application_id());
  // An id of 0 stands for not registered, so a reply that carries it is a failure.
  return applicationId_.load() != 0;
}

// Uses the pipe that registration left behind and does not make a new one. True means that the Vek
// accepted the report, even if a quit came meanwhile.
bool SparseDeviceApplication::ReportInitialization() {
  if (serverRequestReply_ == nullptr) return false;
  vek::ReportDeviceApplicationInitialized request;
  request.set_device_application_id(applicationId_.load());
  if (Abandoned(request)) return false;
  vek::ReportDeviceApplicationInitialized::Reply reply;
  vek::ReportDeviceApplicationInitialized::Error error;
  if (!MessageUtils::SendReceive(serverRequestReply_, request, &reply, &error, limits_.reportTimeoutMs)) return false;
  if (error.IsInitialized()) {
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_ERROR, "Failed to report initialization: %s", PrintableText(error.message()).c_str());
    return false;
  }
  {
    // A quit while the report was on its way abandoned the start-up all
    // the same.
    std::lock_guard<std::mutex> lock(quitMutex_);
    // The counterpart of the test in SetQuit: under the same mutex, whichever comes first wins, so
    // start-up is never both reported and abandoned.
    if (!quit_.load()) startupReported_ = true;
  }
  return true;
}

// Refuses only while start-up counts as abandoned; a quit after the report does not block
// requests.
bool SparseDeviceApplication::Abandoned(const google::protobuf::MessageLite& request) const {
  if (!startupAbandoned_.load()) return false;
  QV_LOG(LOG_LEVEL_INFO, "Quitting during start-up: %s not sent", request.GetTypeName().c_str());
  return true;
}

// Not subject to Abandoned, so it is sent after an abandoned start-up as well. The id is cleared
// whatever the answer, which makes a second call do nothing and leaves the terminator nothing to
// unregister.
bool SparseDeviceApplication::UnregisterApplication() {
  if (applicationId_.load() == 0) return true;
  if (serverRequestReply_ != nullptr && !serverRequestReply_->IsShutdown()) {
    vek::UnregisterDeviceApplication request;
    request.set_device_application_id(applicationId_.load());
    vek::UnregisterDeviceApplication::Reply reply;
    MessageUtils::SendReceive(serverRequestReply_, request, &reply, limits_.unregisterTimeoutMs);
  }
  applicationId_.store(0);
  serverRequestReply_ = nullptr;
  return true;
}

}  // namespace qv


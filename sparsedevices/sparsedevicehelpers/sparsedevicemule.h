// The device thread host ("mule"): one device of type T on a thread of its
// own.
//
// StartDevice starts the thread, which builds T with the command handler,
// runs Init (with the manifest data and the application), then
// FinishInitialization and Start, and signals ready; StartDevice returns once
// the build is over ("Unable the build the sparse device." and false when it
// failed). Each cycle of the thread then
//   1. takes the queue that collected work since the last cycle (the other
//      queue starts collecting) and adds a copy of every recurring task;
//   2. calls the device's Update unless the device asked to stop (then it
//      waits about 1 ms instead, until the application stops the host);
//   3. runs the cycle's tasks, smallest priority first, while no more than
//      32 ms have passed (tested before each task, so one long task overruns);
//   4. carries left-over tasks into the next cycle, except those of kind
//      kDroppableTask, and drops the recurring task named by
//      RemoveRecurringTask.
// After the last cycle the host stops taking work, destroys the device on its
// own thread and runs what is left in the queues (queue 0, then queue 1).
//
// Cross-thread calls into the device go through RunOnDeviceThread: it posts a
// task that is never dropped and waits for its result. It refuses (returns an
// empty optional, or false for a void call) when the host takes no work (no
// thread yet, or the thread has left its loop), and gives the same empty
// result when the device is gone by the time the task runs. Called on the
// device thread itself it runs at once.
//
// T needs: T(handler, std::shared_ptr<TimeSource>) - the host hands the
// device its own time source - or else T(handler); bool Init(const ManifestProcessor::ManifestData&,
// SparseDeviceOwner*); bool FinishInitialization(); bool Start();
// bool Update(); bool IsStopRequested(); DeviceDescriptor* GetDescriptor();
// float GetUpdateHertz(); void SetPostInitPending(); bool OnSuspend();
// bool OnResume(). The stop flag, the update rate and the post-init flag must
// be safe to use from another thread (atomics).
//
// Threads: StartDevice, StopDevice, IsRunning, IsStopRequested, GetDevice,
// GetDeviceUpdateHertz and SetDevicePostInitPending are for the thread that
// owns the host (the application's main thread). PostTask,
// RegisterRecurringTask, RemoveRecurringTask and RunOnDeviceThread may be
// called from any thread. mutex_ guards device_ (written only by the device
// thread, under it), ready_, detectEventsBeforeReady_, closed_, taskQueues_, currentQueue_ and
// registeredTasks_; the device thread reads device_ without it. The cycle's
// own queue is touched only by the device thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logger.h"
#include "manifestprocessor.h"
#include "osutils.h"
#include "sparsedeviceapplication.h"
#include "sparsedeviceeventwait.h"
#include "sparsedevicemulebase.h"
#include "statscollector.h"
#include "timesource.h"

namespace qv {

// The device as the application sees it. Overload this for a device type
// that is not a SparseDevice (test devices) to return null.
template <typename T>
std::shared_ptr<SparseDevice> ToSparseDevice(const std::shared_ptr<T>& device) {
  return device;
}

// One queued unit of work of a host.
struct MuleTask {
  uint32_t kind = 0;  // kDroppableTask: dropped, not carried over, when out of budget
  std::function<void()> task;
  int32_t priority = 0;  // smaller runs first
};

// Orders a heap so that the smallest priority is on top.
struct MuleTaskOrder {
  bool operator()(const MuleTask& a, const MuleTask& b) const { return a.priority > b.priority; }
};

using MuleTaskQueue = std::priority_queue<MuleTask, std::vector<MuleTask>, MuleTaskOrder>;

template <typename T>
class SparseDeviceMule : public SparseDeviceMuleBase {
 public:
  static constexpr uint32_t kDroppableTask = 1;
  static constexpr uint32_t kKeptTask = 0;
  static constexpr uint64_t kNoTask = ~uint64_t{0};
  static constexpr int64_t kTaskBudgetNs = 32LL * 1000 * 1000;
  static constexpr int64_t kStopWaitNs = 1000 * 1000;
  // SetDetectEventsBeforeReady: how long the registration event is awaited.
  static constexpr int64_t kDetectEventsTimeoutMs = 15000;
  static constexpr int64_t kDetectEventsIntervalMs = 1000;
  static constexpr unsigned long kTimerSlackNs = 1000;

  explicit SparseDeviceMule(std::shared_ptr<TimeSource> timeSource = RealTimeSource())
      : timeSource_(std::move(timeSource)) {}
  ~SparseDeviceMule() override { StopDevice(); }
  SparseDeviceMule(const SparseDeviceMule&) = delete;
  SparseDeviceMule& operator=(const SparseDeviceMule&) = delete;

  // Starts the device thread and waits until the device is built.
  template <typename Handler>
  bool StartDevice(const ManifestProcessor::ManifestData& manifest, SparseDeviceApplication* application,
                   Handler handler) {
    StopDevice();
    std::unique_lock<std::mutex> lock(mutex_);
    running_.store(true);
    ready_ = false;
    closed_ = false;
    thread_ = std::thread([this, manifest, application, h = std::move(handler)]() mutable {
      UpdateLoop(manifest, application, std::move(h));
    });
    readyCondition_.wait(lock, [this] { return ready_ || !running_.load(); });
    if (!device_) {
      if (application == nullptr || !application->IsQuitRequested()) {
        QV_LOG(LOG_LEVEL_ERROR, "Unable the build the sparse device.");
      }
      running_.store(false);
      ready_ = false;
      return false;
    }
    return true;
  }

  void StopDevice() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_.store(false);
      ready_ = false;
    }
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == thread_.get_id()) return;  // the loop ends by itself
    QV_LOG(LOG_LEVEL_VERBOSE, "Joining thread...");
    thread_.join();
    QV_LOG(LOG_LEVEL_VERBOSE, "Joined!");
  }

  bool IsRunning() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_.load() && device_ != nullptr;
  }

  DeviceDescriptor* GetDeviceDescriptor() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_ ? device_->GetDescriptor() : nullptr;
  }

  bool IsStopRequested() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_ ? device_->IsStopRequested() : false;
  }

  std::weak_ptr<SparseDevice> GetDevice() override { return ToSparseDevice(GetTypedDevice().lock()); }

  // The device as its own type (empty without one).
  std::weak_ptr<T> GetTypedDevice() {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_;
  }

  float GetDeviceUpdateHertz() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_ ? device_->GetUpdateHertz() : 0.0f;
  }

  void SetDevicePostInitPending() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_) device_->SetPostInitPending();
  }

  bool SuspendDevice() override { return RunOnDeviceThread([](T& d) { return d.OnSuspend(); }).value_or(true); }
  bool ResumeDevice() override { return RunOnDeviceThread([](T& d) { return d.OnResume(); }).value_or(true); }

  // Queues a one-shot task for the next cycle; false once the host takes no
  // work.
  bool PostTask(std::function<void()> task, int32_t priority = 0, uint32_t kind = kKeptTask) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    taskQueues_[currentQueue_].push(MuleTask{kind, std::move(task), priority});
    return true;
  }

  // A task run in every cycle until removed (a second registration under the
  // same key replaces the first).
  void RegisterRecurringTask(uint64_t key, std::function<void()> task, int32_t priority = 0,
                             uint32_t kind = kKeptTask) {
    std::lock_guard<std::mutex> lock(mutex_);
    registeredTasks_[key] = MuleTask{kind, std::move(task), priority};
  }
  // Drops the recurring task `key` at the end of the next cycle.
  void RemoveRecurringTask(uint64_t key) { taskToRemove_.store(key); }

  // Runs fn(device) on the device thread and waits for its result; see the
  // header comment. An exception thrown by fn is rethrown here.
  template <typename F>
  auto RunOnDeviceThread(F&& fn, int32_t priority = 0) {
    using R = std::invoke_result_t<F&, T&>;
    if constexpr (std::is_void_v<R>) {
      return RunAndWait([&fn](T& device) { fn(device); }, priority);
    } else {
      std::optional<R> result;
      RunAndWait([&fn, &result](T& device) { result.emplace(fn(device)); }, priority);
      return result;
    }
  }

  StatsCollector& GetStats() { return stats_; }  // device thread only

  // Before StartDevice: hold back the ready signal until the device saw its
  // qv.vek.DeviceRegisteredEvent (UpdateDevicesAndDetectEvents, 15 s, 1 s;
  // the application's quit ends the wait).
  void SetDetectEventsBeforeReady(bool detect) {
    std::lock_guard<std::mutex> lock(mutex_);
    detectEventsBeforeReady_ = detect;
  }

 private:
  // True when body ran with a device.
  bool RunAndWait(const std::function<void(T&)>& body, int32_t priority) {
    if (std::this_thread::get_id() == deviceThreadId_.load()) {
      if (!device_) return false;
      body(*device_);
      return true;
    }
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> future = done->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
      taskQueues_[currentQueue_].push(MuleTask{kKeptTask,
                                               [this, &body, done] {
                                                 try {
                                                   if (!device_) {
                                                     done->set_value(false);
                                                     return;
                                                   }
                                                   body(*device_);
                                                   done->set_value(true);
                                                 } catch (...) {
                                                   done->set_exception(std::current_exception());
                                                 }
                                               },
                                               priority});
    }
    return future.get();
  }

  template <typename Handler>
  std::shared_ptr<T> BuildInitedDevice(const ManifestProcessor::ManifestData& manifest,
                                       SparseDeviceApplication* application, Handler handler) {
    std::shared_ptr<T> device;
    if constexpr (std::is_constructible_v<T, Handler, std::shared_ptr<TimeSource>>) {
      device = std::make_shared<T>(std::move(handler), timeSource_);
    } else {
      device = std::make_shared<T>(std::move(handler));
    }
    // A quit during the start-up (a signal, say) leaves the device
    // unfinished: released here, it unregisters what was registered.
    const auto quitting = [application] { return application != nullptr && application->IsQuitRequested(); };
    if (!device->Init(manifest, application) || quitting()) {
      if (quitting()) {
        QV_LOG(LOG_LEVEL_INFO, "Quit during the start-up of %s: it is not started", manifest.deviceName.c_str());
      } else {
        QV_LOG(LOG_LEVEL_ERROR, "Failed to initialize sparse device");
      }
      return nullptr;
    }
    if (!device->FinishInitialization()) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to finish initialization of sparse device");
      return nullptr;
    }
    if (!device->Start()) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to start sparse device");
      return nullptr;
    }
    return device;
  }

  template <typename Handler>
  void UpdateLoop(const ManifestProcessor::ManifestData& manifest, SparseDeviceApplication* application,
                  Handler handler) {
    deviceThreadId_.store(std::this_thread::get_id());
    SetThreadName(manifest.deviceName);
    // The ticks sleep to deadlines a millisecond apart; the default timer
    // slack (50 us) would make every wake-up that much late.
    SetThreadTimerSlackNs(kTimerSlackNs);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      device_ = BuildInitedDevice(manifest, application, std::move(handler));
    }
    if (DetectEventsBeforeReady() && device_) {
      const std::shared_ptr<SparseDevice> asSparseDevice = ToSparseDevice(device_);
      if (asSparseDevice) {
        // A quit (a signal during start-up) ends the wait at once.
        UpdateDevicesAndDetectEvents({asSparseDevice.get()}, kDetectEventsTimeoutMs, kDetectEventsIntervalMs,
                                     *timeSource_, [application] {
                                       return application != nullptr && application->IsQuitRequested();
                                     });
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_ = true;
    }
    readyCondition_.notify_all();
    if (device_) {
      while (running_.load()) RunCycle();
    }
    Finish();
  }

  bool DetectEventsBeforeReady() {
    std::lock_guard<std::mutex> lock(mutex_);
    return detectEventsBeforeReady_;
  }

  void RunCycle() {
    ScopedStatTimer cycleTimer(updateLoopRunMarker_, stats_);
    MuleTaskQueue* cycle = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cycle = &taskQueues_[currentQueue_];
      currentQueue_ = (currentQueue_ - 1) & 1;
      for (const auto& entry : registeredTasks_) cycle->push(entry.second);
    }
    if (!device_->IsStopRequested()) {
      device_->Update();
    } else {
      timeSource_->SleepForNs(kStopWaitNs);
    }
    {
      ScopedStatTimer sendTimer(updateLoopSendPendingMarker_, stats_);
      const int64_t deadline = timeSource_->NowNs() + kTaskBudgetNs;
      while (!cycle->empty() && timeSource_->NowNs() <= deadline) {
        MuleTask task = cycle->top();
        cycle->pop();
        task.task();
      }
    }
    readyCondition_.notify_all();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cycle->empty()) {
      QV_LOG(LOG_LEVEL_VERBOSE, "%d tasks haven't been finished", static_cast<int>(cycle->size()));
      MuleTaskQueue& next = taskQueues_[currentQueue_];
      while (!cycle->empty()) {
        if (cycle->top().kind != kDroppableTask) next.push(cycle->top());
        cycle->pop();
      }
    }
    const uint64_t remove = taskToRemove_.exchange(kNoTask);
    if (remove != kNoTask) registeredTasks_.erase(remove);
  }

  // After the last cycle, or after a failed build.
  void Finish() {
    std::shared_ptr<T> dying;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      dying = std::move(device_);
    }
    dying.reset();  // the device ends here, on its own thread, unless someone still holds it
    for (MuleTaskQueue& queue : taskQueues_) {
      while (!queue.empty()) {
        MuleTask task = queue.top();
        queue.pop();
        task.task();
      }
    }
    deviceThreadId_.store(std::thread::id());
  }

  std::shared_ptr<TimeSource> timeSource_;
  std::shared_ptr<T> device_;
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<std::thread::id> deviceThreadId_{};
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> taskToRemove_{kNoTask};
  bool ready_ = false;
  bool detectEventsBeforeReady_ = false;
  bool closed_ = true;  // takes no work: no thread yet, or the loop has ended
  std::condition_variable readyCondition_;
  MuleTaskQueue taskQueues_[2];
  uint32_t currentQueue_ = 0;
  std::unordered_map<uint64_t, MuleTask> registeredTasks_;
  StatsCollector stats_;
  ProfileMarker updateLoopRunMarker_ = QV_PROFILE_MARKER("SparseDeviceMule_UpdateLoopRun");
  ProfileMarker updateLoopSendPendingMarker_ = QV_PROFILE_MARKER("SparseDeviceMule_UpdateLoopSendPending");
};

}  // namespace qv

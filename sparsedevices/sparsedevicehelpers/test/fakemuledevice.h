// A device type for host tests: no transport, every step scripted.
//
// The script is the "command handler" the host passes to the constructor; it
// records what ran on which thread and lets a test hold the device inside
// Update (Gate) while it queues work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manifestprocessor.h"

namespace qv {

class SparseDevice;
class SparseDeviceApplication;
struct DeviceDescriptor;

namespace testing {

struct DeviceScript {
  bool initOk = true;
  bool finishOk = true;
  bool startOk = true;
  std::atomic<float> updateHertz{10.0f};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> postInitPending{false};
  std::atomic<int> updates{0};
  std::atomic<int> destroyed{0};
  std::thread::id builtOn;      // written on the device thread before ready
  std::thread::id destroyedOn;  // read after the host was stopped
  std::function<void()> onUpdate;  // set before the start

  std::mutex mutex;
  std::vector<std::string> log;  // guarded by mutex
  void Note(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(entry);
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
};

// Holds the device thread inside Update until released.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    waiting_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Device thread.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = !open_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    waiting_ = false;
  }
  // Waits until the device thread is held at the gate.
  void WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return waiting_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  bool waiting_ = false;
};

class FakeMuleDevice {
 public:
  explicit FakeMuleDevice(std::shared_ptr<DeviceScript> script) : script_(std::move(script)) {
    script_->builtOn = std::this_thread::get_id();
  }
  ~FakeMuleDevice() {
    script_->destroyedOn = std::this_thread::get_id();
    script_->destroyed.fetch_add(1);
  }
  bool Init(const ManifestProcessor::ManifestData& manifest, SparseDeviceApplication*) {
    name_ = manifest.deviceName;
    return script_->initOk;
  }
  bool FinishInitialization() { return script_->finishOk; }
  bool Start() { return script_->startOk; }
  bool Update() {
    script_->updates.fetch_add(1);
    if (script_->onUpdate) script_->onUpdate();
    std::this_thread::yield();
    return true;
  }
  bool IsStopRequested() { return script_->stopRequested.load(); }
  DeviceDescriptor* GetDescriptor() { return nullptr; }
  float GetUpdateHertz() { return script_->updateHertz.load(); }
  void SetPostInitPending() { script_->postInitPending.store(true); }
  bool OnSuspend() {
    script_->Note("suspend");
    return true;
  }
  bool OnResume() {
    script_->Note("resume");
    return false;
  }
  const std::string& Name() const { return name_; }
  DeviceScript& Script() { return *script_; }

 private:
  std::shared_ptr<DeviceScript> script_;
  std::string name_;
};

// The application sees test devices as no SparseDevice at all.
inline std::shared_ptr<SparseDevice> ToSparseDevice(const std::shared_ptr<FakeMuleDevice>&) { return nullptr; }

inline ManifestProcessor::ManifestData FakeManifest(const std::string& name, float hz = 10.0f) {
  ManifestProcessor::ManifestData data;
  data.deviceType = "Generic";
  data.deviceName = name;
  data.updateHertz = hz;
  return data;
}

}  // namespace testing
}  // namespace qv

// A device application for tests: it hosts one FakeMuleDevice per entry of
// `devices` (name, rate, script), each on its own SparseDeviceMule, and
// records which hooks ran. Used in-process by the application tests and by
// the child-process helper (testapplication_main.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakemuledevice.h"
#include "sparsedeviceapplication.h"
#include "sparsedevicemule.h"

namespace qv {
namespace testing {

class TestApplication : public SparseDeviceApplication {
 public:
  using Mule = SparseDeviceMule<FakeMuleDevice>;
  struct DeviceSpec {
    std::string name;
    float hz = 10.0f;
    std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>();
  };

  explicit TestApplication(std::shared_ptr<TimeSource> time = RealTimeSource())
      : SparseDeviceApplication(time), time_(std::move(time)) {}
  ~TestApplication() override { Shutdown(); }

  bool StartDevices() override {
    startDevicesCalls.fetch_add(1);
    for (DeviceSpec& spec : devices) {
      spec.script->updateHertz.store(spec.hz);
      hosts.push_back(std::make_unique<Mule>(time_));
      if (!StartMuleDevice(*hosts.back(), FakeManifest(spec.name, spec.hz), this, spec.script)) return false;
    }
    return true;
  }
  bool OnShutdown() override {
    onShutdownCalls.fetch_add(1);
    if (shutdownHook) shutdownHook();
    return SparseDeviceApplication::OnShutdown();
  }
  bool ProcessInputCommand(const std::string& line) override {
    if (line == "ping") {
      pings.fetch_add(1);
      return true;
    }
    return SparseDeviceApplication::ProcessInputCommand(line);
  }

  std::vector<DeviceSpec> devices;
  std::vector<std::unique_ptr<Mule>> hosts;
  std::function<void()> shutdownHook;  // set before Run
  std::atomic<int> startDevicesCalls{0};
  std::atomic<int> onShutdownCalls{0};
  std::atomic<int> pings{0};

 private:
  std::shared_ptr<TimeSource> time_;
};

}  // namespace testing
}  // namespace qv

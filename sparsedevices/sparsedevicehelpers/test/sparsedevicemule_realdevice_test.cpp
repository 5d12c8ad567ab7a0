// The host and the application with a real framework device against the
// stand-in Vek (real clock; nothing here asserts timing).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "fakemuledevice.h"
#include "sparsedevice.h"
#include "sparsedeviceapplication.h"
#include "sparsedeviceeventwait.h"
#include "sparsedevicemule.h"
#include "logcapture.h"
#include "vekevents.pb.h"
#include "vekstandin.h"
#include "waituntil.h"

namespace qv {
namespace testing {
namespace {

class PlainDevice : public SparseDevice {
 public:
  explicit PlainDevice(std::shared_ptr<std::atomic<int>> updates, std::shared_ptr<TimeSource> time = RealTimeSource())
      : SparseDevice(0, std::move(time)), updates_(std::move(updates)) {}
  bool OnUpdate() override {
    updates_->fetch_add(1);
    return true;
  }

 private:
  std::shared_ptr<std::atomic<int>> updates_;
};

class PlainApplication : public SparseDeviceApplication {
 public:
  PlainApplication() {
    auto& record = GetManifestProcessor().GetMutableApplication();
    record.applicationName = "PlainApp";
    record.applicationLabel = "Plain App";
  }
  ~PlainApplication() override { Shutdown(); }
  bool StartDevices() override { return StartMuleDevice(mule, FakeManifest("Plain", 50.0f), this, updates); }
  bool OnStarted(std::shared_ptr<SparseDevice> device) override {
    startedWithHostsDevice = device != nullptr && device == mule.GetDevice().lock();
    return true;
  }

  SparseDeviceMule<PlainDevice> mule;
  std::shared_ptr<std::atomic<int>> updates = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> startedWithHostsDevice{false};
};

TEST(RealDeviceTest, TheApplicationRunsAFrameworkDeviceFromRegistrationToUnregistration) {
  standins::VekStandIn vek;
  ASSERT_TRUE(vek.Start());
  ::setenv("QV_VEK_ADDRESS", vek.RequestAddress().c_str(), 1);
  {
    std::istringstream noInput;
    PlainApplication app;
    app.SetConsoleInput(&noInput);
    std::thread runner([&] { EXPECT_TRUE(app.Run()); });
    ASSERT_TRUE(vek.WaitFor("qv.vek.ReportDeviceApplicationInitialized", 60000));
    for (int i = 0; i < 5000 && app.updates->load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(app.updates->load(), 3);
    EXPECT_TRUE(app.startedWithHostsDevice.load());
    EXPECT_EQ(app.GetUpdateHertz(), 50.0f);
    EXPECT_TRUE(app.mule.RunOnDeviceThread([](PlainDevice& d) { return d.GetUpdateHertz(); }).has_value());
    app.RequestQuitApplication();
    runner.join();
    EXPECT_FALSE(app.mule.IsRunning());
  }
  ::unsetenv("QV_VEK_ADDRESS");
  const std::vector<std::string> types = vek.Log().RequestTypes();
  auto at = [&types](const char* type) {
    return std::find(types.begin(), types.end(), type) - types.begin();
  };
  ASSERT_LT(at("qv.vek.RegisterSparseDevice"), static_cast<long>(types.size()));
  // Device registered after the application, unregistered before it.
  EXPECT_LT(at("qv.vek.RegisterDeviceApplication"), at("qv.vek.RegisterSparseDevice"));
  EXPECT_LT(at("qv.vek.ReportSparseDeviceInitialized"), at("qv.vek.ReportDeviceApplicationInitialized"));
  EXPECT_LT(at("qv.vek.UnregisterSparseDevice"), at("qv.vek.UnregisterDeviceApplication"));
  EXPECT_EQ(types.back(), "qv.vek.UnregisterDeviceApplication");
}

TEST(EventWaitTest, AnEmptyListNeedsNoWaitAndTheDefaultSettleIsAQuarterOfTheTimeout) {
  LogCapture capture;
  EXPECT_TRUE(UpdateDevicesAndDetectEvents({}, 15000, INT64_MAX));
  EXPECT_EQ(capture.Warnings(), (std::vector<std::string>{"No devices in list"}));
  EXPECT_EQ(EffectiveSettleMs(15000, INT64_MAX), 3750);
  EXPECT_EQ(EffectiveSettleMs(15000, 1000), 1000);
}

TEST(EventWaitTest, TheWaitEndsAfterTheSettleTimeOnceTheEventCameAndFailsWithoutIt) {
  standins::VekStandIn vek;
  ASSERT_TRUE(vek.Start());
  ::setenv("QV_VEK_ADDRESS", vek.RequestAddress().c_str(), 1);
  for (bool publish : {false, true}) {
    SCOPED_TRACE(publish);
    // Without the event the device's ticks move the wait's clock past its
    // deadline; with it the wait has a clock of its own that moves only once
    // the event was seen (a subscriber hears nothing for its first moments).
    auto deviceClock = std::make_shared<FakeTimeSource>();
    auto waitClock = publish ? std::make_shared<FakeTimeSource>() : deviceClock;
    PlainDevice device(std::make_shared<std::atomic<int>>(0), deviceClock);
    ASSERT_TRUE(device.Init(FakeManifest(publish ? "Seen" : "Unseen", 10.0f), nullptr));
    LogCapture capture(LOG_LEVEL_VERBOSE);
    std::atomic<bool> done{false};
    std::thread publisher([&] {
      vek::DeviceRegisteredEvent event;
      event.set_device("Other");
      event.set_type("Generic");
      event.set_device_id(99);
      // Published until the device saw it, for up to a minute of a loaded
      // machine.
      const bool seen = publish && WaitUntil(
                                       [&] {
                                         if (capture.Has("Saw event qv.vek.DeviceRegisteredEvent")) return true;
                                         vek.PublishServerEvent(event);
                                         return done.load();
                                       },
                                       60000);
      // Then the wait's clock moves in steps until the wait is over: the
      // wait starts its settle time again at every event it sees, and
      // events published before it saw the first can still come. If the
      // event never came, the clock passes the deadline at once, so the
      // wait ends and the test fails instead of hanging.
      const int64_t step = (seen ? 1LL : 20LL) * 1000 * 1000 * 1000;
      if (publish) WaitUntil([&] { return done.load() || (waitClock->Advance(step), false); }, 60000);
    });
    const int64_t start = waitClock->NowNs();
    const bool result = UpdateDevicesAndDetectEvents({&device}, 15000, INT64_MAX, *waitClock);
    done.store(true);
    publisher.join();
    const int64_t clock = waitClock->NowNs();
    EXPECT_EQ(result, publish);
    if (publish) {
      EXPECT_TRUE(capture.Has("Saw event qv.vek.DeviceRegisteredEvent"));
      EXPECT_GT(clock - start, 3750LL * 1000 * 1000);
    } else {
      EXPECT_EQ(capture.Warnings(), (std::vector<std::string>{"Failed to see any expected events"}));
      EXPECT_GT(clock - start, 15000LL * 1000 * 1000);
    }
  }
  ::unsetenv("QV_VEK_ADDRESS");
}

// The wait's clock never moves and no event comes: only the quit, asked
// before each round of updates, ends it, at once and without a warning.
TEST(EventWaitTest, AQuitEndsTheWaitAtOnce) {
  standins::VekStandIn vek;
  ASSERT_TRUE(vek.Start());
  ::setenv("QV_VEK_ADDRESS", vek.RequestAddress().c_str(), 1);
  PlainDevice device(std::make_shared<std::atomic<int>>(0), std::make_shared<FakeTimeSource>());
  ASSERT_TRUE(device.Init(FakeManifest("Quitting", 10.0f), nullptr));
  FakeTimeSource waitClock;
  int asked = 0;
  LogCapture capture;
  EXPECT_FALSE(UpdateDevicesAndDetectEvents({&device}, 15000, INT64_MAX, waitClock, [&] { return ++asked > 3; }));
  EXPECT_EQ(asked, 4);
  EXPECT_TRUE(capture.Warnings().empty()) << ::testing::PrintToString(capture.Warnings());
  ::unsetenv("QV_VEK_ADDRESS");
}

}  // namespace
}  // namespace testing
}  // namespace qv

/*
 * Checks how SparseDeviceMule hosts a device on its own thread: starting, failing to start,
 * stopping, restarting, running queued and recurring tasks, and answering calls that wait for a
 * result. A fake clock and a shared DeviceScript control time and the device's behaviour, and the
 * script also records what the device did. Tests that depend on cycle boundaries hold the device
 * inside Update with a gate, post work while it is held and step on with NextCycle. They open the
 * gate before they wait for the stop to finish, and read unsynchronised results after it.
 */
#include "sparsedevicemule.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fakemuledevice.h"
#include "logcapture.h"

namespace qv {
namespace testing {
namespace {

using Mule = SparseDeviceMule<FakeMuleDevice>;

// The mule is a local of the test body, so it is destroyed before the clock, script and gate here,
// which its device thread uses.
class MuleTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeTimeSource> clock_ = std::make_shared<FakeTimeSource>();
  std::shared_ptr<DeviceScript> script_ = std::make_shared<DeviceScript>();
  Gate gate_;

  // Starts a mule whose device stops at the gate in every Update while the
  // gate is closed.
  void StartGated(Mule& mule) {
    // The hook is set before StartDevice, so the device thread finds it from its first Update on.
    script_->onUpdate = [this] { gate_.Pass(); };
    gate_.Close();
    // An ASSERT in a helper returns from the helper, not from the test that called it.
    ASSERT_TRUE(mule.StartDevice(FakeManifest("Dev"), nullptr, script_));
    gate_.WaitHeld();
  }
  // Lets the held cycle finish and holds the device again in the next one.
  void NextCycle() {
    // The count is read while the device is still held. Read after Open, it could already include
    // the released cycle, and the loop would wait for one more.
    const int before = script_->updates.load();
    gate_.Close();
    gate_.Open();
    while (script_->updates.load() == before) std::this_thread::yield();
    // The device may run through further cycles between Open and this Close, so a call steps at
    // least one cycle, not exactly one. Tests should compare with bounds rather than exact cycle
    // counts.
    gate_.Close();
    gate_.WaitHeld();
  }
  void Held() { gate_.Close(); }
  std::vector<std::string> Log() { return script_->Log(); }
};

TEST_F(MuleTest, StartReturnsOnceTheDeviceIsBuiltOnItsOwnThread) {
  Mule mule(clock_);
  EXPECT_FALSE(mule.IsRunning());
  ASSERT_TRUE(mule.StartDevice(FakeManifest("Dev"), nullptr, script_));
  EXPECT_TRUE(mule.IsRunning());
  EXPECT_NE(script_->builtOn, std::this_thread::get_id());
  EXPECT_EQ(mule.GetDeviceUpdateHertz(), 10.0f);
  mule.SetDevicePostInitPending();
  EXPECT_TRUE(script_->postInitPending.load());
  const std::thread::id deviceThread = script_->builtOn;

  mule.StopDevice();
  mule.StopDevice();  // harmless
  EXPECT_FALSE(mule.IsRunning());
  // The mule hands out a weak reference, and its expiry shows that the stop left no owner of the
  // device behind.
  EXPECT_TRUE(mule.GetTypedDevice().expired());
  EXPECT_EQ(script_->destroyed.load(), 1);
  // The device has to die on the thread that built it. That thread was shown above to differ from
  // the one calling StopDevice.
  EXPECT_EQ(script_->destroyedOn, deviceThread);
}

TEST_F(MuleTest, StopBeforeAnyStartIsHarmless) {
  Mule mule(clock_);
  mule.StopDevice();
  EXPECT_FALSE(mule.IsRunning());
  EXPECT_FALSE(mule.IsStopRequested());
  // Without a device the rate reads 0 and SuspendDevice reports success, while RunOnDeviceThread
  // gives an empty result in the same state.
  EXPECT_EQ(mule.GetDeviceUpdateHertz(), 0.0f);
  EXPECT_TRUE(mule.SuspendDevice());
}

TEST_F(MuleTest, AFailedBuildNamesTheStepAndLeavesNoDevice) {
  struct Case {
    bool init, finish, start;
    const char* error;
  };
  // One step fails per case and the other two would succeed, so the first error logged identifies
  // the failing step.
  const Case cases[] = {
      {false, true, true, "Failed to initialize sparse device"},
      {true, false, true, "Failed to finish initialization of sparse device"},
      {true, true, false, "Failed to start sparse device"},
  };
  for (const Case& c : cases) {
    // A fresh script per case starts the destroyed count at 0, so the check for 1 below covers
    // this case's device alone.
    auto script = std::make_shared<DeviceScript>();
    script->initOk = c.init;
    script->finishOk = c.finish;
    script->startOk = c.start;
    LogCapture capture;
    Mule mule(clock_);
    EXPECT_FALSE(mule.StartDevice(FakeManifest("Dev"), nullptr, script));
    EXPECT_FALSE(mule.IsRunning());
    EXPECT_TRUE(mule.GetTypedDevice().expired());
    EXPECT_EQ(script->destroyed.load(), 1);
    // The whole list is compared: the message of the failed step comes first, then the general
    // one, with the exact text and nothing else at error level.
    EXPECT_EQ(capture.Errors(), (std::vector<std::string>{c.error, "Unable the build the sparse device."}));
    EXPECT_FALSE(mule.RunOnDeviceThread([](FakeMuleDevice&) { return 1; }).has_value());
  }
}

TEST_F(MuleTest, TasksOfOneCycleRunSmallestPriorityFirstOnTheDeviceThread) {
  Mule mule(clock_);
  StartGated(mule);
  std::vector<int> order;  // touched by the device thread only until the stop
  std::thread::id ranOn;
  // Posted as 5, 1, 3 while the device is held, the tasks land in one queue and must run as 1, 3,
  // 5. Posting them in ascending order would not tell priority from arrival order.
  for (int priority : {5, 1, 3}) {
    ASSERT_TRUE(mule.PostTask([&order, &ranOn, priority] {
      order.push_back(priority);
      ranOn = std::this_thread::get_id();
    }, priority));
  }
  NextCycle();  // the cycle in progress took its queue before the posts
  NextCycle();
  gate_.Open();
  // The tasks refer to locals declared after the mule, which are destroyed before it. The explicit
  // stop ends their use and makes the plain reads below free of races.
  mule.StopDevice();
  EXPECT_EQ(order, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(ranOn, script_->builtOn);
}

TEST_F(MuleTest, OverBudgetTasksCarryOverExceptDroppableOnes) {
  Mule mule(clock_);
  StartGated(mule);
  std::vector<std::string> ran;
  std::atomic<int> cycleOfKept{0};
  std::atomic<int> cycleOfSlow{0};
  mule.PostTask([&] {
    ran.push_back("slow");
    cycleOfSlow.store(script_->updates.load());
    // The fake clock jumps by 40,000,000 ns, or 40 ms, inside the first task. The budget is then
    // spent with two tasks left: the droppable one is discarded and the other waits for a later
    // cycle.
    clock_->Advance(40LL * 1000 * 1000);  // past the 32 ms budget
  }, 0);
  mule.PostTask([&] { ran.push_back("dropped"); }, 1, Mule::kDroppableTask);
  mule.PostTask([&] {
    ran.push_back("kept");
    cycleOfKept.store(script_->updates.load());
  }, 2);
  // The capture is in place before the device is released, so it sees the message of the cycle
  // that overruns.
  LogCapture capture(LOG_LEVEL_VERBOSE);
  NextCycle();
  NextCycle();
  NextCycle();
  gate_.Open();
  mule.StopDevice();
  EXPECT_EQ(ran, (std::vector<std::string>{"slow", "kept"}));
  // Strictly greater: an equal count would mean that the kept task ran in the cycle that was
  // already over budget.
  EXPECT_GT(cycleOfKept.load(), cycleOfSlow.load());
  EXPECT_TRUE(capture.Has("2 tasks haven't been finished"));
}

TEST_F(MuleTest, RecurringTasksRunEveryCycleUntilRemoved) {
  Mule mule(clock_);
  StartGated(mule);
  std::atomic<int> runs{0};
  mule.RegisterRecurringTask(7, [&] { runs.fetch_add(1); });
  NextCycle();
  NextCycle();
  NextCycle();
  const int beforeRemoval = runs.load();
  // The task is registered in the middle of a cycle, so three steps are asked to show two runs,
  // not three.
  EXPECT_GE(beforeRemoval, 2);
  mule.RemoveRecurringTask(7);
  NextCycle();  // the removal takes effect at the end of the cycle in progress
  const int afterRemoval = runs.load();
  NextCycle();
  NextCycle();
  EXPECT_EQ(runs.load(), afterRemoval);
  // The cycle in progress may run the task one last time: with 3 runs before the removal, 3 or 4
  // are accepted, and the count must then stay put.
  EXPECT_LE(afterRemoval - beforeRemoval, 1);
  gate_.Open();
  mule.StopDevice();
}

TEST_F(MuleTest, RunOnDeviceThreadWaitsForTheResultAndRefusesOnceStopped) {
  Mule mule(clock_);
  EXPECT_FALSE(mule.RunOnDeviceThread([](FakeMuleDevice&) { return 1; }).has_value());  // not started
  ASSERT_TRUE(mule.StartDevice(FakeManifest("Dev"), nullptr, script_));

  std::optional<std::thread::id> where =
      mule.RunOnDeviceThread([](FakeMuleDevice&) { return std::this_thread::get_id(); });
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(*where, script_->builtOn);
  // An empty optional compares unequal to any string, so this checks both that a result came back
  // and that it is right.
  EXPECT_EQ(mule.RunOnDeviceThread([](FakeMuleDevice& d) { return d.Name(); }), std::string("Dev"));
  EXPECT_TRUE(mule.RunOnDeviceThread([](FakeMuleDevice& d) { d.Script().Note("void"); }));
  EXPECT_TRUE(mule.SuspendDevice());
  EXPECT_FALSE(mule.ResumeDevice());  // the fake's OnResume fails
  // "resume" is in the log although ResumeDevice returned false: the hook ran, and the false is
  // its own result.
  EXPECT_EQ(Log(), (std::vector<std::string>{"void", "suspend", "resume"}));
  // An exception thrown by the function on the device thread reaches the waiting caller with its
  // type kept.
  EXPECT_THROW(mule.RunOnDeviceThread([](FakeMuleDevice&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);

  mule.StopDevice();
  EXPECT_FALSE(mule.RunOnDeviceThread([](FakeMuleDevice&) { return 1; }).has_value());
  // For a function returning void the result is a plain bool that tells whether it ran.
  EXPECT_FALSE(mule.RunOnDeviceThread([](FakeMuleDevice&) {}));
  EXPECT_FALSE(mule.PostTask([] {}));
}

TEST_F(MuleTest, WorkPostedDuringTheLastCycleStillRunsAndFindsNoDevice) {
  Mule mule(clock_);
  StartGated(mule);
  std::atomic<bool> ranWithoutDevice{false};
  mule.PostTask([&] { ranWithoutDevice.store(mule.GetTypedDevice().expired()); });
  // StopDevice gets its own thread because the device is still held at the gate. Called here, it
  // would block before the gate could be opened.
  std::thread stopper([&] { mule.StopDevice(); });
  while (mule.IsRunning()) std::this_thread::yield();
  // The loop ends after the held cycle; a waiting caller gets an answer.
  std::thread caller([&] {
    // The call may be queued before the loop ends or refused after it. Both must give an empty
    // result, and the join below hangs if the caller is left waiting.
    EXPECT_FALSE(mule.RunOnDeviceThread([](FakeMuleDevice&) { return 1; }).has_value());
  });
  gate_.Open();
  stopper.join();
  caller.join();
  EXPECT_EQ(script_->destroyed.load(), 1);
  // The task was queued before the stop, yet it sees an expired device: leftover work runs after
  // the device is gone, so tasks must check for that.
  EXPECT_TRUE(ranWithoutDevice.load());
}

TEST_F(MuleTest, AStopRequestPausesUpdatesAndWaitsAMillisecondPerCycle) {
  Mule mule(clock_);
  ASSERT_TRUE(mule.StartDevice(FakeManifest("Dev"), nullptr, script_));
  script_->stopRequested.store(true);
  EXPECT_TRUE(mule.IsStopRequested());
  // Let one cycle notice the flag, then count.
  const int64_t t0 = clock_->NowNs();
  while (clock_->NowNs() < t0 + 2 * Mule::kStopWaitNs) std::this_thread::yield();
  // The count is taken after the wait, so an Update that was under way when the flag was set is
  // already included.
  const int updates = script_->updates.load();
  const int64_t sleeps = clock_->SleepCount();
  while (clock_->SleepCount() < sleeps + 5) std::this_thread::yield();
  // Five more sleeps with an unchanged count show that the loop keeps turning without updating the
  // device. The request alone does not end the mule; StopDevice does.
  EXPECT_EQ(script_->updates.load(), updates);
  EXPECT_TRUE(mule.IsRunning());
  mule.StopDevice();
  EXPECT_FALSE(mule.IsRunning());
}

TEST_F(MuleTest, ARestartedHostBuildsAFreshDevice) {
  Mule mule(clock_);
  ASSERT_TRUE(mule.StartDevice(FakeManifest("Dev"), nullptr, script_));
  ASSERT_TRUE(mule.StartDevice(FakeManifest("Dev"), nullptr, script_));  // stops the first
  // Both devices share the script, so a count of 1 means that the first is gone and the second is
  // alive.
  EXPECT_EQ(script_->destroyed.load(), 1);
  EXPECT_TRUE(mule.IsRunning());
  EXPECT_TRUE(mule.RunOnDeviceThread([](FakeMuleDevice&) {}));
}

}  // namespace
}  // namespace testing
}  // namespace qv

/*
 * Checks a named mutex that works between processes, between objects of one process and between
 * threads sharing one object. A mutex has to be created or opened before it can be locked;
 * ownership belongs to a thread and is counted, and closing the object or the death of its process
 * gives it up. Child processes and separate probe objects play the other holders. Lock(0) makes a
 * single attempt, which turns "is it free" into a yes or no answer.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "logger.h"
#include "namedobject.h"
#include "osutils.h"
#include "process_testchild.h"
#include "sharedmutex.h"
#include "testenv.h"

namespace qv {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class SharedMutexTest : public ::testing::Test {
 protected:
  // Warnings and errors only.
  std::vector<std::string> Logged() const {
    std::vector<std::string> messages;
    // Smaller level values are more severe, so this keeps warnings and everything worse. Tests can
    // then demand an empty log without tripping over informational messages.
    for (const LogRecord& record : log_.Records()) {
      if (record.level <= LOG_LEVEL_WARNING) messages.push_back(record.message);
    }
    return messages;
  }

  // Whether another holder could take the mutex right now.
  static bool FreeForOthers(const std::string& name) {
    SharedMutex probe(name);
    if (!probe.Create()) return false;
    return probe.Lock(0);
  }

  testing::LogCapture log_;
};

// The child is ready only once it owns the mutex, so both attempts in between must run out of
// time. timedOut is cleared before the second one to show that this call sets it by itself.
TEST_F(SharedMutexTest, ExcludesAnotherProcess) {
  SharedMutex mutex("registry.mutex");
  ASSERT_TRUE(mutex.Create());
  EXPECT_TRUE(mutex.Lock(0));  // free: one attempt is enough
  ASSERT_TRUE(mutex.Unlock());

  testing::HoldingChild child({"--create-mutex", "registry.mutex", "--lock-mutex"});
  ASSERT_TRUE(child.ready());
  bool timedOut = false;
  EXPECT_FALSE(mutex.Lock(0, &timedOut));
  EXPECT_TRUE(timedOut);
  timedOut = false;
  EXPECT_FALSE(mutex.Lock(30, &timedOut));
  EXPECT_TRUE(timedOut);
  EXPECT_THAT(Logged(), IsEmpty());  // running out of time is not an error

  EXPECT_EQ(child.Release().exitCode, 0u);  // the child unlocks and closes on its way out
  // timedOut is still true from the attempt before, so the check below shows that a successful
  // Lock clears it.
  EXPECT_TRUE(mutex.Lock(0, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(mutex.Unlock());
}

// No unlock ever runs in the child. The next Lock(0) must succeed at its single attempt, and
// taking over from a dead holder is not worth a warning.
TEST_F(SharedMutexTest, DeadHolderReleasesTheMutex) {
  SharedMutex mutex("abandoned");
  ASSERT_TRUE(mutex.Create());
  testing::HoldingChild child({"--create-mutex", "abandoned", "--lock-mutex"});
  ASSERT_TRUE(child.ready());
  // Confirms that the child really owns the mutex; without this, the success after the kill would
  // prove nothing.
  EXPECT_FALSE(mutex.Lock(0));
  EXPECT_EQ(child.process().Kill().exitCode, 0xFFFFFFFFu);  // dies owning it
  EXPECT_TRUE(mutex.Lock(0));
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_THAT(Logged(), IsEmpty());
}

// Follows the depth: two locks make 2, one unlock leaves 1, another lock makes 2 again, and Close
// takes it to 0 in one step.
TEST_F(SharedMutexTest, RecursionPerThreadAndCloseReleasesEverything) {
  SharedMutex mutex("recursive");
  ASSERT_TRUE(mutex.Create());
  ASSERT_TRUE(mutex.Lock());
  ASSERT_TRUE(mutex.Lock(0));
  ASSERT_TRUE(mutex.Unlock());
  EXPECT_FALSE(FreeForOthers("recursive"));  // one level still owned
  ASSERT_TRUE(mutex.Lock(0));
  EXPECT_TRUE(mutex.Close());  // drops both levels
  EXPECT_TRUE(FreeForOthers("recursive"));
  EXPECT_FALSE(mutex.Close());
}

// Sharing the object does not share the ownership: a second thread can neither lock nor unlock
// what the first one holds.
TEST_F(SharedMutexTest, ThreadsSharingOneObjectExcludeEachOther) {
  SharedMutex mutex("threads");
  ASSERT_TRUE(mutex.Create());
  ASSERT_TRUE(mutex.Lock());
  std::thread other([&mutex] {
    bool timedOut = false;
    EXPECT_FALSE(mutex.Lock(0, &timedOut));
    EXPECT_TRUE(timedOut);
    EXPECT_FALSE(mutex.Unlock());  // not the owner
  });
  other.join();
  EXPECT_THAT(Logged(), ElementsAre("Failed to release mutex threads: Operation not permitted"));

  // A waiting thread gets the mutex once the owner lets go.
  std::atomic<bool> acquired{false};
  // The 10 seconds are only an upper bound for slow machines. The unlock has to happen in this
  // thread, as it is the owner.
  std::thread waiter([&] {
    acquired = mutex.Lock(10000);
    if (acquired) mutex.Unlock();
  });
  // Gives the waiter time to block in Lock. The check after it holds even if the thread has not
  // started yet, since the main thread still owns the mutex.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(acquired);
  ASSERT_TRUE(mutex.Unlock());
  waiter.join();
  EXPECT_TRUE(acquired);
}

// The owner thread locks, the main thread closes and reopens the object, and another object takes
// the mutex. The first thread must not be treated as owner because of its earlier lock. Step 1
// means locked, 2 means the other object holds it, 3 means the owner thread has made its attempts.
TEST_F(SharedMutexTest, CloseByAnotherThreadLeavesNoStaleOwner) {
  SharedMutex mutex("stale");
  ASSERT_TRUE(mutex.Create());
  // Each step of the owner thread runs when the main thread asks for it.
  std::mutex m;
  std::condition_variable changed;
  int step = 0;  // guarded by m
  // Both start as true, so the expectations at the end can pass only if the thread stored false.
  bool relocked = true;
  bool unlocked = true;
  auto waitFor = [&](int wanted) {
    std::unique_lock<std::mutex> lock(m);
    // Waits for at least the wanted step, so a thread that arrives late does not miss it; the
    // predicate also covers spurious wakeups.
    changed.wait(lock, [&] { return step >= wanted; });
  };
  auto advance = [&](int to) {
    std::lock_guard<std::mutex> lock(m);
    step = to;
    changed.notify_all();
  };
  std::thread owner([&] {
    // The result is checked without leaving the lambda. An early return would skip advance(1), and
    // the main thread would wait forever.
    const bool locked = mutex.Lock(0);
    EXPECT_TRUE(locked);
    advance(1);
    waitFor(2);
    bool timedOut = false;
    relocked = mutex.Lock(0, &timedOut);  // another holder has it now
    EXPECT_TRUE(timedOut);
    unlocked = mutex.Unlock();  // owns nothing any more
    advance(3);
  });
  waitFor(1);
  EXPECT_TRUE(mutex.Close());  // not the owner's thread
  EXPECT_TRUE(FreeForOthers("stale"));
  ASSERT_TRUE(mutex.Create());
  SharedMutex other("stale");
  ASSERT_TRUE(other.Create());
  ASSERT_TRUE(other.Lock(0));
  advance(2);
  waitFor(3);
  owner.join();
  EXPECT_FALSE(relocked);  // never two holders at once
  EXPECT_FALSE(unlocked);
  EXPECT_TRUE(other.Unlock());
  EXPECT_TRUE(mutex.Lock(0));  // free again: the reopened object takes it
  EXPECT_TRUE(mutex.Unlock());
}

TEST_F(SharedMutexTest, LongTimeoutsAreNotCutShort) {
  // 2^32 ms: a timeout kept in 32 bits would become 0 and fail at once.
  SharedMutex holder("long");
  ASSERT_TRUE(holder.Create());
  std::atomic<bool> locked{false};
  std::thread owner([&] {
    EXPECT_TRUE(holder.Lock());
    locked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    holder.Unlock();
  });
  while (!locked) std::this_thread::yield();
  SharedMutex waiter("long");
  ASSERT_TRUE(waiter.Open());
  bool timedOut = true;
  // The constant is an int64_t because shifting a 32-bit 1 by 32 is undefined. The call should
  // return after the owner's 20 ms sleep, long before the 4294967296 ms are over.
  EXPECT_TRUE(waiter.Lock(int64_t{1} << 32, &timedOut));
  EXPECT_FALSE(timedOut);
  owner.join();
  EXPECT_TRUE(waiter.Unlock());
}

// Existence depends on holders, and the object's own open counts as one. The lock file is private
// to the user and lies in a directory that is private as well.
TEST_F(SharedMutexTest, ExistsWhileAnyoneHoldsIt) {
  SharedMutex mutex("presence");
  EXPECT_FALSE(mutex.Exists());
  EXPECT_FALSE(mutex.Open());
  EXPECT_THAT(Logged(),
              ElementsAre("Failed to open mutex presence, does not exist: No such file or directory"));

  ASSERT_TRUE(mutex.Create());
  EXPECT_TRUE(mutex.Exists());
  struct stat info {};
  ASSERT_EQ(::stat((GetNamedMutexDirectory() + "presence.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(GetNamedMutexDirectory().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  {
    testing::HoldingChild child({"--create-mutex", "presence"});
    ASSERT_TRUE(child.ready());
    // Destroy reports false because the child remains, yet this object gives up its own hold:
    // Exists turns false below as soon as the child is gone.
    EXPECT_FALSE(mutex.Destroy());  // the child keeps it
    EXPECT_TRUE(mutex.Exists());
    SharedMutex opened("presence");
    EXPECT_TRUE(opened.Open());
    opened.Close();
    child.Release();
  }
  EXPECT_FALSE(mutex.Exists());
  EXPECT_TRUE(mutex.Destroy());
  EXPECT_FALSE(FileExists(GetNamedMutexDirectory() + "presence.lock"));  // gone with its last holder
}

// Here a second Create or Open is an error, but it leaves the first open usable. Exists on an
// unnamed mutex adds no message, so the list starts with the failed Lock.
TEST_F(SharedMutexTest, MisuseIsReported) {
  SharedMutex unnamed;
  EXPECT_FALSE(unnamed.Exists());
  EXPECT_FALSE(unnamed.Lock(0));
  EXPECT_FALSE(unnamed.Unlock());

  SharedMutex mutex("twice");
  ASSERT_TRUE(mutex.Create());
  EXPECT_FALSE(mutex.Create());
  EXPECT_FALSE(mutex.Open());
  EXPECT_TRUE(mutex.Lock(0));  // the first open is still in use
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_FALSE(mutex.Unlock());
  EXPECT_THAT(Logged(), ElementsAre("Failed to lock mutex , not open", "Failed to unlock mutex , not open",
                                    "Failed to create mutex twice, already open",
                                    "Failed to open mutex twice, already open",
                                    "Failed to release mutex twice: Operation not permitted"));
}

TEST_F(SharedMutexTest, MovingTransfersTheOpenMutex) {
  SharedMutex first("moved");
  ASSERT_TRUE(first.Create());
  ASSERT_TRUE(first.Lock());
  // The ownership moves along with the open mutex: it stays locked for others, and the new object
  // can release the level taken through the old one.
  SharedMutex second(std::move(first));
  EXPECT_FALSE(first.IsOpen());
  EXPECT_EQ(second.GetName(), "moved");
  EXPECT_FALSE(FreeForOthers("moved"));
  EXPECT_TRUE(second.Unlock());

  SharedMutex third("other");
  ASSERT_TRUE(third.Create());
  ASSERT_TRUE(third.Lock());
  third = std::move(second);  // closes "other", releasing it
  EXPECT_TRUE(FreeForOthers("other"));
  EXPECT_EQ(third.GetName(), "moved");
  EXPECT_TRUE(third.Lock(0));
  EXPECT_TRUE(third.Unlock());
}

// Slashes become underscores and dots stay, so the name ends up as one plain file name inside the
// lock directory.
TEST_F(SharedMutexTest, NamesStayInsideTheLockDirectory) {
  SharedMutex mutex("../../escape/x");
  ASSERT_TRUE(mutex.Create());
  EXPECT_TRUE(FileExists(GetNamedMutexDirectory() + ".._.._escape_x.lock"));
}

}  // namespace
}  // namespace qv

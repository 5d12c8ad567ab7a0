// A write Unlock whose generation counter cannot be advanced.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "logcount.h"
#include "namedobject.h"
#include "sharedmem.h"
#include "sharedmemoryaccessor.h"
#include "sharedmutex.h"
#include "testenv.h"

namespace qv {
namespace {

TEST(AccessorUnlockTest, AWriteWhoseCounterCannotAdvanceFailsAndReleases) {
  const std::string directory = testing::MakeTempDir("shm");
  SetSharedMemoryDirectoryForTesting(directory);
  {
    // The accessor below is given these names, so both blocks and the mutex are created first and
    // stay owned by the test.
    auto memory = SharedMemory::Make("lost.memory", 64, SharedMemory::PAGEFILE);
    auto counter = SharedMemory::Make("lost.generation", 8, SharedMemory::PAGEFILE);
    SharedMutex mutex("lost.mutex");
    ASSERT_TRUE(memory->Create() && counter->Create() && mutex.Create());
    SharedMemoryAccessor accessor("lost", "lost.memory", 64, "lost.generation", "lost.mutex", false);
    ASSERT_TRUE(accessor.IsInitialised());
    bd::BufferDescriptor descriptor;
    descriptor.mutable_raw_buffer_descriptor();

    // The lock is taken while the counter is still whole, so the failure can only come from
    // Unlock.
    ASSERT_NE(accessor.Lock(SharedMemory::ReadWrite, 1000), nullptr);
    // The counter's block shrinks under the accessor: it can no longer be mapped.
    ASSERT_EQ(::truncate((directory + "/lost.generation.shm").c_str(), 0), 0);
    testing::LogCapture logs;
    EXPECT_FALSE(accessor.Unlock(nullptr, descriptor, 0, UINT64_MAX));
    EXPECT_EQ(testing::CountLogs(logs, "Failed to advance the generation counter of lost, the write is not announced",
                                 LOG_LEVEL_ERROR),
              1);
    EXPECT_FALSE(accessor.IsLocked());
    // A second handle on the same name tries without waiting, so it gets the lock only if the
    // failed Unlock has given it up.
    SharedMutex other("lost.mutex");
    ASSERT_TRUE(other.Open());
    EXPECT_TRUE(other.Lock(0));  // released
    EXPECT_TRUE(other.Unlock());
  }
  // The inner block has ended, so the accessor, the blocks and the mutexes are gone before the
  // directory they used is reset.
  SetSharedMemoryDirectoryForTesting("");
}

}  // namespace
}  // namespace qv

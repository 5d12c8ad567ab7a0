#include "sharedmemoryaccessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channelproducertemplate.h"
#include "logcount.h"
#include "messageutils.h"
#include "osutils.h"
#include "process_testchild.h"
#include "sharedbufferchannels.h"
#include "sharedmemoryaccessor_fixture.h"
#include "vekrequests.pb.h"

namespace qv {
namespace {

using testing::Frames;
using testing::Header;
using testing::LogCapture;
using standins::AnswerKind;

const std::string kCreate = "qv.vek.CreateServerSharedMemory";
const std::string kFind = "qv.vek.FindServerSharedMemory";
const std::string kResize = "qv.vek.ResizeServerSharedMemory";
const std::string kGet = "qv.vek.GetPortableSharedMemoryConfiguration";
const std::string kSet = "qv.vek.SetPortableSharedMemoryConfiguration";
const std::string kClear = "qv.vek.ClearPortableSharedMemoryConfiguration";

// Calling the mutable accessor is enough to mark the sub-message as present, even though nothing
// is set inside it. The value lets a test recognise its own descriptor in the published update.
bd::BufferDescriptor RawDescriptor(uint64_t value) {
  bd::BufferDescriptor descriptor;
  descriptor.mutable_raw_buffer_descriptor();
  descriptor.set_value_6(value);
  return descriptor;
}

class AccessorTest : public testing::SharedMemoryTest {
 protected:
  // Sends probe events through the accessor's memory-event sender until the
  // stand-in receives one.
  void SyncEvents(SharedMemoryAccessor& accessor) {
    // A failing ASSERT returns from the enclosing function, so this helper has to return void, and
    // a failure here ends the helper but not the calling test.
    ASSERT_NE(accessor.GetEventSender(), nullptr);
    vek::SharedMemoryModifiedEvent probe;
    probe.set_server_memory_id("probe");
    probe.set_generation(0);
    probe.set_offset(0);
    probe.set_size(0);
    // An event sent before the connection is up can be lost, so the probe is repeated until one
    // arrives or 30 seconds pass. Callers then read MemoryEvents().at(0) as their first real
    // event, which relies on the probes no longer being in that list.
    ASSERT_TRUE(standIn_->SyncMemoryEvents(
        [&] { MessageUtils::SendEvent(accessor.GetEventSender(), 0, "", probe, InfiniteTimeout); }, "probe", 30000));
  }

  // The caller owns the returned producer and keeps ownership of the descriptor, which is passed
  // as a raw pointer. Declare the descriptor first in the test, so that it is destroyed after the
  // producer.
  std::unique_ptr<SharedBufferChannelProducer> SharedBufferProducer(ChannelDescriptor* descriptor) {
    auto producer = std::make_unique<SharedBufferChannelProducer>(context_.get(), descriptor);
    producer->SetSenderPipe(Sender());
    Wire();
    return producer;
  }
};

// Follows one write through all its effects: the bytes in memory, the counter, the event to the
// Vek and the update on the channel. A second write and a separate reader then show that the
// generations continue.
TEST_F(AccessorTest, WritesAreCountedAnnouncedAndPublishedOnTheProducerChannel) {
  auto writer = Accessor("frames");
  const vek::PortableSharedMemoryConfiguration configuration = testing::PortableConfiguration();
  ASSERT_TRUE(writer->Create(4096, &configuration));
  // Create with a configuration takes two requests, the creation and then the configuration.
  // Without one, only the first is sent, as the next test shows.
  EXPECT_EQ(standIn_->Log().RequestTypes(), (std::vector<std::string>{kCreate, kSet}));
  EXPECT_TRUE(writer->IsPortable());
  EXPECT_TRUE(standIn_->SharedMemory().IsPortable("frames"));
  EXPECT_EQ(writer->Size(), 4096u);
  // Has to come before the first counted Unlock, whose event is awaited below and must not be lost
  // to a connection still being set up.
  SyncEvents(*writer);

  auto descriptor = testing::Descriptor("frames", "Shared Buffer Data");
  auto producer = SharedBufferProducer(descriptor.get());

  auto* view = static_cast<char*>(writer->Lock(SharedMemory::ReadWrite, InfiniteTimeout));
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(writer->IsLocked());
  std::memcpy(view + 100, "pixels", 6);
  EXPECT_EQ(writer->Generation(), 0u);
  // NextGeneration() only predicts: it gives the counter plus one, here 0 + 1, and stores nothing,
  // so Generation() still reads 0 afterwards. The counter itself moves in Unlock.
  EXPECT_EQ(writer->NextGeneration(), 1u);
  EXPECT_EQ(writer->Generation(), 0u);
  // A size of UINT64_MAX means "up to the end of the block". With offset 100 in a block of 4096
  // bytes, the event and the channel update both report 4096 - 100 = 3996, not the raw argument.
  ASSERT_TRUE(writer->Unlock(producer.get(), RawDescriptor(7), 100, UINT64_MAX));
  EXPECT_FALSE(writer->IsLocked());

  ASSERT_TRUE(standIn_->WaitForMemoryEvents(1, 30000));
  const vek::SharedMemoryModifiedEvent announced = standIn_->MemoryEvents().at(0);
  EXPECT_EQ(announced.server_memory_id(), "frames");
  EXPECT_EQ(announced.generation(), 1u);
  EXPECT_EQ(announced.offset(), 100u);
  EXPECT_EQ(announced.size(), 3996u);
  EXPECT_EQ(standIn_->SharedMemory().Counter("frames"), 1u);
  EXPECT_EQ(standIn_->SharedMemory().Contents("frames", 106).substr(100), "pixels");

  Frames published = NextOnWire();
  // One frame for the header and one for the serialized update.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0], Header("qv.ch.SharedBufferChannelDataUpdatedEvent", "frames", 0));
  ch::SharedBufferChannelDataUpdatedEvent update;
  ASSERT_TRUE(update.ParseFromString(published[1]));
  EXPECT_EQ(update.server_memory_id(), "frames");
  EXPECT_EQ(update.descriptor().SerializeAsString(), RawDescriptor(7).SerializeAsString());
  EXPECT_EQ(update.generation(), 1u);
  EXPECT_EQ(update.update_offset(), 100u);
  EXPECT_EQ(update.update_size(), 3996u);

  // The next write is the next generation.
  ASSERT_NE(writer->Lock(SharedMemory::Write, InfiniteTimeout), nullptr);
  // Nothing was written under this lock, yet the counter still goes from 1 to 2: an Unlock with a
  // range counts as a write whatever happened to the bytes.
  ASSERT_TRUE(writer->Unlock(producer.get(), RawDescriptor(7), 0, 10));
  ASSERT_TRUE(standIn_->WaitForMemoryEvents(2, 30000));
  EXPECT_EQ(standIn_->MemoryEvents().at(1).generation(), 2u);
  ASSERT_TRUE(update.ParseFromString(NextOnWire().at(1)));
  EXPECT_EQ(update.generation(), 2u);

  // A reader that waits for that generation sees the written bytes.
  auto reader = Accessor("frames");
  // The reader starts from the id alone and has to learn the object names from the Vek. The bytes
  // at offset 100 date from generation 1 and are still there at generation 2, because the second
  // write changed nothing.
  uint64_t seen = 0;
  const auto* read = static_cast<const char*>(reader->Lock(SharedMemory::Read, 2, &seen, 30000));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(std::string(read + 100, 6), "pixels");
  EXPECT_TRUE(reader->Unlock());
}

// An Unlock that is refused must leave the lock as it was, so that the caller can correct the
// arguments and try again. A refusal also leaves the counter alone.
TEST_F(AccessorTest, RefusedUnlocksKeepTheLock) {
  auto accessor = Accessor("plain");
  ASSERT_TRUE(accessor->Create(4096, nullptr));
  EXPECT_EQ(standIn_->Log().RequestTypes(), std::vector<std::string>{kCreate});
  EXPECT_FALSE(accessor->IsPortable());
  // The error for an Unlock without a lock names the memory object, whereas the warnings below
  // name the block's id.
  const std::string memoryName = standIn_->SharedMemory().MemoryName("plain");

  LogCapture logs(LOG_LEVEL_TRACE);
  EXPECT_FALSE(accessor->Unlock());
  EXPECT_FALSE(accessor->Unlock(nullptr, RawDescriptor(1), 0, 1));
  // Two, because both forms of Unlock were called without a lock and each logs the error.
  EXPECT_EQ(testing::CountLogs(logs, "SharedMemoryAccessor was not Lock'ed for " + memoryName, LOG_LEVEL_ERROR), 2);
  // Without a lock the counter is not reported: the result is 0 and a warning. The 0 alone
  // therefore does not tell a fresh block from a missing lock.
  EXPECT_EQ(accessor->Generation(), 0u);
  EXPECT_EQ(testing::CountLogs(logs, "Shared memory 'plain' is not Lock()'ed", LOG_LEVEL_WARNING), 1);

  ASSERT_NE(accessor->Lock(SharedMemory::Read, 1000), nullptr);
  // The form with a range would raise the counter, so it is refused for a read lock. The plain
  // Unlock() below is the one that ends a read, and it does not count.
  EXPECT_FALSE(accessor->Unlock(nullptr, RawDescriptor(1), 0, 1));
  EXPECT_EQ(testing::CountLogs(logs, "Used inappropriate Unlock() call for memory opened in read-only mode",
                               LOG_LEVEL_ERROR),
            1);
  // A read lock is not enough to ask for the next generation. The result is 0, while a fresh block
  // locked for writing would give 1.
  EXPECT_EQ(accessor->NextGeneration(), 0u);
  EXPECT_EQ(testing::CountLogs(logs, "Shared memory 'plain' is not Lock()'ed for writing", LOG_LEVEL_WARNING), 1);
  EXPECT_TRUE(accessor->IsLocked());
  EXPECT_TRUE(accessor->Unlock());

  // Offset plus size may reach the block's end but not pass it: 4000 + 97 = 4097 is refused, 0 +
  // 4096 is accepted. An offset equal to the size is accepted as an empty range, also with
  // UINT64_MAX, which then covers 4096 - 4096 = 0 bytes. An offset beyond the end is refused even
  // with UINT64_MAX, and the log shows the argument as given.
  const struct {
    uint64_t offset;
    uint64_t size;
    const char* refusal;  // null when accepted
  } cases[] = {
      {4000, 97, "(4000 + 97 > 4096)"},
      {4097, 0, "(4097 + 0 > 4096)"},
      {5000, UINT64_MAX, "(5000 + 18446744073709551615 > 4096)"},
      {4096, 0, nullptr},
      {4096, UINT64_MAX, nullptr},
      {0, 4096, nullptr},
  };
  uint64_t counted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " + " << c.size);
    LogCapture caseLogs(LOG_LEVEL_TRACE);
    // A refused case leaves the lock held for the next one, so the first four cases share a single
    // lock. Only after an accepted case does the accessor have to be locked again.
    if (!accessor->IsLocked()) {
      ASSERT_NE(accessor->Lock(SharedMemory::ReadWrite, 1000), nullptr);
    }
    const bool unlocked = accessor->Unlock(nullptr, RawDescriptor(1), c.offset, c.size);
    EXPECT_EQ(unlocked, c.refusal == nullptr);
    EXPECT_EQ(accessor->IsLocked(), c.refusal != nullptr);
    if (c.refusal != nullptr) {
      EXPECT_EQ(testing::CountLogs(caseLogs, std::string("Invalid offset or size used in Unlock() call ") + c.refusal,
                                   LOG_LEVEL_ERROR),
                1);
    } else {
      ++counted;
      // Not portable: counted, but not announced.
      EXPECT_EQ(testing::CountLogs(caseLogs, "NOT sending SharedMemoryModifiedEvent (", LOG_LEVEL_TRACE), 1);
    }
    // Checked after refusals too: the counter stays at 0 through the first three cases, then goes
    // to 1, 2 and 3.
    EXPECT_EQ(standIn_->SharedMemory().Counter("plain"), counted);
  }
  EXPECT_TRUE(standIn_->MemoryEvents().empty());
}

// A producer of another kind does not make the Unlock fail. The write is counted and the lock
// released, and only the publishing is dropped, with an error in the log.
TEST_F(AccessorTest, OnlySharedBufferProducersArePublishedOn) {
  auto accessor = Accessor("plain");
  ASSERT_TRUE(accessor->Create(64, nullptr));
  auto descriptor = testing::Descriptor("plain", "Vec3");
  using Vec3Producer =
      ChannelProducerTemplate<ch::Vec3ChannelDataEvent, ProtoMessageDataTemplate<ch::Vec3ChannelDataEvent>>;
  // Wired to the fixture's sender like a shared-buffer producer, so an update sent through it by
  // mistake would show up in NextOnWire().
  Vec3Producer producer(context_.get(), descriptor.get());
  producer.SetSenderPipe(Sender());
  Wire();

  LogCapture logs;
  ASSERT_NE(accessor->Lock(SharedMemory::ReadWrite, 1000), nullptr);
  EXPECT_TRUE(accessor->Unlock(&producer, RawDescriptor(1), 0, 8));
  EXPECT_EQ(testing::CountLogs(logs, "channel plain is no shared-buffer producer", LOG_LEVEL_ERROR), 1);
  EXPECT_EQ(producer.GetData(), nullptr);
  EXPECT_EQ(standIn_->SharedMemory().Counter("plain"), 1u);
  // Absence can only be checked by waiting a limited time; empty Frames mean that nothing arrived
  // within 200 ms.
  EXPECT_EQ(NextOnWire(200), Frames{});
}

// Covers the Lock that waits for a generation. It waits only on portable blocks, accepts any
// counter at or above the wanted value, and with a timeout of 0 looks just once.
TEST_F(AccessorTest, GenerationWaitOnPortableBlocks) {
  const vek::PortableSharedMemoryConfiguration configuration = testing::PortableConfiguration();
  ASSERT_TRUE(standIn_->SharedMemory().AddBlock("portable", 256, false, &configuration));
  ASSERT_TRUE(standIn_->SharedMemory().AddBlock("plain", 256, false));
  auto portable = Accessor("portable");
  auto plain = Accessor("plain");
  ASSERT_TRUE(portable->Exists());
  ASSERT_TRUE(plain->Exists());
  EXPECT_TRUE(portable->IsPortable());
  EXPECT_FALSE(plain->IsPortable());

  // Each row gives the counter to plant, the generation to ask for and the expected outcome. The
  // non-portable row asks for 5 at counter 0 and locks at once, so the wanted value is ignored
  // there. In the "skipped" row the counter is 5 for a wanted 3: the lock succeeds, and the reader
  // learns from the seen value that it missed updates.
  const struct {
    const char* label;
    SharedMemoryAccessor* accessor;
    uint64_t counter;
    uint64_t wanted;
    int64_t timeoutMs;
    bool locks;
    uint64_t seen;
    const char* log;
  } cases[] = {
      {"nothing wanted", portable.get(), 0, 0, 0, true, 0, nullptr},
      {"not portable", plain.get(), 0, 5, 0, true, 0, nullptr},
      {"ready", portable.get(), 3, 3, 0, true, 3, "... generation ready"},
      {"skipped", portable.get(), 5, 3, 0, true, 5, "... generation 3 skipped to 5"},
      {"not there after one look", portable.get(), 1, 2, 0, false, 1, "timed out waiting to see generation 2 at 0"},
      {"not there in time", portable.get(), 1, 2, 120, false, 1, "timed out waiting to see generation 2 at 120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    standIn_->SharedMemory().SetCounter(c.accessor == plain.get() ? "plain" : "portable", c.counter);
    LogCapture logs(LOG_LEVEL_VERBOSE);
    // Starts at a value that no row expects, so the check below fails if Lock leaves it unset. On
    // a timeout it still has to hold the last counter value, here 1.
    uint64_t seen = 99;
    bool timedOut = false;
    void* view = c.accessor->Lock(SharedMemory::Read, c.wanted, &seen, c.timeoutMs, &timedOut);
    EXPECT_EQ(view != nullptr, c.locks);
    EXPECT_EQ(c.accessor->IsLocked(), c.locks);
    EXPECT_EQ(timedOut, !c.locks);
    EXPECT_EQ(seen, c.seen);
    if (c.log != nullptr) {
      EXPECT_EQ(testing::CountLogs(logs, c.log), 1);
    }
    // A Lock that timed out holds nothing, so there is nothing to release in those rows.
    if (c.locks) {
      EXPECT_TRUE(c.accessor->Unlock());
    }
  }
}

// The child can write only after it has taken the block's mutex, so the reader must let go of that
// mutex between looks. If it kept the mutex while waiting, the counter would stay at 1 until the
// timeout.
TEST_F(AccessorTest, GenerationWaitSeesAWriteFromAnotherProcess) {
  const vek::PortableSharedMemoryConfiguration configuration = testing::PortableConfiguration();
  ASSERT_TRUE(standIn_->SharedMemory().AddBlock("portable", 256, false, &configuration));
  auto reader = Accessor("portable");
  ASSERT_TRUE(reader->Exists());
  standIn_->SharedMemory().SetCounter("portable", 1);

  // Takes the block's mutex after 150 ms and writes 2 into the counter
  // (the byte 2 and a NUL over a counter of 1), then exits.
  Process writer = ProcessFactory(testing::TestChildCommand(ChildArgs(
                                      {"--open-shm", standIn_->SharedMemory().GenerationName("portable"), "8", "2", "--create-mutex",
                                       standIn_->SharedMemory().MutexName("portable"), "--sleep-ms", "150", "--lock-mutex",
                                       "--write-shm", "\x02"})))
                       .CaptureOutput()
                       .Spawn();
  LogCapture logs(LOG_LEVEL_VERBOSE);
  uint64_t seen = 0;
  // Starts as true to show that a successful Lock clears the flag.
  bool timedOut = true;
  EXPECT_NE(reader->Lock(SharedMemory::Read, 2, &seen, 20000, &timedOut), nullptr);
  EXPECT_EQ(seen, 2u);
  EXPECT_FALSE(timedOut);
  // At least one, not an exact number: how often the message appears depends on how fast the child
  // starts.
  EXPECT_GE(testing::CountLogs(logs, "Waiting for memory update...", LOG_LEVEL_INFO), 1);
  EXPECT_EQ(testing::CountLogs(logs, "... generation ready"), 1);
  EXPECT_TRUE(reader->Unlock());
  EXPECT_EQ(writer.Wait(InfiniteTimeout).exitCode, 0u);
}

// Contention in both directions: first a child holds the mutex and the accessor has to give up in
// time, then the accessor holds it and a child has to wait.
TEST_F(AccessorTest, LocksAreBoundedAndExclusiveAcrossProcesses) {
  const vek::PortableSharedMemoryConfiguration configuration = testing::PortableConfiguration();
  ASSERT_TRUE(standIn_->SharedMemory().AddBlock("shared", 256, false, &configuration));
  auto accessor = Accessor("shared");
  ASSERT_TRUE(accessor->Exists());
  {
    // The inner scope limits how long the child holds the mutex. The accessor takes the lock
    // itself right after the scope ends.
    testing::HoldingChild holder(ChildArgs({"--create-mutex", standIn_->SharedMemory().MutexName("shared"), "--lock-mutex"}));
    ASSERT_TRUE(holder.ready());
    bool timedOut = false;
    EXPECT_EQ(accessor->Lock(SharedMemory::ReadWrite, 100, &timedOut), nullptr);
    EXPECT_TRUE(timedOut);
    EXPECT_FALSE(accessor->IsLocked());
    // The generation wait is bounded too, also while the mutex is taken.
    timedOut = false;
    uint64_t seen = 0;
    EXPECT_EQ(accessor->Lock(SharedMemory::Read, 1, &seen, 100, &timedOut), nullptr);
    EXPECT_TRUE(timedOut);
    EXPECT_FALSE(accessor->IsLocked());
  }

  ASSERT_NE(accessor->Lock(SharedMemory::ReadWrite, 1000), nullptr);
  // The child signals through this file once it has the mutex. The file must therefore be absent
  // while the accessor holds the lock and present after the child has exited.
  const std::string ready = testing::MakeTempDir("ready") + "/locked";
  Process waiter = ProcessFactory(testing::TestChildCommand(ChildArgs(
                                      {"--create-mutex", standIn_->SharedMemory().MutexName("shared"), "--lock-mutex", "--ready",
                                       ready})))
                       .CaptureOutput()
                       .Spawn();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(FileExists(ready));
  // Destroying a locked accessor releases the block without counting.
  accessor.reset();
  EXPECT_EQ(waiter.Wait(InfiniteTimeout).exitCode, 0u);
  EXPECT_TRUE(FileExists(ready));
  // The accessor was locked for ReadWrite when it was destroyed, yet no generation was added and
  // no event sent. Only an explicit Unlock with a range declares a write.
  EXPECT_EQ(standIn_->SharedMemory().Counter("shared"), 0u);
  EXPECT_TRUE(standIn_->MemoryEvents().empty());
}

// Create also serves to attach to a block that already exists. The given configuration is then
// applied to that block, and a null one removes what was there.
TEST_F(AccessorTest, CreateOfAnExistingBlockDiscoversItAndAppliesTheConfiguration) {
  const vek::PortableSharedMemoryConfiguration configuration = testing::PortableConfiguration(32);
  ASSERT_TRUE(standIn_->SharedMemory().AddBlock("existing", 512, true, &configuration));

  auto first = Accessor("existing");
  ASSERT_TRUE(first->Create(512, nullptr));
  // The refused creation leads to a lookup, and the null configuration then clears the one the
  // block was planted with.
  EXPECT_EQ(standIn_->Log().RequestTypes(), (std::vector<std::string>{kCreate, kFind, kClear}));
  EXPECT_TRUE(first->IsResizable());  // taken from the Vek
  EXPECT_FALSE(first->IsPortable());
  EXPECT_FALSE(standIn_->SharedMemory().IsPortable("existing"));
  EXPECT_EQ(first->Size(), 512u);

  auto second = Accessor("existing");
  ASSERT_TRUE(second->Create(512, &configuration));
  // Three more requests, as for the first accessor, but the last one sets the configuration
  // instead of clearing it.
  EXPECT_EQ(standIn_->Log().RequestTypes().size(), 6u);
  EXPECT_EQ(standIn_->Log().RequestTypes().back(), kSet);
  EXPECT_TRUE(second->IsPortable());

  // A Vek that answers with the block's names needs nothing more.
  standIn_->SharedMemory().AnswerExistingCreateWithReply(true);
  auto third = Accessor("existing");
  ASSERT_TRUE(third->Create(512, nullptr));
  // One request this time, 6 + 1 = 7: the reply to Create already carried the names, so neither a
  // lookup nor a configuration request follows.
  EXPECT_EQ(standIn_->Log().RequestTypes().size(), 7u);
  EXPECT_FALSE(third->IsPortable());
  standIn_->SharedMemory().AnswerExistingCreateWithReply(false);

  LogCapture logs;
  // When the lookup after a refused Create fails too, the log reports the original refusal and not
  // the lookup's "lost".
  standIn_->Script(kFind, {AnswerKind::VekError, "lost"});
  EXPECT_FALSE(Accessor("existing")->Create(512, nullptr));
  EXPECT_EQ(testing::CountLogs(logs, "Failed to create shared memory: shared memory existing exists", LOG_LEVEL_ERROR),
            1);
  standIn_->Script(kCreate, {AnswerKind::WrongType});
  EXPECT_FALSE(Accessor("existing")->Create(512, nullptr));
  // The count is 2 because the shorter text also matches the message logged by the previous
  // failure.
  EXPECT_EQ(testing::CountLogs(logs, "Failed to create shared memory", LOG_LEVEL_ERROR), 2);
}

// A resize gives the block a new memory object under a new name, so the accessor has to drop its
// old mapping and open the new one. That is why it refuses while locked, and why a failed resize
// must leave the old objects usable.
TEST_F(AccessorTest, ResizeReopensUnderTheNewNames) {
  LogCapture logs(LOG_LEVEL_VERBOSE);
  auto fixed = Accessor("fixed", false);
  // The accessor's own resizable flag is checked before anything is sent, as the empty request log
  // confirms.
  EXPECT_FALSE(fixed->Resize(100));
  EXPECT_EQ(testing::CountLogs(logs, "Shared memory buffer fixed is not resizable", LOG_LEVEL_ERROR), 1);
  EXPECT_TRUE(standIn_->Log().RequestTypes().empty());

  // Unknown to the Vek: created instead.
  auto growing = Accessor("growing", true);
  ASSERT_TRUE(growing->Resize(1000));
  EXPECT_EQ(standIn_->Log().RequestTypes(), (std::vector<std::string>{kFind, kCreate}));
  EXPECT_EQ(testing::CountLogs(logs, "Shared memory growing did not exist, so Resize() will call Create() instead",
                               LOG_LEVEL_INFO),
            1);
  EXPECT_EQ(growing->Size(), 1000u);
  const std::string before = standIn_->SharedMemory().MemoryName("growing");

  ASSERT_TRUE(growing->Resize(10000));
  EXPECT_EQ(standIn_->Log().RequestTypes().back(), kResize);
  EXPECT_NE(standIn_->SharedMemory().MemoryName("growing"), before);
  EXPECT_EQ(growing->Size(), 10000u);
  auto* view = static_cast<char*>(growing->Lock(SharedMemory::ReadWrite, 1000));
  ASSERT_NE(view, nullptr);
  // Offsets 9990 to 9993 lie far beyond the old 1000 bytes, so this write works only if the view
  // belongs to the new object.
  std::memcpy(view + 9990, "tail", 4);
  // Locked: the objects cannot be replaced.
  EXPECT_FALSE(growing->Resize(20000));
  EXPECT_EQ(testing::CountLogs(logs, "Shared memory 'growing' is locked", LOG_LEVEL_ERROR), 1);
  EXPECT_EQ(standIn_->Log().RequestTypes().back(), kResize);
  ASSERT_TRUE(growing->Unlock(nullptr, RawDescriptor(1), 9990, 4));
  EXPECT_EQ(standIn_->SharedMemory().Contents("growing", 9994).substr(9990), "tail");

  // Each failure below must cost exactly one request: no retry, and no fallback to Create, which
  // is meant for blocks the Vek does not know.
  const size_t sent = standIn_->Log().RequestTypes().size();
  standIn_->Script(kResize, {AnswerKind::VekError, "no room"});
  EXPECT_FALSE(growing->Resize(50000));
  EXPECT_EQ(testing::CountLogs(logs, "Failed to resize shared memory for growing to 50000: no room", LOG_LEVEL_ERROR),
            1);
  standIn_->Script(kResize, {AnswerKind::WrongType});
  EXPECT_FALSE(growing->Resize(50000));
  EXPECT_EQ(testing::CountLogs(logs, "Failed to resize shared memory (comms error)", LOG_LEVEL_ERROR), 1);
  EXPECT_EQ(standIn_->Log().RequestTypes().size(), sent + 2);
  // The open objects are still the ones of the last good resize.
  EXPECT_EQ(growing->Size(), 10000u);
  ASSERT_NE(growing->Lock(SharedMemory::Read, 1000), nullptr);
  EXPECT_TRUE(growing->Unlock());
}

// The accessor holds its own portable flag, and the Vek holds the configuration. The flag follows
// successful requests and keeps its last value when a request fails.
TEST_F(AccessorTest, PortableConfigurationThroughTheVek) {
  const vek::PortableSharedMemoryConfiguration configuration = testing::PortableConfiguration(48);
  ASSERT_TRUE(standIn_->SharedMemory().AddBlock("block", 64, false, &configuration));
  auto accessor = Accessor("block");

  vek::PortableSharedMemoryConfiguration fetched;
  EXPECT_TRUE(accessor->GetConfiguration(fetched));
  EXPECT_EQ(fetched.SerializeAsString(), configuration.SerializeAsString());

  EXPECT_TRUE(accessor->SetConfiguration(nullptr));
  EXPECT_FALSE(accessor->IsPortable());
  // With no configuration at the Vek the result is false, and the output message is emptied, so
  // values from the earlier fetch do not linger.
  EXPECT_FALSE(accessor->GetConfiguration(fetched));
  EXPECT_EQ(fetched.ByteSizeLong(), 0u);

  EXPECT_TRUE(accessor->SetConfiguration(&configuration));
  EXPECT_TRUE(accessor->IsPortable());
  EXPECT_TRUE(standIn_->SharedMemory().IsPortable("block"));

  LogCapture logs;
  standIn_->Script(kGet, {AnswerKind::VekError, "busy"});
  EXPECT_TRUE(accessor->GetConfiguration(fetched));  // the flag it holds
  EXPECT_EQ(testing::CountLogs(logs, "Failed to fetch portable configuration for 'block'", LOG_LEVEL_ERROR), 1);
  standIn_->Script(kClear, {AnswerKind::VekError, "busy"});
  // The Vek refused to clear, so its block is still portable, and the accessor's flag has to go on
  // saying so.
  EXPECT_FALSE(accessor->SetConfiguration(nullptr));
  EXPECT_TRUE(accessor->IsPortable());
  // One request for each of the six configuration calls, in order and without a lookup before
  // them.
  EXPECT_EQ(standIn_->Log().RequestTypes(), (std::vector<std::string>{kGet, kClear, kGet, kSet, kGet, kClear}));
}

// Separates the ways a lookup can end. An unknown block is an ordinary result and logs nothing, a
// malformed answer gives a warning, and a missing answer must not outlast the caller's timeout.
TEST_F(AccessorTest, DiscoveryFromTheVek) {
  ASSERT_TRUE(standIn_->SharedMemory().AddBlock("known", 128, false));
  LogCapture logs;

  auto unknown = Accessor("unknown");
  EXPECT_FALSE(unknown->Exists());
  EXPECT_EQ(unknown->Size(), 0u);
  EXPECT_EQ(unknown->Lock(SharedMemory::Read, 1000), nullptr);
  EXPECT_TRUE(testing::AllMessages(logs).empty());

  auto known = Accessor("known");
  EXPECT_TRUE(known->Exists());
  EXPECT_TRUE(known->Exists());
  EXPECT_EQ(known->Size(), 128u);
  // Six calls on the two accessors led to four lookups, so at least two were answered without
  // asking the Vek again.
  EXPECT_EQ(standIn_->Log().RequestTypes(), (std::vector<std::string>{kFind, kFind, kFind, kFind}));

  // No id: nothing asked, nothing logged.
  auto anonymous = Accessor("");
  EXPECT_FALSE(anonymous->Exists());
  EXPECT_EQ(anonymous->Lock(SharedMemory::Read, 0), nullptr);
  EXPECT_EQ(standIn_->Log().RequestTypes().size(), 4u);
  EXPECT_TRUE(testing::AllMessages(logs).empty());

  standIn_->Script(kFind, {AnswerKind::WrongType});
  EXPECT_FALSE(Accessor("known")->Exists());
  EXPECT_EQ(testing::CountLogs(logs, "Failed to discover shared memory", LOG_LEVEL_WARNING), 1);

  // A silent Vek does not hold up a bounded Lock.
  standIn_->Script(kFind, {AnswerKind::NoAnswer});
  auto waiting = Accessor("known");
  // The timeout of 100 ms has to cover the lookup as well as the wait for the mutex. Running out
  // of time in the lookup is reported through the same flag.
  bool timedOut = false;
  EXPECT_EQ(waiting->Lock(SharedMemory::Read, 100, &timedOut), nullptr);
  EXPECT_TRUE(timedOut);
}

// An accessor can be built from object names alone. It has no pipe to the Vek, so locking and
// counting work, while calls that need the Vek return false.
TEST_F(AccessorTest, NamedObjectsWithoutTheVek) {
  // The three objects are created first, because this accessor has no Vek to create them. The
  // counter takes 8 bytes, enough for one 64-bit generation.
  auto memory = SharedMemory::Make("own.memory", 64, SharedMemory::PAGEFILE);
  auto counter = SharedMemory::Make("own.generation", 8, SharedMemory::PAGEFILE);
  SharedMutex mutex("own.mutex");
  ASSERT_TRUE(memory->Create() && counter->Create() && mutex.Create());

  SharedMemoryAccessor accessor("own", "own.memory", 64, "own.generation", "own.mutex", false);
  EXPECT_TRUE(accessor.IsInitialised());
  EXPECT_EQ(accessor.GetRequestReplyPipe(), nullptr);
  EXPECT_EQ(accessor.GetEventSender(), nullptr);
  EXPECT_TRUE(accessor.Exists());
  EXPECT_EQ(accessor.Size(), 64u);
  ASSERT_NE(accessor.Lock(SharedMemory::ReadWrite, 1000), nullptr);
  EXPECT_TRUE(accessor.Unlock(nullptr, RawDescriptor(1), 0, UINT64_MAX));
  ASSERT_NE(accessor.Lock(SharedMemory::Read, 1000), nullptr);
  // The write above raised the counter from 0 to 1 without an event sender or a producer: counting
  // depends on neither.
  EXPECT_EQ(accessor.Generation(), 1u);
  EXPECT_TRUE(accessor.Unlock());

  LogCapture logs;
  // Creating the block and setting or fetching its configuration all go through the Vek, so each
  // fails here although the objects are open and usable.
  EXPECT_FALSE(accessor.Create(64, nullptr));
  vek::PortableSharedMemoryConfiguration configuration = testing::PortableConfiguration();
  EXPECT_FALSE(accessor.SetConfiguration(&configuration));
  EXPECT_FALSE(accessor.GetConfiguration(configuration));
  EXPECT_TRUE(standIn_->Log().RequestTypes().empty());

  // Names are checked before they name anything.
  const struct {
    const char* label;
    std::string name;
    const char* log;
  } names[] = {
      {"empty", "", "invalid SharedMemoryAccessor state: need valid Memory and Generation and Mutex names"},
      {"too long", std::string(201, 'a'), "longer than 200 bytes"},
      {"NUL", std::string("own\0x", 5), "contains NUL"},
      {"slash", "../own.memory", "contains a path separator"},
      {"backslash", "own\\memory", "contains a path separator"},
      {"dots", "own..memory", "contains \"..\""},
  };
  // Only the memory name varies, while the other two stay valid, so one bad name is enough to
  // leave the accessor uninitialised. The NUL row passes its length of 5 explicitly, because a
  // plain C string would end after "own".
  for (const auto& c : names) {
    SCOPED_TRACE(c.label);
    LogCapture caseLogs;
    SharedMemoryAccessor refused("own", c.name, 64, "own.generation", "own.mutex", false);
    EXPECT_FALSE(refused.IsInitialised());
    EXPECT_FALSE(refused.Exists());
    EXPECT_EQ(testing::CountLogs(caseLogs, c.log, LOG_LEVEL_ERROR), 1);
  }
  {
    LogCapture caseLogs;
    // The longest permitted length, paired with the 201 bytes refused above. Only the name check
    // is tested here; no object of that name is created by this test.
    SharedMemoryAccessor longest("own", std::string(200, 'a'), 64, "own.generation", "own.mutex", false);
    EXPECT_EQ(testing::CountLogs(caseLogs, "Refusing shared memory object name"), 0);
  }

  // A block smaller than its stated size is never mapped, and the mutex is
  // not kept by a Lock that gives no view.
  SharedMemoryAccessor oversized("own", "own.memory", 8192, "own.generation", "own.mutex", false);
  // The names are fine, so construction succeeds. The mismatch, 8192 stated bytes against the 64
  // that exist, shows only when Lock tries to map the memory.
  ASSERT_TRUE(oversized.IsInitialised());
  EXPECT_EQ(oversized.Lock(SharedMemory::Read, 1000), nullptr);
  EXPECT_FALSE(oversized.IsLocked());
  EXPECT_NE(accessor.Lock(SharedMemory::Read, 0), nullptr);
  EXPECT_TRUE(accessor.Unlock());
}

// The accessor looks up the server behind its request pipe and opens an event sender to the
// address registered there, but only if that address is on this computer. Otherwise it has no
// sender and logs a warning.
TEST_F(AccessorTest, MemoryEventsGoOnlyToEndpointsOnThisComputer) {
  struct Case {
    const char* label;
    MessageAddress events;
    bool sender;
  };
  const Case cases[] = {
      {"in process", MessageAddress(MessageAddressType::LOOPBACK, "memory-events"), true},
      {"localhost", MessageAddress(MessageAddressType::SOCKET, "localhost:5999"), true},
      {"loopback address", MessageAddress(MessageAddressType::SOCKET, "127.0.0.1:5999"), true},
      {"another host", MessageAddress(MessageAddressType::SOCKET, "example.com:5999"), false},
      {"another address", MessageAddress(MessageAddressType::SOCKET, "10.1.2.3:5999"), false},
  };
  // Raised before each use, so every case registers under a request address of its own and the
  // lookup cannot match another case's server.
  int port = 40100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServerDescriptor server;
    server.name = std::string("peer ") + c.label;
    server.address = MessageAddress(MessageAddressType::SOCKET, "localhost:" + std::to_string(++port));
    server.heartbeatAddress = MessageAddress(MessageAddressType::SOCKET, "localhost:1");
    server.memoryEventAddress = c.events;
    ASSERT_TRUE(ServerRegistry::Get().RegisterServer(server, 30000));
    ZMQMessageContext peer(server.address, &zmq_);
    LogCapture logs;
    SharedMemoryAccessor accessor(peer.GetPipeProvider()->GetRequestReplyClient(server.address, "x0"), "x", false);
    // Only whether a sender was made is checked, and no event is sent, so nothing has to listen on
    // the event addresses.
    EXPECT_EQ(accessor.GetEventSender() != nullptr, c.sender);
    EXPECT_EQ(testing::CountLogs(logs, "not an endpoint on this computer", LOG_LEVEL_WARNING), c.sender ? 0 : 1);
    // The registry is shared by the whole process, so an entry left behind would still be there
    // for later cases and tests.
    EXPECT_TRUE(ServerRegistry::Get().RemoveServer(server, 30000));
  }

  // No server is registered under this address. The missing registry entry has a warning of its
  // own, distinct from the one for an event address on another computer.
  ZMQMessageContext nobody(MessageAddress(MessageAddressType::SOCKET, "localhost:40199"), &zmq_);
  LogCapture logs;
  SharedMemoryAccessor lonely(nobody.GetPipeProvider()->GetRequestReplyClient(nobody.GetAddress(), "x0"), "x", false);
  EXPECT_EQ(lonely.GetEventSender(), nullptr);
  EXPECT_EQ(testing::CountLogs(logs, "Did not find server for shared memory event sending!", LOG_LEVEL_WARNING), 1);
}

}  // namespace
}  // namespace qv

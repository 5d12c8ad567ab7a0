// The playback device in the test process, driven by the test thread (which
// plays the device thread) on a fake clock, against the stand-in Vek: the
// set-up of the device tests and of the request table.
//
// A test builds the device on an archive path, ticks it itself and sends it
// requests through a raw client on a second thread while the test thread
// serves them. Every wait is bounded (WaitUntil, waituntil.h).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "archivefolder.h"
#include "manifestprocessor.h"
#include "playbackcommandhandler.h"
#include "rawclient.h"
#include "rewindle.h"
#include "testenv.h"
#include "timesource.h"
#include "vekstandin.h"
#include "waituntil.h"

namespace qv {
namespace testing {

// Folder operations whose removal can be made to fail, for root as for
// anyone else.
class FailingRemoval : public ArchiveFolderOps {
 public:
  bool RemoveContents(int folderFd, const std::string& displayPath, const std::string& keep,
                      std::ostream& report) override {
    if (fail) {
      report << displayPath << " (made to fail)\n";
      return false;
    }
    return ArchiveFolderOps::RemoveContents(folderFd, displayPath, keep, report);
  }
  bool fail = false;
};

class RewindleDevice : public ::testing::Test {
 protected:
  static constexpr int kWaitMs = 10000;

  // How the test thread serves a request while it waits for the answer.
  enum class Serving {
    kUpdates,       // whole device updates: the fake clock moves a period each
    kRequestsOnly,  // the update's request step alone: nothing else changes
  };

  void SetUp() override {
    ASSERT_TRUE(vek_.Start());
    ::setenv("QV_VEK_ADDRESS", vek_.RequestAddress().c_str(), 1);
    dir_ = MakeTempDir("device");
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifestString(
        R"({"ManifestType": "SparseDevice", "DeviceName": "Rewindle", "DeviceType": "Playback",
            "UpdateHertz": 100,
            "ConfigurationProperties": {"RecordingPath": {"Type": "string", "Default": "none"}}})"));
    manifest_ = processor.GetData();
  }
  void TearDown() override {
    device_.reset();
    vek_.Stop();
    ::unsetenv("QV_VEK_ADDRESS");
  }

  void Build(const std::string& archivePath) {
    device_ = std::make_unique<Rewindle>(new PlaybackCommandHandler(), time_);
    ASSERT_TRUE(device_->Init(manifest_, nullptr));
    ASSERT_TRUE(device_->FinishInitialization());
    ASSERT_TRUE(device_->Start());
    device_->SetArchivePath(archivePath);
    // Tick until the device's first hello (250 ms of its clock) has reached
    // the stand-in, so the tests start from data already flowing.
    ASSERT_TRUE(WaitUntil([&] { return vek_.Log().DataEventTotal() > 0; }, kWaitMs, [&] { Tick(); }))
        << "the stand-in never received the device's data";
  }
  // One device update; the fake clock moves by one period in its rate sleep.
  void Tick(int count = 1) {
    for (int i = 0; i < count; ++i) device_->Update();
  }

  // Published channel data of the device, hellos left out, once `count`
  // such events arrived.
  std::vector<standins::DataEventRecord> Published(size_t count) {
    EXPECT_TRUE(WaitUntil([&] { return Count() >= count; }, kWaitMs))
        << "only " << Count() << " of " << count << " data events arrived";
    std::vector<standins::DataEventRecord> out;
    for (const auto& e : vek_.Log().DataEvents()) {
      if (e.type != "qv.ch.HelloDataEvent") out.push_back(e);
    }
    return out;
  }
  size_t Count() const {
    size_t n = 0;
    for (const auto& e : vek_.Log().DataEvents()) n += e.type != "qv.ch.HelloDataEvent" ? 1 : 0;
    return n;
  }
  std::vector<std::string> SessionEvents() const {
    std::vector<std::string> out;
    for (const auto& e : vek_.Log().DeviceEvents()) {
      if (e.type.rfind("qv.sd.Playback", 0) == 0) out.push_back(e.type.substr(6));
    }
    return out;
  }

  // One request to the device's request server, answered while the test
  // thread serves the device; the answer or nullopt.
  template <typename Request>
  std::optional<standins::testing::RawReply> Call(const Request& request, Serving serving = Serving::kUpdates) {
    return CallWithBytes(request.GetTypeName(), request.SerializePartialAsString(), serving);
  }
  // The same with the request's payload given as bytes, which need not
  // decode as `type`.
  std::optional<standins::testing::RawReply> CallWithBytes(const std::string& type, const std::string& payload,
                                                           Serving serving = Serving::kUpdates) {
    const auto device = vek_.FindDevice("Rewindle");
    if (!device) return std::nullopt;
    const int port = standins::LocalPortOf(device->requestReplyAddress);
    std::optional<standins::Frames> frames;
    std::atomic<bool> done{false};
    std::thread caller([&] {
      standins::testing::RawClient client(zmq_, port, "test");
      frames = client.Exchange({"test", type, payload}, kWaitMs);
      done.store(true);
    });
    // The client gives up after kWaitMs; the serving outlasts it.
    WaitUntil([&] { return done.load(); }, 2 * kWaitMs, [&] {
      if (serving == Serving::kUpdates) {
        Tick();
      } else {
        device_->ProcessMessages();
      }
    });
    caller.join();
    if (!frames || frames->size() != 3 || !(*frames)[0].empty()) return std::nullopt;
    return standins::testing::RawReply{(*frames)[1], (*frames)[2]};
  }

  zmq::context_t zmq_{1};
  std::shared_ptr<FakeTimeSource> time_ = std::make_shared<FakeTimeSource>();
  standins::VekStandIn vek_;
  std::string dir_;
  ManifestProcessor::ManifestData manifest_;
  // Folder operations a test may hand to the device; they outlive it.
  FailingRemoval folderOps_;
  std::unique_ptr<Rewindle> device_;
};

}  // namespace testing
}  // namespace qv

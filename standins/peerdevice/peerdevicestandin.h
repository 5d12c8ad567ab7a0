// PeerDeviceStandIn: a stand-in for a recorded device that a playback device
// coordinates. It serves a request address (a ROUTER on 127.0.0.1, so a
// withheld answer blocks nothing) and answers qv.sd.StartPlayback and
// qv.sd.StopPlayback as scripted: Reply (StopPlayback.Reply carries
// was_playing), the nested Error with a text, qv.vek.Error with a text, or
// silence; an answer may be sent a set time after its request (delayMs, on
// the time source), while other requests are served meanwhile. qv.sd.NotifyServerStopping gets its Reply; anything else
// qv.vek.Error "peer stand-in: unsupported request <type>". Every request is
// recorded (RequestRecord, as the stand-in Vek records them; the summary of
// a StartPlayback reads "from <playback device>, <n> files <file>...", of a
// StopPlayback "from <playback device>").
//
// It can register itself with the stand-in Vek (RegisterSparseDevice with
// its request address, so qv.vek.GetDeviceRequestReplyAddress finds it) and
// send qv.sd.FinishPlayback{device_name, files of the last StartPlayback} to
// the playback device: on command, or a set time after each StartPlayback
// (on the time source). The playback device's address is given, or looked
// up by name at the Vek it registered with.
//
//   PeerDeviceStandIn peer("PeerA");
//   ASSERT_TRUE(peer.Start());
//   peer.RegisterWith(vek.RequestAddress());
//   ... ASSERT_TRUE(peer.WaitFor("qv.sd.StartPlayback", 5000));
//   peer.SendFinishPlayback();                  // or FinishAfter(600)
//   ASSERT_EQ(peer.WaitForFinishReply(5000), "qv.sd.FinishPlayback.Reply");
//
// Threads: one poll thread owns the sockets; every public member may be
// called from any thread (socket work is queued to the poll thread).
// `mutex_` guards the scripts, files, addresses and finish state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "standinrecords.h"
#include "standinwire.h"
#include "timesource.h"

namespace qv {
namespace standins {

struct PeerAnswer {
  enum Kind { Reply, Error, VekError, Silence };
  Kind kind = Reply;
  std::string text = "scripted failure";
  bool wasPlaying = true;  // StopPlayback.Reply
  int64_t delayMs = 0;     // the answer goes this long after the request
};

class PeerDeviceStandIn {
 public:
  explicit PeerDeviceStandIn(std::string name, std::shared_ptr<TimeSource> time = nullptr);
  ~PeerDeviceStandIn();
  PeerDeviceStandIn(const PeerDeviceStandIn&) = delete;
  PeerDeviceStandIn& operator=(const PeerDeviceStandIn&) = delete;

  bool Start(int port = 0);
  void Stop();

  const std::string& Name() const { return name_; }
  // "SOCKET:localhost:<port>".
  std::string RequestAddress() const { return AdvertisedAddress(port_); }

  void ScriptStart(PeerAnswer answer);
  void ScriptStop(PeerAnswer answer);

  // Registers with the (stand-in) Vek at `vekAddress`; its device id, or 0.
  // Blocks up to timeoutMs.
  int32_t RegisterWith(const std::string& vekAddress, int timeoutMs = 5000);
  // Where FinishPlayback goes; unset, it is looked up at the Vek by the
  // playback device name of the last StartPlayback.
  void SetPlaybackDeviceAddress(const std::string& address);
  // After each StartPlayback, send FinishPlayback `delayMs` later (-1: never).
  void FinishAfter(int64_t delayMs);
  // Sends FinishPlayback now (with the last StartPlayback's files, or
  // `files` when given). False when no address is known.
  bool SendFinishPlayback(std::optional<std::vector<std::string>> files = std::nullopt);
  // Waits until every FinishPlayback sent so far (on command or timed) has
  // its reply; the type of the last reply, "" on timeout or when none was
  // sent. A reply that arrived before the call counts.
  std::string WaitForFinishReply(int timeoutMs);
  int FinishRepliesReceived() const;
  // The type of each FinishPlayback reply, in arrival order ("malformed"
  // for one of the wrong shape).
  std::vector<std::string> FinishReplies() const;

  std::vector<RequestRecord> Requests() const { return log_.Requests(); }
  std::vector<RequestRecord> RequestsOfType(const std::string& type) const { return log_.RequestsOfType(type); }
  bool WaitFor(const std::string& type, int timeoutMs, size_t count = 1) const {
    return log_.WaitForRequest(type, timeoutMs, count);
  }

 private:
  void Run();
  void Handle(Frames frames);
  // The answer to `record`, and how long after it arrived it goes.
  std::optional<Reply> Answer(RequestRecord& record, int64_t& delayMs);
  // Sends the delayed answers that are due. Poll thread.
  void SendDueAnswers();
  std::string PlaybackAddress(const std::string& playbackName);
  void SendFinish(const std::vector<std::string>& files, const std::string& address);

  std::string name_;
  std::shared_ptr<TimeSource> time_;
  zmq::context_t context_{1};
  std::unique_ptr<zmq::socket_t> router_;
  std::unique_ptr<zmq::socket_t> finisher_;  // DEALER to the playback device, poll thread only
  struct DelayedAnswer {
    int64_t dueNs;
    std::string client;
    Reply reply;
  };
  std::vector<DelayedAnswer> delayed_;  // poll thread only
  std::string finisherAddress_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  StandInLog log_;

  mutable std::mutex mutex_;
  std::condition_variable finished_;
  PeerAnswer startAnswer_;
  PeerAnswer stopAnswer_;
  std::string vekAddress_;
  std::string playbackAddress_;
  std::string playbackName_;
  std::vector<std::string> files_;
  int64_t finishDelayMs_ = -1;
  int64_t finishDueNs_ = -1;
  bool finishNow_ = false;
  std::optional<std::vector<std::string>> finishFiles_;
  size_t finishesSent_ = 0;  // FinishPlayback messages the poll thread set out to send
  std::vector<std::string> finishReplies_;
};

}  // namespace standins
}  // namespace qv

// What the subscribers of a publishing socket (PUB or XPUB) can make this
// process hold, bounded in bytes for all of them together, without costing
// a subscriber that reads a single event, however many others read too.
//
// Over tcp (a budget above 0) ZeroMQ's own bound in messages is lifted
// (ZMQ_SNDHWM 0): ZeroMQ tells a sender of its subscribers' reads only in
// batches, so any message bound a burst can meet sets aside subscribers
// that read. The bound is kept here instead, counted exactly: every event's
// last frame is handed to ZeroMQ without a copy, with a free callback, so
// what ZeroMQ still holds for any subscriber is known (one event queued for
// many subscribers is held once, until the last has written it). Two
// measures are kept:
//   - bytes: an event's frames and 128 bytes for each frame, at most the
//     budget (128 MiB) in all;
//   - frames: ZeroMQ keeps a 64-byte slot (PeerSlotBytes) for each frame in
//     each subscriber's queue until that subscriber has written it; at most
//     MaxQueuedFrames (262,144) frames are queued, so each subscriber's
//     slots hold at most 16 MiB, and one that keeps up holds a few.
// A subscriber therefore grows the bound by at most 16 MiB of slots; the
// events' bytes stay within the one budget whoever holds them.
//
// The peers are known from the socket's monitor, read on a thread of its
// own: ZeroMQ sends the monitor's events from its I/O thread with a blocking
// send, so a monitor read only now and then would let any process that
// opens connections by the thousand stop every socket of the context. The
// thread keeps the latest word on each descriptor (at most one entry a
// descriptor) until the owner takes it (Service, TakeMonitorEvents); each
// accepted or connected tcp connection's descriptor is checked against the
// connection's addresses before anything is done with it.
//
// Once more than an eighth of either bound is queued, each peer's kernel
// queue is looked at every 50 ms: a peer with bytes unsent or
// unacknowledged whose acknowledged count has not moved has stopped reading.
// Past a quarter, every peer that has not read for 250 ms is dropped (its
// connection is shut down; ZeroMQ ends its queue and frees what it held),
// with a warning, at most once every 10 s:
//   "Dropped the subscriber %s at %s: it stopped reading while %lld MiB in %lld frames of events were queued (%llu peer(s))"
// Past half of the bytes, peers that have not read for 50 ms are dropped at
// once. Past three quarters of either, the peer with bytes queued that has
// read slowest since its queue was first looked at cannot keep up, and is
// dropped (one every 50 ms), with the same warning saying "it read slowest
// of all". An event that would pass either bound is not sent: counted as an
// overflow, and as missed once for each connected peer (Missed, which the
// device's statistics take), and warned about, the occurrences that the
// rate limit held back told once it allows:
//   "The subscribers at %s hold the whole budget of queued events: an event was not sent (%llu time(s))"
// A subscriber that reads as fast as events come therefore loses nothing.
//
// What peers send is guarded too, once GuardUnsent has set its bounds.
// ZeroMQ files every subscription it reads (about 30 bytes of heap a topic
// byte) inside the owner's own calls, before the owner has read any of it,
// and goes on for as long as the peer keeps sending. So the monitor's
// thread keeps, for each connection, what ZeroMQ has taken from the kernel
// against what the owner has read (Seen, each frame's framing counted from
// above; once nothing has come for a while and the owner has read all there
// was, what ZeroMQ took counts as read). A connection whose unread bytes
// pass `perPeerBytes` (more than any subscriber to what the socket
// publishes sends) is dropped once the process's resident memory has grown
// by UnreadGrowthBytes (8 MiB) while the owner read nothing of it, or at
// once past UnreadHardBytes (4 MiB): a subscription taken back, or one that
// is not new, costs ZeroMQ nothing lasting, so a subscriber that only
// changes its mind often keeps its connection.
//   "Dropped the subscriber %s at %s: it sent %llu KiB that were not read yet, more than any subscriber sends (%llu peer(s))"
// What ZeroMQ files while the owner is inside one call is kept whole until
// that call returns, whichever connection sent it (and dropped ones too),
// and a peer that connects again and again keeps the call from returning.
// So once the process's memory has grown by StuckGrowthBytes (16 MiB) since
// the owner last read anything, every connection past `perPeerBytes` is
// dropped at once and each new connection is shut down as it comes, until
// the owner reads again (a subscriber refused meanwhile connects again):
//   "Peers at %s sent more than could be read while %lld MiB were filed: new connections are shut down until it is read (%llu time(s))"
// It looks at a connection every millisecond while the connection is
// receiving, then ever less often, and once it has been still for a while
// only when the kernel holds bytes for it.
//
// Over inproc (a budget of 0) there is no descriptor to drop: the bound
// stays MaxQueueMessages messages per subscriber with ZMQ_XPUB_NODROP set,
// and an event that finds a subscriber at its bound is sent again with the
// option cleared, so that subscriber misses it (counted once an event, and
// warned about):
//   "A subscriber at %s is not reading: it misses events until it reads (%llu overflow(s))"
//
// Thread contract: the caller serialises every call with the socket's other
// uses (the socket's owner thread or its lock). The monitor's thread touches
// only its own socket and what it keeps for the owner (under its mutex); it
// ends with the bound (or the context: a context that ends is not held up by
// it). The socket goes no later than right after the bound (or before it): a
// monitor nobody reads would hold ZeroMQ's I/O thread up. The free callbacks
// run on ZeroMQ's threads and touch only an atomic ledger, which lives until
// the last of them has run.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <zmq.hpp>

namespace qv {

// The two ends of the tcp connection at `fd` now; false for anything else.
bool ConnectionEnds(int fd, sockaddr_storage& local, sockaddr_storage& remote);
bool SameSocketAddress(const sockaddr_storage& a, const sockaddr_storage& b);
// Whether `fd` is still the tcp connection with these two ends (a closed
// descriptor may have been given to another connection since).
bool StillConnected(int fd, const sockaddr_storage& local, const sockaddr_storage& remote);

// A warning that is logged at most once per interval; the occurrences in
// between are counted into the next one.
class RateLimitedWarning {
 public:
  static constexpr int64_t DefaultIntervalNs = int64_t{10} * 1000 * 1000 * 1000;
  explicit RateLimitedWarning(int64_t intervalNs = DefaultIntervalNs) : intervalNs_(intervalNs) {}
  // Counts one occurrence; true when the warning is due now, with the
  // occurrences since the last one (this one included) in `count`.
  bool Due(int64_t nowNs, uint64_t& count);
  // True when occurrences wait to be told and the interval has passed
  // (then as Due, counting none).
  bool Flush(int64_t nowNs, uint64_t& count);

 private:
  int64_t intervalNs_;
  int64_t lastNs_ = 0;
  bool warned_ = false;
  uint64_t pending_ = 0;
};

class SubscriberBound {
 public:
  static constexpr int64_t DefaultBudgetBytes = int64_t{128} << 20;
  static constexpr int MaxQueueMessages = 100000;
  static constexpr int64_t FrameChargeBytes = 128;
  // ZeroMQ's slot for one frame in one subscriber's queue; at most
  // MaxQueuedFrames frames are queued, so each subscriber's slots hold at
  // most PeerSlotBytes * MaxQueuedFrames (16 MiB).
  static constexpr int64_t PeerSlotBytes = 64;
  static constexpr int64_t MaxQueuedFrames = int64_t{1} << 18;
  static constexpr int64_t LookIntervalNs = int64_t{50} * 1000 * 1000;
  static constexpr int64_t StallNs = int64_t{250} * 1000 * 1000;
  // The most a frame's framing takes on the wire (a subscription command
  // with an 8-byte length), beyond the frame's own bytes.
  static constexpr int64_t FramingBytes = 19;
  static constexpr int64_t UnreadGrowthBytes = int64_t{8} << 20;
  static constexpr int64_t UnreadHardBytes = int64_t{4} << 20;
  static constexpr int64_t StuckGrowthBytes = int64_t{16} << 20;

  // `name` names the socket in the warnings; `budgetBytes` 0: inproc.
  explicit SubscriberBound(std::string name, int64_t budgetBytes = DefaultBudgetBytes);
  ~SubscriberBound();
  SubscriberBound(const SubscriberBound&) = delete;
  SubscriberBound& operator=(const SubscriberBound&) = delete;

  // Sets the socket's queue options and, over tcp, starts watching its
  // peers (a monitor socket in `context`). Throws zmq::error_t.
  void Apply(zmq::context_t& context, zmq::socket_t& socket);
  // Sends `count` frames as one message without waiting (ZMQ_DONTWAIT on
  // the first; ZMQ_SNDMORE on all but the last). 0 when it went out (to
  // every subscriber) or was held back for the budget (as above); -1 with
  // errno as ZeroMQ set it otherwise. The frames are left empty but on -1.
  int Send(zmq::socket_t& socket, zmq::message_t* const* frames, size_t count);
  // Takes the monitor's news (every 10 ms while little is queued, else
  // every millisecond) and, when due, looks at the peers and drops those
  // that stopped reading. Without waiting; Send calls it too.
  void Service();
  // Shuts down the connection at `fd` if it is still the one with these
  // ends (ZeroMQ then ends its queue), with a warning, at most once every
  // 10 s: "Dropped the subscriber %s at %s: %s (%llu peer(s))", `why`
  // third. Its disconnection still comes as a peer change.
  void DropPeer(int fd, const sockaddr_storage& local, const sockaddr_storage& remote, const std::string& why);
  // Takes the monitor's news now (Service does so when due).
  void TakeMonitorEvents();
  // The guard on what peers send (see above); 0 leaves it off.
  void GuardUnsent(int64_t perPeerBytes);
  // The owner read a frame of `bytes` from the connection at `fd` (told
  // to the guard at FlushSeen); and found nothing more to read.
  void Seen(int fd, size_t bytes);
  void FlushSeen();
  void ReadAll();
  // Whether the guard dropped a peer since the last call.
  bool TakeGuardDrops();

  // For a socket that keeps something per peer: from TrackPeers on, each
  // descriptor whose connection ended, or that a new connection took, is
  // kept until TakePeerChanges hands them over (in order); whatever was
  // kept for such a descriptor belonged to a connection that is gone.
  void TrackPeers() { tracking_ = true; }
  std::vector<int> TakePeerChanges();
  // Whether the connection at `fd` was known as a peer. One that was not
  // (the monitor's word on it is still on its way) is known from now on,
  // its descriptor reported as changed.
  bool Knows(int fd);

  // Bytes ZeroMQ still holds of what was sent here (as charged), and the
  // frames.
  int64_t QueuedBytes() const;
  int64_t QueuedFrames() const;
  // Events a subscriber missed (inproc) or that were not sent (tcp).
  uint64_t Overflows() const { return overflows_; }
  // Events not sent to a subscriber, counted for each subscriber that
  // missed one (over inproc, where they are not known, once an event).
  uint64_t Missed() const { return missed_; }
  // Peers dropped for not reading; peers connected now.
  uint64_t PeersDropped() const;
  size_t Peers() const { return peers_.size(); }
  int64_t BudgetBytes() const { return budgetBytes_; }

  struct Ledger;

 private:
  // The latest word of the monitor on one descriptor.
  struct News {
    bool connected = false;  // false: the connection there ended
    sockaddr_storage local{};
    sockaddr_storage remote{};
  };
  class Watch;

  struct Peer {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    std::string name;
    uint64_t acked = 0;
    int64_t progressNs = 0;
    bool pending = false;  // bytes in its kernel queue at the last look
    int64_t watchedNs = 0;  // since when its queue is looked at (0: not yet)
    uint64_t ackedWhenWatched = 0;
  };
  void Learn(int fd, const sockaddr_storage& local, const sockaddr_storage& remote);
  void LookAtPeers(int64_t nowNs);
  // Forgets the peer at `it` (and, tracking, reports its descriptor).
  std::map<int, Peer>::iterator Forget(std::map<int, Peer>::iterator it);
  // Shuts the connection at `fd` down and counts it; true when its warning
  // is due (with the drops since the last one in `since`).
  bool Drop(int fd, int64_t nowNs, RateLimitedWarning& warning, uint64_t& since);
  void WarnDropped(const Peer& peer, const char* why, uint64_t since);
  // Whether `bytes` or `frames` are past num/den of their bound.
  bool Past(int64_t bytes, int64_t frames, int64_t num, int64_t den) const;
  // Past three quarters, the slowest peer (one a look).
  void DropSlowest(int64_t nowNs, int64_t bytes, int64_t frames);
  // Tells the overflows the rate limit held back, once it allows.
  void FlushWarnings(int64_t nowNs);
  // Drops the peers that have not read for `stallNs` (or, `slowest`, the
  // peer with bytes queued that reads slowest); how many.
  int DropStalled(int64_t nowNs, int64_t stallNs, bool slowest);
  int SendOverInproc(void* socket, zmq::message_t* const* frames, size_t count);
  void WarnOverflow(const char* what, uint64_t missed);

  std::string name_;
  int64_t budgetBytes_;
  Ledger* ledger_;
  std::unique_ptr<Watch> watch_;
  std::map<int, Peer> peers_;  // by descriptor
  bool tracking_ = false;
  std::set<int> changes_;
  std::set<int> doubtful_;  // peers whose end may have been told (see TakeMonitorEvents)
  bool looking_ = false;
  int64_t lastLookNs_ = 0;
  int64_t lastServiceNs_ = 0;
  int64_t lastSlowestNs_ = 0;
  uint64_t overflows_ = 0;
  uint64_t missed_ = 0;
  uint64_t peersDropped_ = 0;
  uint64_t guardDropsTaken_ = 0;
  std::vector<std::pair<int, uint64_t>> seen_;  // not yet told to the guard
  const char* overflowText_ = "";
  RateLimitedWarning warning_;
  RateLimitedWarning dropWarning_;
  RateLimitedWarning slowWarning_;
  RateLimitedWarning talkerWarning_;
};

}  // namespace qv

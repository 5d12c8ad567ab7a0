#include "subscriberbound.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "logger.h"
#include "steadyclock.h"

// The sanitizers' allocators define it; a plain build does not.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace qv {

struct SubscriberBound::Ledger {
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> refs{1};
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

namespace {

constexpr int64_t kServiceIntervalNs = 1000 * 1000;
// While little is queued, the monitor's news is taken this often.
constexpr int64_t kQuietServiceIntervalNs = 10 * 1000 * 1000;

// A frame handed to ZeroMQ without a copy: the original message lives here
// until ZeroMQ frees the frame, and then its charge leaves the ledger.
struct Held {
  SubscriberBound::Ledger* ledger;
  int64_t charge;
  int64_t frames;
  zmq_msg_t original;
};

void FreeHeld(void*, void* hint) {
  Held* held = static_cast<Held*>(hint);
  held->ledger->bytes.fetch_sub(held->charge, std::memory_order_acq_rel);
  held->ledger->frames.fetch_sub(held->frames, std::memory_order_acq_rel);
  zmq_msg_close(&held->original);
  held->ledger->Release();
  delete held;
}

// One attempt: the first frame may be refused for lack of room, and then
// nothing was sent; ZeroMQ takes the rest of a message it has started.
int SendFrames(void* socket, zmq::message_t* const* frames, size_t count) {
  int flags = ZMQ_DONTWAIT;
  for (size_t i = 0; i < count; ++i) {
    const int more = i + 1 < count ? ZMQ_SNDMORE : 0;
    if (zmq_msg_send(frames[i]->handle(), socket, flags | more) < 0) return -1;
    flags = 0;
  }
  return 0;
}

void SetNoDrop(void* socket, int value) {
  if (zmq_setsockopt(socket, ZMQ_XPUB_NODROP, &value, sizeof value) != 0) throw zmq::error_t();
}

int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

std::string NameOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  }
  return std::string(text) + ":" + std::to_string(PortOf(address));
}

// The port after the last ':' of a tcp endpoint; -1 without one.
int EndpointPort(const std::string& endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon + 1 >= endpoint.size()) return -1;
  int port = 0;
  for (size_t i = colon + 1; i < endpoint.size(); ++i) {
    if (endpoint[i] < '0' || endpoint[i] > '9' || port > 65535) return -1;
    port = port * 10 + (endpoint[i] - '0');
  }
  return port;
}

}  // namespace

// Reads the socket monitor on a thread of its own, so that ZeroMQ's I/O
// thread, which sends the monitor's events with a blocking send, never
// waits for the bound's owner. What it read is kept as the latest word for
// each descriptor (bounded by the process's descriptors) until Take.
//
// It also guards what peers send (see GuardUnsent in the header): for each
// connection it keeps what the owner has read from it (Seen) against what
// ZeroMQ has taken from the kernel for it (the bytes the connection
// received less those still in the kernel's queue). A connection that
// received nothing for a while is looked at only when the kernel has bytes
// for it (its descriptor is polled); one that is receiving is looked at
// every millisecond. Nothing of this waits for the owner.
class SubscriberBound::Watch {
 public:
  Watch(zmq::context_t& context, const std::string& endpoint, std::string name)
      : monitor_(context, zmq::socket_type::pair),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        name_(std::move(name)) {
    if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    try {
      monitor_.set(zmq::sockopt::linger, 0);
      monitor_.connect(endpoint);
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      ::close(wake_);
      throw;
    }
  }
  ~Watch() {
    stop_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(wake_);
    if (statm_ >= 0) ::close(statm_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  std::map<int, News> Take() {
    std::map<int, News> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(news_);
    return taken;
  }

  void Guard(int64_t perPeerBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    perPeerBytes_ = perPeerBytes;
  }
  // What the owner read, (descriptor, bytes) a frame.
  void Seen(const std::vector<std::pair<int, uint64_t>>& frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& frame : frames) {
      auto found = unsent_.find(frame.first);
      if (found == unsent_.end()) {
        // Read before the monitor's word on it came.
        Unsent fresh;
        if (!ConnectionEnds(frame.first, fresh.local, fresh.remote)) continue;
        found = unsent_.emplace(frame.first, fresh).first;
      }
      found->second.seen += frame.second;
    }
    progress_.fetch_add(1, std::memory_order_relaxed);
  }
  void ReadAll() {
    readAll_.fetch_add(1, std::memory_order_relaxed);
    progress_.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_acquire); }

 private:
  // What one connection sent that the owner has not read yet.
  struct Unsent {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    uint64_t seen = 0;      // read by the owner, framing counted from above
    uint64_t received = 0;  // by the kernel, at the last look
    uint64_t unread = 0;    // what ZeroMQ took that the owner has not read
    int64_t movedNs = 0;    // when `received` last moved
    // Looked at on time (at nextLookNs) for a while after it moved, else
    // polled from nextLookNs on.
    bool timed = false;
    int64_t nextLookNs = 0;
    int64_t backoffNs = 0;
    bool settled = false;  // nothing came for kSettleNs
    uint64_t readAllWhenSettled = 0;
    int64_t residentWhenOver = -1;  // the process's memory when it passed the bound
    uint64_t seenWhenOver = 0;      // or when the owner last read from it since
    bool dropped = false;
  };

  void Run() {
    std::vector<zmq_pollitem_t> items;
    while (!stop_.load(std::memory_order_acquire)) {
      items.assign({{monitor_.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wake_, ZMQ_POLLIN, 0}});
      const long timeoutMs = PollSet(SteadyClockNs(), items);
      // Only the context's end stops the reading: a monitor nobody reads
      // would stop ZeroMQ's I/O thread.
      if (zmq_poll(items.data(), static_cast<int>(items.size()), timeoutMs) < 0 && zmq_errno() == ETERM) break;
      if (!Read()) break;
      Look(SteadyClockNs(), items);
    }
    // Closed here, at once: a context that ends waits for it.
    monitor_.close();
  }

  // Adds the connections to poll; how long to wait (-1: until woken).
  long PollSet(int64_t nowNs, std::vector<zmq_pollitem_t>& items) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (perPeerBytes_ <= 0) return -1;
    int64_t waitNs = -1;
    const auto sooner = [&waitNs](int64_t ns) { waitNs = waitNs < 0 ? ns : std::min(waitNs, ns); };
    for (const auto& entry : unsent_) {
      const Unsent& unsent = entry.second;
      if (unsent.dropped) continue;
      if (unsent.timed || unsent.nextLookNs > nowNs) {
        sooner(std::max<int64_t>(0, unsent.nextLookNs - nowNs));
      } else {
        items.push_back({nullptr, entry.first, ZMQ_POLLIN, 0});
      }
    }
    return waitNs < 0 ? -1 : static_cast<long>(std::max<int64_t>(1, (waitNs + 999999) / 1000000));
  }

  void Look(int64_t nowNs, const std::vector<zmq_pollitem_t>& items) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (perPeerBytes_ <= 0) return;
    std::set<int> readable;
    for (size_t i = 2; i < items.size(); ++i) {
      if (items[i].revents != 0) readable.insert(items[i].fd);
    }
    // The owner reads nothing while ZeroMQ files: what is filed meanwhile
    // is kept whole until the owner's call returns, whichever connection
    // sent it, and a peer that connects again and again keeps that call
    // from returning.
    const uint64_t progress = progress_.load(std::memory_order_relaxed);
    if (progress != progressSeen_) {
      progressSeen_ = progress;
      residentAtProgress_ = -1;
      siege_ = false;
    }
    bool over = false;
    for (auto it = unsent_.begin(); it != unsent_.end();) {
      Unsent& unsent = it->second;
      const bool polled = readable.count(it->first) != 0;
      const bool due = polled || (unsent.timed && nowNs >= unsent.nextLookNs);
      if (!unsent.dropped && due && !LookAt(it->first, unsent, nowNs)) {
        it = unsent_.erase(it);  // gone: the monitor's word is on its way
        continue;
      }
      over = over || (!unsent.dropped && unsent.unread > static_cast<uint64_t>(perPeerBytes_));
      ++it;
    }
    if (!over && !siege_) return;
    const int64_t resident = ResidentBytes();
    if (residentAtProgress_ < 0) residentAtProgress_ = resident;
    if (!siege_ && resident >= 0 && resident - residentAtProgress_ > StuckGrowthBytes) {
      // The owner's call has not returned while memory grew: until it
      // does, a connection that sent more than a subscriber sends goes at
      // once, and new ones are shut down as they come.
      siege_ = true;
      uint64_t since = 0;
      if (siegeWarning_.Due(nowNs, since)) {
        QV_LOG(LOG_LEVEL_WARNING,
               "Peers at %s sent more than could be read while %lld MiB were filed: new connections are shut down "
               "until it is read (%llu time(s))",
               name_.c_str(), static_cast<long long>((resident - residentAtProgress_) >> 20),
               static_cast<unsigned long long>(since));
      }
    }
    for (auto& entry : unsent_) {
      Unsent& unsent = entry.second;
      if (unsent.dropped || unsent.unread <= static_cast<uint64_t>(perPeerBytes_)) {
        unsent.residentWhenOver = -1;
        continue;
      }
      // More than any subscriber sends: what ZeroMQ filed for it shows in
      // the process's memory (a subscription taken back, or one that is
      // not new, costs nothing lasting), counted from when the owner last
      // read something of it.
      if (unsent.residentWhenOver < 0 || unsent.seen != unsent.seenWhenOver) {
        unsent.residentWhenOver = resident;
        unsent.seenWhenOver = unsent.seen;
      }
      if (siege_ || unsent.unread > static_cast<uint64_t>(UnreadHardBytes) ||
          (resident >= 0 && resident - unsent.residentWhenOver > UnreadGrowthBytes)) {
        Drop(entry.first, unsent, nowNs);
      }
    }
  }

  // This process's resident memory; -1 when unknown. (Under a sanitizer,
  // whose allocator holds freed memory back, what that allocator has
  // handed out.)
  int64_t ResidentBytes() {
    if (&__sanitizer_get_current_allocated_bytes != nullptr) {
      return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
    }
    if (statm_ < 0) statm_ = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    char text[128];
    const ssize_t length = statm_ < 0 ? -1 : ::pread(statm_, text, sizeof text - 1, 0);
    if (length <= 0) return -1;
    text[length] = '\0';
    long long pages = 0, resident = 0;
    if (std::sscanf(text, "%lld %lld", &pages, &resident) != 2) return -1;
    return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  }

  // False once the connection is gone.
  bool LookAt(int fd, Unsent& unsent, int64_t nowNs) {
    tcp_info info{};
    socklen_t length = sizeof info;
    int queued = 0;
    if (!StillConnected(fd, unsent.local, unsent.remote) ||
        getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || ioctl(fd, SIOCINQ, &queued) != 0) {
      return false;
    }
    const uint64_t received = info.tcpi_bytes_received;
    const uint64_t taken = received - std::min<uint64_t>(received, static_cast<uint64_t>(std::max(queued, 0)));
    if (received != unsent.received) {
      // Receiving: looked at every kLookIntervalNs.
      unsent.movedNs = nowNs;
      unsent.settled = false;
      unsent.backoffNs = kLookIntervalNs;
    } else {
      const uint64_t readAll = readAll_.load(std::memory_order_relaxed);
      if (!unsent.settled && nowNs - unsent.movedNs >= kSettleNs) {
        unsent.settled = true;
        unsent.readAllWhenSettled = readAll;
      } else if (unsent.settled && readAll != unsent.readAllWhenSettled) {
        // Nothing came for a while and the owner has since read all there
        // was: what ZeroMQ took, it has handed over (what the framing
        // estimate missed, and the protocol's own commands, are let go).
        unsent.seen = taken;
        unsent.readAllWhenSettled = readAll;
      }
      // Ever less often while nothing moves; polled once it has been still
      // for kTimedNs (and not before the wait, should the kernel hold
      // bytes that ZeroMQ does not take now).
      unsent.backoffNs = std::min(kMaxBackoffNs, std::max(kLookIntervalNs, unsent.backoffNs * 2));
    }
    unsent.timed = nowNs - unsent.movedNs < kTimedNs;
    unsent.nextLookNs = nowNs + unsent.backoffNs;
    unsent.received = received;
    if (unsent.seen > taken) unsent.seen = taken;  // the framing counted from above
    unsent.unread = taken - unsent.seen;
    return true;
  }

  void Drop(int fd, Unsent& unsent, int64_t nowNs) {
    unsent.dropped = true;
    if (!StillConnected(fd, unsent.local, unsent.remote)) return;
    // ZeroMQ sees the connection end, ends its queue and lets go of what it
    // filed for it.
    ShutDown(fd);
    dropped_.fetch_add(1, std::memory_order_acq_rel);
    uint64_t since = 0;
    if (warning_.Due(nowNs, since)) {
      QV_LOG(LOG_LEVEL_WARNING,
             "Dropped the subscriber %s at %s: it sent %llu KiB that were not read yet, more than any subscriber "
             "sends (%llu peer(s))",
             NameOf(unsent.remote).c_str(), name_.c_str(), static_cast<unsigned long long>(unsent.unread >> 10),
             static_cast<unsigned long long>(since));
    }
  }

  // Shuts the connection at `fd` down, and throws away what the kernel
  // still holds of what it sent: that would still be read and filed
  // (ZeroMQ then finds the connection reset, or its stream cut short).
  static void ShutDown(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    char scrap[16384];
    // Nothing comes in once it is shut down: at most what the kernel held.
    for (int i = 0; i < 4096 && ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0; ++i) {
    }
  }

  // Reads what the monitor holds; false once the context has ended.
  bool Read() {
    for (;;) {
      zmq::message_t event;
      zmq::message_t endpoint;
      if (zmq_msg_recv(event.handle(), monitor_.handle(), ZMQ_DONTWAIT) < 0) return zmq_errno() != ETERM;
      // The second frame comes with the first.
      if (!event.more()) continue;
      if (zmq_msg_recv(endpoint.handle(), monitor_.handle(), 0) < 0) return zmq_errno() != ETERM;
      if (event.size() < 6) continue;
      uint16_t kind;
      int32_t fd;
      std::memcpy(&kind, event.data(), sizeof kind);
      std::memcpy(&fd, static_cast<const char*>(event.data()) + 2, sizeof fd);
      News news;
      if (kind != ZMQ_EVENT_DISCONNECTED && ConnectionEnds(fd, news.local, news.remote)) {
        // The descriptor may have been closed and reused since: only a tcp
        // connection of this very endpoint is taken as the peer.
        const int port = EndpointPort(endpoint.to_string());
        news.connected = (kind == ZMQ_EVENT_ACCEPTED ? PortOf(news.local) : PortOf(news.remote)) == port;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      news_[fd] = news;
      auto known = unsent_.find(fd);
      const bool same = known != unsent_.end() && SameSocketAddress(known->second.local, news.local) &&
                        SameSocketAddress(known->second.remote, news.remote);
      if (news.connected && siege_) {
        ShutDown(fd);  // until the owner has read what was filed
        dropped_.fetch_add(1, std::memory_order_acq_rel);
        continue;
      }
      if (news.connected && !same) {
        Unsent fresh;  // polled: looked at once bytes come
        fresh.local = news.local;
        fresh.remote = news.remote;
        unsent_[fd] = fresh;
      } else if (!news.connected && known != unsent_.end() &&
                 !StillConnected(fd, known->second.local, known->second.remote)) {
        unsent_.erase(known);
      }
    }
  }

  // A connection that is receiving is looked at every kLookIntervalNs,
  // then ever less often, and polled once it received nothing for
  // kTimedNs; one that received nothing for kSettleNs has handed over what
  // it sent once the owner has read all there was.
  static constexpr int64_t kLookIntervalNs = int64_t{1} * 1000 * 1000;
  static constexpr int64_t kSettleNs = int64_t{20} * 1000 * 1000;
  static constexpr int64_t kTimedNs = int64_t{250} * 1000 * 1000;
  static constexpr int64_t kMaxBackoffNs = int64_t{128} * 1000 * 1000;

  zmq::socket_t monitor_;  // the thread's alone
  int wake_;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> readAll_{0};
  std::atomic<uint64_t> progress_{0};  // frames the owner read, and its reads of all there was
  std::atomic<uint64_t> dropped_{0};
  RateLimitedWarning warning_;  // the thread's alone
  int statm_ = -1;              // the thread's alone
  RateLimitedWarning siegeWarning_;
  uint64_t progressSeen_ = 0;
  int64_t residentAtProgress_ = -1;  // when the owner last read, as first needed
  bool siege_ = false;               // under mutex_
  std::mutex mutex_;
  // Under mutex_:
  std::map<int, News> news_;
  std::map<int, Unsent> unsent_;  // by descriptor
  int64_t perPeerBytes_ = 0;      // 0: not guarded
  std::thread thread_;
};

bool ConnectionEnds(int fd, sockaddr_storage& local, sockaddr_storage& remote) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  length = sizeof remote;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) return false;
  return PortOf(local) > 0 && PortOf(remote) > 0;
}

bool SameSocketAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  const size_t size = a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  return std::memcmp(&a, &b, size) == 0;
}

bool StillConnected(int fd, const sockaddr_storage& local, const sockaddr_storage& remote) {
  sockaddr_storage nowLocal, nowRemote;
  return ConnectionEnds(fd, nowLocal, nowRemote) && SameSocketAddress(nowLocal, local) &&
         SameSocketAddress(nowRemote, remote);
}

bool RateLimitedWarning::Due(int64_t nowNs, uint64_t& count) {
  ++pending_;
  return Flush(nowNs, count);
}

bool RateLimitedWarning::Flush(int64_t nowNs, uint64_t& count) {
  if (pending_ == 0 || (warned_ && nowNs - lastNs_ < intervalNs_)) return false;
  warned_ = true;
  lastNs_ = nowNs;
  count = pending_;
  pending_ = 0;
  return true;
}

SubscriberBound::SubscriberBound(std::string name, int64_t budgetBytes)
    : name_(std::move(name)), budgetBytes_(budgetBytes), ledger_(new Ledger) {}

SubscriberBound::~SubscriberBound() {
  watch_.reset();
  ledger_->Release();
}

int64_t SubscriberBound::QueuedBytes() const { return ledger_->bytes.load(std::memory_order_acquire); }

int64_t SubscriberBound::QueuedFrames() const { return ledger_->frames.load(std::memory_order_acquire); }

bool SubscriberBound::Past(int64_t bytes, int64_t frames, int64_t num, int64_t den) const {
  return bytes * den > budgetBytes_ * num || frames * den > MaxQueuedFrames * num;
}

void SubscriberBound::Apply(zmq::context_t& context, zmq::socket_t& socket) {
  watch_.reset();
  peers_.clear();
  if (budgetBytes_ <= 0) {
    socket.set(zmq::sockopt::sndhwm, MaxQueueMessages);
    SetNoDrop(socket.handle(), 1);
    return;
  }
  socket.set(zmq::sockopt::sndhwm, 0);
  static std::atomic<uint64_t> monitors{0};
  const std::string endpoint = "inproc://qv-subscribers-" + std::to_string(++monitors);
  if (zmq_socket_monitor(socket.handle(), endpoint.c_str(),
                         ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) != 0) {
    throw zmq::error_t();
  }
  watch_ = std::make_unique<Watch>(context, endpoint, name_);
}

void SubscriberBound::TakeMonitorEvents() {
  if (!watch_) return;
  // ZeroMQ tells of a connection's end just before it closes the
  // descriptor: a peer whose end was told while its descriptor was still
  // open is looked at again until it is gone.
  for (auto it = doubtful_.begin(); it != doubtful_.end();) {
    auto known = peers_.find(*it);
    if (known != peers_.end() && StillConnected(*it, known->second.local, known->second.remote)) {
      ++it;
      continue;
    }
    it = doubtful_.erase(it);
    if (known != peers_.end()) Forget(known);
  }
  for (auto& entry : watch_->Take()) {
    const int fd = entry.first;
    const News& news = entry.second;
    auto known = peers_.find(fd);
    if (known != peers_.end()) {
      const Peer& peer = known->second;
      if (news.connected && SameSocketAddress(peer.local, news.local) && SameSocketAddress(peer.remote, news.remote)) {
        continue;
      }
      // A word on a connection that had the descriptor before this one, or
      // on this one as it closes.
      if (StillConnected(fd, peer.local, peer.remote)) {
        doubtful_.insert(fd);
        continue;
      }
      Forget(known);
    } else if (tracking_) {
      changes_.insert(fd);  // whoever had it before is gone
    }
    if (news.connected) Learn(fd, news.local, news.remote);
  }
}

void SubscriberBound::GuardUnsent(int64_t perPeerBytes) {
  if (watch_) watch_->Guard(perPeerBytes);
}

void SubscriberBound::Seen(int fd, size_t bytes) {
  if (watch_ && fd >= 0) seen_.emplace_back(fd, bytes + FramingBytes);
}

void SubscriberBound::ReadAll() {
  if (watch_) watch_->ReadAll();
}

void SubscriberBound::FlushSeen() {
  if (!watch_ || seen_.empty()) return;
  watch_->Seen(seen_);
  seen_.clear();
}

bool SubscriberBound::TakeGuardDrops() {
  if (!watch_) return false;
  const uint64_t dropped = watch_->Dropped();
  const bool any = dropped != guardDropsTaken_;
  guardDropsTaken_ = dropped;
  return any;
}

uint64_t SubscriberBound::PeersDropped() const { return peersDropped_ + (watch_ ? watch_->Dropped() : 0); }

void SubscriberBound::Learn(int fd, const sockaddr_storage& local, const sockaddr_storage& remote) {
  Peer peer;
  peer.local = local;
  peer.remote = remote;
  peer.name = NameOf(remote);
  peer.progressNs = SteadyClockNs();
  peers_[fd] = std::move(peer);
}

bool SubscriberBound::Knows(int fd) {
  if (peers_.count(fd) != 0) return true;
  // A connection the monitor has not told of yet (its word is on its way,
  // and changes nothing once it comes): known from now on.
  sockaddr_storage local, remote;
  if (!watch_ || !ConnectionEnds(fd, local, remote)) return false;
  if (tracking_) changes_.insert(fd);
  Learn(fd, local, remote);
  return false;
}

std::map<int, SubscriberBound::Peer>::iterator SubscriberBound::Forget(std::map<int, Peer>::iterator it) {
  if (tracking_) changes_.insert(it->first);
  doubtful_.erase(it->first);
  return peers_.erase(it);
}

bool SubscriberBound::Drop(int fd, int64_t nowNs, RateLimitedWarning& warning, uint64_t& since) {
  // ZeroMQ sees the connection end, ends the peer's queue and frees it.
  ::shutdown(fd, SHUT_RDWR);
  ++peersDropped_;
  return warning.Due(nowNs, since);
}

std::vector<int> SubscriberBound::TakePeerChanges() {
  std::vector<int> changes(changes_.begin(), changes_.end());
  changes_.clear();
  return changes;
}

void SubscriberBound::LookAtPeers(int64_t nowNs) {
  const bool fresh = !looking_;
  looking_ = true;
  lastLookNs_ = nowNs;
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& peer = it->second;
    tcp_info info{};
    socklen_t length = sizeof info;
    int unsent = 0;
    if (!StillConnected(it->first, peer.local, peer.remote) ||
        getsockopt(it->first, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || ioctl(it->first, SIOCOUTQ, &unsent) != 0) {
      it = Forget(it);  // gone: its disconnection is still on its way
      continue;
    }
    if (fresh || unsent == 0 || info.tcpi_bytes_acked != peer.acked) peer.progressNs = nowNs;
    if (fresh || peer.watchedNs == 0) {
      peer.watchedNs = nowNs;
      peer.ackedWhenWatched = info.tcpi_bytes_acked;
    }
    peer.acked = info.tcpi_bytes_acked;
    peer.pending = unsent > 0;
    ++it;
  }
}

int SubscriberBound::DropStalled(int64_t nowNs, int64_t stallNs, bool slowest) {
  // The slowest: the peer with bytes queued that has read least per unit
  // of time since its queue has been looked at.
  auto chosen = peers_.end();
  double least = 0;
  for (auto it = peers_.begin(); slowest && it != peers_.end(); ++it) {
    const Peer& peer = it->second;
    if (!peer.pending || peer.watchedNs == 0 || nowNs - peer.watchedNs < LookIntervalNs) continue;
    const double rate =
        static_cast<double>(peer.acked - peer.ackedWhenWatched) / static_cast<double>(nowNs - peer.watchedNs + 1);
    if (chosen == peers_.end() || rate < least) {
      chosen = it;
      least = rate;
    }
  }
  int dropped = 0;
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Peer& peer = it->second;
    if (it != chosen && (slowest || !peer.pending || nowNs - peer.progressNs < stallNs)) {
      ++it;
      continue;
    }
    uint64_t since = 0;
    if (StillConnected(it->first, peer.local, peer.remote)) {
      ++dropped;
      if (it == chosen) {
        if (Drop(it->first, nowNs, slowWarning_, since)) WarnDropped(peer, "it read slowest of all", since);
      } else if (Drop(it->first, nowNs, dropWarning_, since)) {
        WarnDropped(peer, "it stopped reading", since);
      }
    }
    it = Forget(it);
  }
  return dropped;
}

void SubscriberBound::WarnDropped(const Peer& peer, const char* why, uint64_t since) {
  QV_LOG(LOG_LEVEL_WARNING,
         "Dropped the subscriber %s at %s: %s while %lld MiB in %lld frames of events were queued (%llu peer(s))",
         peer.name.c_str(), name_.c_str(), why, static_cast<long long>(QueuedBytes() >> 20),
         static_cast<long long>(QueuedFrames()), static_cast<unsigned long long>(since));
}

void SubscriberBound::DropPeer(int fd, const sockaddr_storage& local, const sockaddr_storage& remote,
                               const std::string& why) {
  if (!StillConnected(fd, local, remote)) return;
  uint64_t since = 0;
  if (Drop(fd, SteadyClockNs(), talkerWarning_, since)) {
    QV_LOG(LOG_LEVEL_WARNING, "Dropped the subscriber %s at %s: %s (%llu peer(s))", NameOf(remote).c_str(),
           name_.c_str(), why.c_str(), static_cast<unsigned long long>(since));
  }
}

void SubscriberBound::Service() {
  if (budgetBytes_ <= 0) return;
  const int64_t now = SteadyClockNs();
  if (now - lastServiceNs_ < kServiceIntervalNs) return;
  const int64_t bytes = QueuedBytes();
  const int64_t frames = QueuedFrames();
  const bool quiet = !Past(bytes, frames, 1, 8);
  if (quiet && now - lastServiceNs_ < kQuietServiceIntervalNs) return;
  lastServiceNs_ = now;
  TakeMonitorEvents();
  FlushWarnings(now);
  if (quiet) {
    looking_ = false;
    return;
  }
  if (!looking_ || now - lastLookNs_ >= LookIntervalNs) LookAtPeers(now);
  if (Past(bytes, frames, 1, 4)) DropStalled(now, StallNs, false);
  DropSlowest(now, bytes, frames);
}

void SubscriberBound::DropSlowest(int64_t nowNs, int64_t bytes, int64_t frames) {
  // Past three quarters with every peer reading, the one that reads
  // slowest cannot keep up, and is set aside (one a look).
  if (Past(bytes, frames, 3, 4) && nowNs - lastSlowestNs_ >= LookIntervalNs && DropStalled(nowNs, 0, true) > 0) {
    lastSlowestNs_ = nowNs;
  }
}

void SubscriberBound::FlushWarnings(int64_t nowNs) {
  uint64_t since = 0;
  if (warning_.Flush(nowNs, since)) {
    QV_LOG(LOG_LEVEL_WARNING, overflowText_, name_.c_str(), static_cast<unsigned long long>(since));
  }
}

void SubscriberBound::WarnOverflow(const char* what, uint64_t missed) {
  ++overflows_;
  missed_ += missed;
  overflowText_ = what;
  uint64_t since = 0;
  if (warning_.Due(SteadyClockNs(), since)) {
    QV_LOG(LOG_LEVEL_WARNING, what, name_.c_str(), static_cast<unsigned long long>(since));
  }
}

int SubscriberBound::SendOverInproc(void* socket, zmq::message_t* const* frames, size_t count) {
  if (SendFrames(socket, frames, count) == 0) return 0;
  if (zmq_errno() != EAGAIN) return -1;
  // A subscriber is at its bound: the others get the event, it misses it.
  int rc;
  try {
    SetNoDrop(socket, 0);
    rc = SendFrames(socket, frames, count);
    SetNoDrop(socket, 1);
  } catch (const zmq::error_t&) {
    return -1;
  }
  if (rc != 0) return rc;
  WarnOverflow("A subscriber at %s is not reading: it misses events until it reads (%llu overflow(s))", 1);
  return 0;
}

int SubscriberBound::Send(zmq::socket_t& socket, zmq::message_t* const* frames, size_t count) {
  if (count == 0) return 0;
  if (budgetBytes_ <= 0) return SendOverInproc(socket.handle(), frames, count);
  Service();
  int64_t charge = FrameChargeBytes * static_cast<int64_t>(count);
  for (size_t i = 0; i < count; ++i) charge += static_cast<int64_t>(frames[i]->size());
  const int64_t slots = static_cast<int64_t>(count);
  if (Past(QueuedBytes() + charge, QueuedFrames() + slots, 1, 2)) {
    // Near the budget, whoever has not read since the last look goes now
    // (what it held is freed soon after); what cannot be queued within the
    // budget is not sent.
    const int64_t now = SteadyClockNs();
    TakeMonitorEvents();
    // Half the budget's bytes pinned: a peer that has not read for a look
    // goes. (Queued frames alone, the mark of many subscribers that read,
    // leave them their 250 ms.)
    const bool pinned = Past(QueuedBytes() + charge, 0, 1, 2);
    if (!looking_ || now - lastLookNs_ >= (pinned ? kServiceIntervalNs : LookIntervalNs)) LookAtPeers(now);
    if (pinned) DropStalled(now, LookIntervalNs, false);
    if (Past(QueuedBytes() + charge, QueuedFrames() + slots, 1, 4)) DropStalled(now, StallNs, false);
    DropSlowest(now, QueuedBytes() + charge, QueuedFrames() + slots);
    if (Past(QueuedBytes() + charge, QueuedFrames() + slots, 1, 1)) {
      // Every connected peer misses it.
      WarnOverflow("The subscribers at %s hold the whole budget of queued events: an event was not sent (%llu "
                   "time(s))",
                   std::max<uint64_t>(1, peers_.size()));
      for (size_t i = 0; i < count; ++i) frames[i]->rebuild();  // as a sent one's
      return 0;
    }
  }
  // The last frame goes without a copy, carrying the whole event's charge.
  zmq::message_t& last = *frames[count - 1];
  Held* held = new Held{ledger_, charge, slots, {}};
  zmq_msg_init(&held->original);
  zmq_msg_move(&held->original, last.handle());
  zmq::message_t counted;
  ledger_->refs.fetch_add(1, std::memory_order_relaxed);
  ledger_->bytes.fetch_add(charge, std::memory_order_acq_rel);
  ledger_->frames.fetch_add(slots, std::memory_order_acq_rel);
  zmq_msg_close(counted.handle());
  if (zmq_msg_init_data(counted.handle(), zmq_msg_data(&held->original), zmq_msg_size(&held->original), FreeHeld,
                        held) != 0) {
    const int error = zmq_errno();
    FreeHeld(nullptr, held);
    zmq_msg_init(counted.handle());
    errno = error;
    return -1;
  }
  int flags = ZMQ_DONTWAIT;
  for (size_t i = 0; i + 1 < count; ++i) {
    if (zmq_msg_send(frames[i]->handle(), socket.handle(), flags | ZMQ_SNDMORE) < 0) return -1;
    flags = 0;
  }
  return zmq_msg_send(counted.handle(), socket.handle(), flags) < 0 ? -1 : 0;
}

}  // namespace qv

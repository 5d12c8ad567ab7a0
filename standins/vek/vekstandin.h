// VekStandIn: a stand-in for the Vek server, for tests and for running the
// programs on one machine. It is not the real server and says so: its
// registry entry is named "VekStandIn" (settable) and it answers only the
// conversation a device application and its devices hold with the server,
// from start-up to shutdown, plus the shared-memory requests of the channel
// layer. Every other request gets qv.vek.Error with the text
// "vek stand-in: unsupported request <type>".
//
// Starting it and pointing a device at it
//
//   qv::standins::VekStandIn vek;           // options: see VekStandInOptions
//   ASSERT_TRUE(vek.Start());
//   // child processes: ProcessFactory(...).AddEnvironment(vek.ClientEnvironment())
//   // this process:    setenv("QV_VEK_ADDRESS", vek.RequestAddress().c_str(), 1)
//   ASSERT_TRUE(vek.WaitFor("qv.vek.ReportDeviceApplicationInitialized", 5000));
//
// A device finds it in two ways, and both name the same address text,
// "SOCKET:localhost:<R>":
//   - the server registry entry (written with the project's ServerRegistry
//     at Start, removed at Stop; the registry object stays open for the
//     whole run, since an entry only counts while a process holds the
//     registry open):
//       VekStandIn  SOCKET:localhost:<R>  <pid>  SOCKET:localhost:<H>  SOCKET:localhost:<M>  1  1
//   - QV_VEK_ADDRESS=SOCKET:localhost:<R> (ClientEnvironment()), which pins
//     the server even when stale entries exist.
// The registry lives under HOME: tests run in the test main's private HOME.
// Tests that pause heartbeats on purpose also set QV_DEBUG_VEK as needed.
//
// Sockets, all bound on 127.0.0.1 (ports from GetEphemeralPort unless
// given), advertised as "SOCKET:localhost:<port>":
//   R  ROUTER  requests; one slow or withheld answer never blocks another
//              client. Frames [routing id...][""][identity][type][payload];
//              the reply goes back as [routing id...][""][""][type][payload].
//   E  PUB     server events (ServerStoppingEvent, DeviceUnregisteredEvent,
//              whatever PublishServerEvent is given)
//   H  PUB     qv.vek.ServerHeartbeat{address = R's text}, every second by
//              default (settable, pausable)
//   B  PUB     every device data event, forwarded byte for byte; what
//              its subscribers can make it hold is bounded in bytes, and a
//              subscriber that stops reading is dropped (subscriberbound.h;
//              BroadcastPeersDropped counts them, BroadcastOverflows the
//              events not forwarded for the budget)
//   M  SUB     shared-memory events (qv.vek.SharedMemoryModifiedEvent)
//   D  SUB     one per device, connected to the address handed out with
//              CreateServerDataEventListenerAddress (the device binds
//              there); reused for the same device name on re-registration
//
// Conversation answered (ids count up from 1): RegisterDeviceApplication,
// ReportDeviceApplicationInitialized, UnregisterDeviceApplication,
// RegisterSparseDevice, CreateServerDataEventListenerAddress,
// GetServerEventAddress, GetServerHeartbeatEventAddress,
// GetServerDataEventBroadcastAddress, GetChannelInfos (the configured list,
// empty by default), RegisterSparseDeviceChannels (one id per channel, in
// order), UnregisterSparseDeviceChannels, ReportSparseDeviceInitialized,
// SendSparseDeviceEvent (recorded as a device event), SparseDeviceStatsUpdate,
// AddChannelMappings, RemoveChannelMappings, ClearChannelMappings,
// GetChannelMappings, GetDeviceRequestReplyAddress, GetDeviceInfo(s),
// GetDevicesOfType, GetChannelsOfType, UnregisterSparseDevice, Ping,
// GetProtocolVersion, and the shared-memory requests (SharedMemoryService).
//
// Failure injection: Script(type, ...) per request type (nested Error,
// qv.vek.Error, delay, no answer, wrong reply type, incomplete reply), and
// SetHandler(type, ...) to replace the normal answer (e.g. a device id 0).
// Malformed requests are logged and answered with qv.vek.Error; malformed
// data events are logged and not forwarded. Nothing a peer sends stops it.
//
// Threads: one poll thread owns every socket. Every public member may be
// called from any thread; actions that touch sockets (PublishServerEvent,
// AnnounceStopping, PruneDevice) are queued to the poll thread and happen
// within a few milliseconds. Handlers and the request observer run on the
// poll thread and must not block. `stateMutex_` guards the conversation
// state, `scriptMutex_` the scripts and handlers, `commandMutex_` the
// command queue, `memoryMutex_` the memory events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

#include "messageaddress.h"
#include "serverregistry.h"
#include "sharedmemorymanager.pb.h"
#include "sharedmemoryservice.h"
#include "standinrecords.h"
#include "standinwire.h"
#include "subscriberbound.h"
#include "timesource.h"
#include "vek.pb.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

namespace qv {
namespace standins {

struct VekStandInOptions {
  int requestPort = 0;  // 0: ephemeral
  bool useRegistry = true;
  ServerRegistry* registry = nullptr;  // null: ServerRegistry::Get()
  std::string registryName = "VekStandIn";
  int64_t heartbeatIntervalMs = 1000;
  bool automaticStatsEnabled = false;
  std::vector<vek::ChannelInfo> channelInfos;  // GetChannelInfos answers these
  bool keepDataEvents = true;       // false: data events are only counted (the program's way)
  bool publishDeviceEvents = false; // qv.vek.DeviceEvent on E per SendSparseDeviceEvent
  // How soon the listener for a device's data tries again to reach the
  // address it handed out (it connects before the device binds there).
  int dataReconnectIntervalMs = 10;
  std::shared_ptr<TimeSource> timeSource;  // null: RealTimeSource()
};

enum class AnswerKind {
  Normal,
  NestedError,  // "<type>.Error" with the text (failed mappings: the request's)
  VekError,     // qv.vek.Error with the text
  Delay,        // the normal answer, delayMs later
  NoAnswer,     // withheld for good
  WrongType,    // "qv.vek.Ping.Reply" with an empty payload
  Incomplete,   // the reply type with an empty payload (required fields missing)
};

struct AnswerScript {
  AnswerKind kind = AnswerKind::Normal;
  std::string text = "scripted failure";
  int64_t delayMs = 0;
  size_t skip = 0;  // requests of the type answered normally before the script applies
  int times = -1;   // requests it applies to from then on (-1: all)
};

struct StandInDevice {
  int32_t id = 0;
  std::string name;
  std::string label;
  std::string type;
  uint32_t applicationId = 0;
  std::string requestReplyAddress;
  int dataPort = 0;
  bool initialized = false;
};

struct StandInChannel {
  int32_t id = 0;
  int32_t deviceId = 0;
  std::string name;
  std::string type;
  int role = 0;
  bool automap = false;
};

class VekStandIn {
 public:
  // Replaces the normal answer; nullopt withholds it.
  using Handler = std::function<std::optional<Reply>(const RequestRecord&)>;
  using Observer = std::function<void(const RequestRecord&)>;

  explicit VekStandIn(VekStandInOptions options = {});
  ~VekStandIn();
  VekStandIn(const VekStandIn&) = delete;
  VekStandIn& operator=(const VekStandIn&) = delete;

  // Binds the sockets, writes the registry entry (when asked to) and starts
  // the poll thread. False (logged, nothing left bound) when a socket cannot
  // be bound or the registry refuses the entry.
  bool Start();
  // Stops the poll thread, closes the sockets and removes the registry
  // entry. Safe to call twice.
  void Stop();
  bool IsRunning() const { return running_; }

  // Address texts ("SOCKET:localhost:<port>"); valid after Start.
  std::string RequestAddress() const { return AdvertisedAddress(requestPort_); }
  MessageAddress Address() const { return MessageAddress::FromString(RequestAddress()); }
  std::string ServerEventAddress() const { return AdvertisedAddress(eventPort_); }
  std::string HeartbeatAddress() const { return AdvertisedAddress(heartbeatPort_); }
  std::string BroadcastAddress() const { return AdvertisedAddress(broadcastPort_); }
  std::string MemoryEventAddress() const { return AdvertisedAddress(memoryPort_); }
  int RequestPort() const { return requestPort_; }
  int ServerEventPort() const { return eventPort_; }
  int HeartbeatPort() const { return heartbeatPort_; }
  int BroadcastPort() const { return broadcastPort_; }
  int MemoryEventPort() const { return memoryPort_; }
  // The registry entry it writes.
  ServerDescriptor Descriptor() const;
  // {"QV_VEK_ADDRESS=<request address>"}: what a child process needs.
  std::vector<std::string> ClientEnvironment() const;

  // Failure injection, per request type.
  void Script(const std::string& type, AnswerScript script);
  void ClearScript(const std::string& type);
  void SetHandler(const std::string& type, Handler handler);
  // Called on the poll thread for every request, once its answer is
  // decided.
  void SetRequestObserver(Observer observer);

  void SetChannelInfos(std::vector<vek::ChannelInfo> infos);
  void SetAutomaticStatsEnabled(bool enabled);

  void SetHeartbeatInterval(int64_t intervalMs);
  void PauseHeartbeat(bool paused);
  uint64_t HeartbeatsSent() const { return heartbeats_; }
  // Events the broadcast did not forward for its byte budget, and its
  // subscribers dropped for not reading.
  uint64_t BroadcastOverflows() const { return broadcastOverflows_; }
  uint64_t BroadcastPeersDropped() const { return broadcastPeersDropped_; }

  // Publishes any message on E (header: type, empty channel, id 0).
  void PublishServerEvent(const google::protobuf::MessageLite& event);
  // Sends qv.sd.NotifyServerStopping to each registered device's request
  // address (when asked) and publishes qv.vek.ServerStoppingEvent every
  // 200 ms until no device is registered any more.
  void AnnounceStopping(bool notifyDevices = true);
  // Publishes qv.vek.DeviceUnregisteredEvent{name, id} for a registered
  // device and forgets it (it may register again). False when no device of
  // that name is registered.
  bool PruneDevice(const std::string& deviceName);

  std::vector<StandInDevice> Devices() const;
  std::optional<StandInDevice> FindDevice(const std::string& name) const;
  std::vector<StandInChannel> Channels() const;
  std::vector<vek::DeviceAndChannel> Mappings() const;

  StandInLog& Log() { return log_; }
  const StandInLog& Log() const { return log_; }
  // Waits (real clock) for `count` requests of `type`.
  bool WaitFor(const std::string& type, int timeoutMs, size_t count = 1) const {
    return log_.WaitForRequest(type, timeoutMs, count);
  }

  SharedMemoryService& SharedMemory() { return sharedMemory_; }
  std::vector<vek::SharedMemoryModifiedEvent> MemoryEvents() const;
  bool WaitForMemoryEvents(size_t count, int timeoutMs) const;
  // Calls `probe` (which should send a memory event whose block id is
  // `probeId`) until such an event arrives, so the sender's connection is
  // known to be up. Events with `probeId` are never recorded, so probes
  // still in flight cannot be mistaken for later events; the events
  // recorded so far are forgotten.
  bool SyncMemoryEvents(const std::function<void()>& probe, const std::string& probeId, int timeoutMs);

 private:
  struct Pending {
    int64_t dueNs;
    Frames frames;
  };
  struct Answered {
    std::optional<Reply> reply;
    int64_t delayMs = 0;
  };
  using Builtin = std::function<Reply(const std::string& payload, std::string& summary)>;

  void Run();
  void ReadRequests();
  void HandleRequest(Frames frames);
  Answered Decide(RequestRecord& record);
  Reply AnswerNormally(RequestRecord& record);
  void ReadDataEvents(zmq::socket_t& socket, int32_t deviceId);
  void ReadMemoryEvents();
  void RunCommands();
  void SendDue(int64_t nowNs);
  void Publish(zmq::socket_t& socket, const std::string& type, const std::string& payload);
  void Post(std::function<void()> command);
  void CloseSockets();

  // Answers (vekstandin_answers.cpp); they run on the poll thread.
  void InstallAnswers();
  template <typename Request, typename Fn>
  void On(Fn fn);
  int ListenerPortFor(int32_t deviceId);
  void NotifyDevicesStopping();

  VekStandInOptions options_;
  std::shared_ptr<TimeSource> time_;
  zmq::context_t context_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool registered_ = false;
  int requestPort_ = 0, eventPort_ = 0, heartbeatPort_ = 0, broadcastPort_ = 0, memoryPort_ = 0;

  // Poll thread only (after Start).
  std::unique_ptr<zmq::socket_t> router_, events_, heartbeat_, broadcast_, memory_;
  SubscriberBound broadcastBound_{"the stand-in's data event broadcast"};
  std::map<int, std::pair<int32_t, std::unique_ptr<zmq::socket_t>>> dataSubs_;  // port -> (device, SUB)
  std::vector<std::unique_ptr<zmq::socket_t>> notifiers_;
  std::vector<Pending> pending_;
  int64_t lastHeartbeatNs_ = 0;
  bool beatNow_ = true;
  int64_t nextStoppingNs_ = 0;
  std::unordered_map<std::string, Builtin> answers_;

  std::atomic<int64_t> heartbeatIntervalMs_;
  std::atomic<bool> heartbeatPaused_{false};
  std::atomic<uint64_t> heartbeats_{0};
  std::atomic<uint64_t> broadcastOverflows_{0};
  std::atomic<uint64_t> broadcastPeersDropped_{0};

  mutable std::mutex stateMutex_;
  uint32_t nextApplicationId_ = 1;
  int32_t nextDeviceId_ = 1;
  int32_t nextChannelId_ = 1;
  std::map<uint32_t, std::string> applications_;  // id -> name
  std::map<int32_t, StandInDevice> devices_;
  std::map<std::string, int> portByDeviceName_;
  std::vector<StandInChannel> channels_;
  std::vector<vek::DeviceAndChannel> mappings_;
  std::vector<vek::ChannelInfo> channelInfos_;
  bool automaticStats_ = false;
  bool stopping_ = false;

  std::mutex scriptMutex_;
  std::map<std::string, AnswerScript> scripts_;
  std::map<std::string, size_t> typeCounts_;
  std::map<std::string, Handler> handlers_;
  Observer observer_;

  std::mutex commandMutex_;
  std::vector<std::function<void()>> commands_;

  mutable std::mutex memoryMutex_;
  std::vector<vek::SharedMemoryModifiedEvent> memoryEvents_;
  std::string probeId_;
  uint64_t probesSeen_ = 0;

  StandInLog log_;
  SharedMemoryService sharedMemory_;
};

}  // namespace standins
}  // namespace qv

// What the stand-in Vek records, and a thread-safe log of it that tests wait
// on.
//
// Times are steady-clock nanoseconds from the stand-in's time source, taken
// when the message was read off its socket.
//
// Threads: the stand-in's poll thread appends; any thread reads and waits.
// `mutex_` guards every member; `changed_` is signalled on every append.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace standins {

struct RequestRecord {
  size_t index = 0;          // 0-based arrival order
  std::string type;          // full type name from the request
  std::string payload;       // the payload frame, verbatim
  std::string identity;      // the sender identity frame
  std::string client;        // the ROUTER routing id (one per client socket)
  int64_t arrivalNs = 0;
  std::string replyType;     // what was (or will be, when delayed) sent; "" when withheld
  std::string summary;       // the decoded fields that matter, as text

  // The payload decoded as M (nullopt when it does not decode).
  template <typename M>
  std::optional<M> As() const {
    M message;
    if (!message.ParseFromString(payload)) return std::nullopt;
    return message;
  }
};

// A data event a device published on its data-event address, as the stand-in
// received and forwarded it.
struct DataEventRecord {
  int32_t deviceId = 0;
  std::string header;   // verbatim
  std::string payload;  // verbatim
  std::string type;
  std::string channel;
  uint32_t channelId = 0;
  int64_t arrivalNs = 0;
};

// A device event handed over with SendSparseDeviceEvent.
struct DeviceEventRecord {
  int32_t deviceId = 0;
  std::string type;
  std::string bytes;
  int64_t arrivalNs = 0;
};

class StandInLog {
 public:
  void AddRequest(RequestRecord record);
  void AddDataEvent(DataEventRecord record, bool keep);
  // Several at once, under one lock (the forwarding path).
  void AddDataEvents(std::vector<DataEventRecord>& records, bool keep);
  void AddDeviceEvent(DeviceEventRecord record);
  void AddMalformed(const std::string& what);

  std::vector<RequestRecord> Requests() const;
  std::vector<std::string> RequestTypes() const;
  std::vector<RequestRecord> RequestsOfType(const std::string& type) const;
  std::vector<DataEventRecord> DataEvents() const;
  std::vector<DeviceEventRecord> DeviceEvents() const;
  // Data events counted per channel name (also when they are not kept).
  std::map<std::string, uint64_t> DataEventCounts() const;
  uint64_t DataEventTotal() const;
  std::vector<std::string> Malformed() const;
  void Clear();

  // Each waits at most timeoutMs on the real clock for the count to be
  // reached; true when it was.
  bool WaitForRequests(size_t count, int timeoutMs) const;
  bool WaitForRequest(const std::string& type, int timeoutMs, size_t count = 1) const;
  bool WaitForDataEvents(size_t count, int timeoutMs) const;
  // Data events on `channel` (of any type when `type` is empty).
  bool WaitForDataEvent(const std::string& channel, const std::string& type, int timeoutMs,
                        size_t count = 1) const;
  bool WaitForDeviceEvent(const std::string& type, int timeoutMs, size_t count = 1) const;
  bool WaitForMalformed(size_t count, int timeoutMs) const;

 private:
  bool WaitUntil(int timeoutMs, const std::function<bool()>& done) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RequestRecord> requests_;
  std::vector<DataEventRecord> dataEvents_;
  std::vector<DeviceEventRecord> deviceEvents_;
  std::map<std::string, uint64_t> dataCounts_;
  uint64_t dataTotal_ = 0;
  std::vector<std::string> malformed_;
};

}  // namespace standins
}  // namespace qv

#include "rawclient.h"

#include "steadyclock.h"
#include "timeouts.h"
#include "vekrequests.pb.h"

namespace qv {
namespace standins {
namespace testing {

std::unique_ptr<VekStandIn> StartedVek(VekStandInOptions options) {
  options.useRegistry = false;
  auto vek = std::make_unique<VekStandIn>(std::move(options));
  if (!vek->Start()) vek.reset();
  return vek;
}

int32_t RegisterDevice(RawClient& client, const std::string& name, const std::string& address) {
  vek::RegisterSparseDevice request;
  auto* description = request.mutable_device_description();
  description->set_device_name(name);
  description->set_device_label(name);
  description->set_device_type("Playback");
  description->set_device_application_id(1);
  description->set_qvsdk_application_id(0);
  request.set_request_reply_address(address);
  const auto reply = client.Call(request);
  if (!reply) return 0;
  const auto decoded = reply->As<vek::RegisterSparseDevice::Reply>();
  return decoded ? decoded->device_id() : 0;
}

int DataEventPort(RawClient& client, int32_t deviceId) {
  vek::CreateServerDataEventListenerAddress request;
  request.set_device_id(deviceId);
  const auto reply = client.Call(request);
  if (!reply) return 0;
  const auto decoded = reply->As<vek::CreateServerDataEventListenerAddress::Reply>();
  return decoded ? LocalPortOf(decoded->address()) : 0;
}

const char kSyncFence[] = "sync-fence";

namespace {
const char kSyncProbe[] = "sync-probe";
}  // namespace

bool SyncSubscriber(zmq::socket_t& socket, const std::function<void(const std::string& mark)>& probe,
                    int timeoutMs) {
  const int64_t deadlineNs = DeadlineAfterMs(SteadyClockNs(), timeoutMs);
  const auto msLeft = [&] { return ToPollTimeout(MsUntil(deadlineNs, SteadyClockNs())); };
  Frames frames;
  bool up = false;
  // Messages published before the subscription is up are lost, so the probe is repeated about
  // every 10 ms.
  while (!up && msLeft() > 0) {
    probe(kSyncProbe);
    up = RecvFrames(socket, frames, 10);
  }
  if (!up) return false;
  probe(kSyncFence);
  while (RecvFrames(socket, frames, msLeft())) {
    // Searched for, not compared, because the mark may sit inside a serialized field.
    if (!frames.empty() && frames.back().find(kSyncFence) != std::string::npos) return true;
  }
  return false;
}

}  // namespace testing
}  // namespace standins
}  // namespace qv

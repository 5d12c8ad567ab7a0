// The playback path's own rates, each beside its baseline from the same run:
//
//   PlayerPublish        the data-event player streaming 1 million 200-byte
//                        records of mixed types (audio buffers and meshes)
//                        from a file through real producer channels and a
//                        ZeroMQ data-event sender: read, parse, re-encode,
//                        publish (goal: at least 0.5 times RawReadAndSend)
//   PlayerReadOnly       the same file through the player with producers that
//                        drop what they get: the reader's own share
//   RawReadAndSend       the same bytes read from the same file record by
//                        record and sent as two-frame events with zmq_send
//   PlayerPublishMesh64K the player publishing 2,000 mesh records of 64 KiB
//                        each (goal: within 3 times RawReadAndSendMesh64K)
//   RawReadAndSendMesh64K  the raw loop over that file
//   ParseAndEncode, ParseAndEncodeMesh64K  what the wire rule costs by
//                        itself: the same records parsed into a kept message
//                        and re-encoded into a kept buffer, in memory, with
//                        no file and no send (the publish path's floor is
//                        this plus the raw loop)
//   PlayerPeakMemory     streaming a 1 GB data-event file; the counter
//                        PeakRssMB is the resident-set peak during the run
//                        (goal: under 64 MB)
//   ArchiveLoad          RecordingArchive::LoadArchive + CloseArchive of a
//                        200 MB archive (goal: within 1.05 times UnzipAlone)
//   UnzipAlone           unzip -o -d of the same archive and the removal
//   LyingMemberOvershoot a member that lies about its size, stopped by the size
//                        watch; OvershootPct is how far past the limit the
//                        folder got (goal: at most 10)
//   ArchiveLoadTenThousand/<deep>  the load and unload of 10,000 entries,
//                        all renamed by the load, in 250 folders (0) or at
//                        the bottom of 63 (1), beside unzip alone on the
//                        same archive and the removal, alternating;
//                        per_unzip: load / unzip (goal: at most 1.5);
//                        per_unzip_low: against unzip at the lowest
//                        priority, as the load runs it (what the load's
//                        own steps cost on a busy machine)
//   UnloadTenThousandMembers  the unload of an archive of 10,000 entries, the
//                        largest count accepted (goal: far within 2 s)
//
// Fixture files go to a temporary folder that is removed at the end.
//
//   bench_player_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "channelfactory.h"
#include "channels.pb.h"
#include "dataeventplayer.h"
#include "logger.h"
#include "messageaddress.h"
#include "osutils.h"
#include "process.h"
#include "archivefixture.h"
#include "archivefolder.h"
#include "archivelisting.h"
#include "recordingarchive.h"
#include "recordingwriter.h"
#include "zipwriter.h"
#include "zmqmessagecontext.h"

namespace {

constexpr int64_t kRecords = 1000000;
constexpr size_t kRecordPayload = 200;
constexpr int64_t kMeshRecords = 2000;
constexpr size_t kMeshPayload = 64 * 1024;

std::string Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/qvplayerbench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return folder;
}

int64_t FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<int64_t>(in.tellg());
}

std::string Int64Le(int64_t v) {
  std::string b(8, '\0');
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
  return b;
}
std::string Int32Le(int32_t v) { return Int64Le(v).substr(0, 4); }

std::string AudioPayload(size_t bytes) {
  qv::ch::AudioBufferChannelDataEvent event;
  event.set_frames(std::string(bytes - 3, '\x5a'));
  return event.SerializeAsString();
}

std::string MeshPayload(size_t bytes) {
  qv::ch::MeshDataEvent event;
  event.set_result(0);
  event.mutable_request_handle()->set_handle(1);
  event.set_meshing_result(qv::sd::QV_MESHING_RESULT_0);
  event.set_timestamp(123456789);
  qv::ch::MeshDataEvent::Block* block = event.add_blocks();
  block->set_meshing_result(qv::sd::QV_MESHING_RESULT_0);
  block->mutable_id()->add_data(1);
  block->set_level(0);
  block->set_first_index(0);
  while (event.ByteSizeLong() + 17 <= bytes) {
    qv::math::QVVec3f* v = block->add_vertices();
    v->set_x(1.5f);
    v->set_y(0.5f);
    v->set_z(-1.25f);
  }
  return event.SerializeAsString();
}

struct Channel {
  std::string name;
  std::string type;
  std::string payload;
};

// A data-event file of `count` records cycling over `channels`, all at offset 0.
void WriteDataEventFile(const std::string& path, int64_t count, const std::vector<Channel>& channels) {
  std::vector<std::string> records;
  for (const Channel& c : channels) {
    records.push_back(Int64Le(0) + '\0' + c.name + '|' + Int32Le(static_cast<int32_t>(c.payload.size())) + '\0' +
                      c.payload);
  }
  int64_t body = 0;
  for (int64_t i = 0; i < count; ++i) body += static_cast<int64_t>(records[i % records.size()].size());
  char header[32];
  std::snprintf(header, sizeof header, "%010lld|", static_cast<long long>(body + 11));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << header;
  for (int64_t i = 0; i < count; ++i) out << records[i % records.size()];
  out << Int32Le(static_cast<int32_t>(channels.size())) << '\0';
  for (const Channel& c : channels) out << c.name << '|' << c.type << '|';
}

// The playback device as far as the player sees it: real producers from a
// channel factory, publishing through a data-event sender bound in-process.
// A player's owner that makes its producers through Make and maps nothing.
class MakingOwner : public qv::DataEventPlayerOwner {
 public:
  virtual qv::ChannelProducer* Make(const std::string& name, const std::string& type) = 0;
  qv::ChannelProducer* MakeProducerChannel(const std::string& name, const std::string& type) override {
    return Make(name, type);
  }
  bool MapPlaybackChannels(const std::vector<std::string>&) override { return true; }
};

class BenchOwner : public MakingOwner {
 public:
  BenchOwner()
      : context_(qv::MessageAddress(qv::MessageAddressType::LOOPBACK, "bench"), &zmq_),
        sender_(context_.GetPipeProvider()->GetEventSender(
            qv::MessageAddress(qv::MessageAddressType::LOOPBACK, "bench-player"), "", false)),
        factory_(&context_, sender_, nullptr) {}

  qv::ChannelProducer* Make(const std::string& name, const std::string& type) override {
    factory_.CreateChannelDescriptor(name, type, "bench");
    std::unique_ptr<qv::Channel> channel = factory_.CreateChannel(name, qv::ch::CHANNEL_ROLE_PRODUCER);
    auto* producer = dynamic_cast<qv::ChannelProducer*>(channel.get());
    if (producer == nullptr) return nullptr;
    channels_.push_back(std::move(channel));
    return producer;
  }

  static std::vector<std::string> TypeNames() {
    return qv::ChannelFactory::Registrar::Instance().GetRegisteredNames();
  }

 private:
  zmq::context_t zmq_;
  qv::ZMQMessageContext context_;
  qv::AMessagePipeEventSender* sender_;
  qv::ChannelFactory factory_;
  std::vector<std::unique_ptr<qv::Channel>> channels_;
};

std::vector<Channel> MixedChannels() {
  // The factory registers the channel types on first use.
  BenchOwner registering;
  const std::vector<std::string> names = BenchOwner::TypeNames();
  auto typeOf = [&](const char* event) {
    // Registration order follows the channel event list: audio buffer 7th, mesh 20th.
    return std::string(event) == "audio" ? names.at(6) : names.at(19);
  };
  return {{"Rec_Audio", typeOf("audio"), AudioPayload(kRecordPayload)},
          {"Rec_Mesh", typeOf("mesh"), MeshPayload(kRecordPayload)}};
}

const std::string& RecordsFile() {
  static const std::string path = [] {
    const std::string p = Folder() + "/records.bin";
    WriteDataEventFile(p, kRecords, MixedChannels());
    return p;
  }();
  return path;
}

const std::string& MeshFile() {
  static const std::string path = [] {
    const std::string p = Folder() + "/meshes.bin";
    std::vector<Channel> channels = MixedChannels();
    channels[1].payload = MeshPayload(kMeshPayload);
    WriteDataEventFile(p, kMeshRecords, {channels[1]});
    return p;
  }();
  return path;
}

// Plays the whole file (every record is due at once); false when the start fails.
bool PlayToEnd(MakingOwner& owner, const std::string& path) {
  qv::DataEventPlayer player(&owner);
  if (!player.StartPlayback(path, 2)) return false;
  player.OnUpdate(INT64_MAX);  // makes the channels
  player.OnUpdate(INT64_MAX);  // everything is due
  return !player.IsPlaying();
}

void PlayerPublish(benchmark::State& state, const std::string& path, int64_t records) {
  qv::Logger::Instance().SetLogLevel(qv::LOG_LEVEL_WARNING);
  const int64_t bytes = FileSize(path);
  for (auto _ : state) {
    BenchOwner owner;
    if (!PlayToEnd(owner, path)) {
      state.SkipWithError("playback failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_PlayerPublish(benchmark::State& state) { PlayerPublish(state, RecordsFile(), kRecords); }
void BM_PlayerPublishMesh64K(benchmark::State& state) { PlayerPublish(state, MeshFile(), kMeshRecords); }

// Producers that take the bytes and do nothing with them.
class DroppingProducer : public qv::ChannelProducer {
 public:
  DroppingProducer() : qv::ChannelProducer(nullptr) {}
  bool SetDataFromBytes(const void* bytes, uint32_t size) override {
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(size);
    return true;
  }
  bool SetDataFromMessage(const google::protobuf::MessageLite&) override { return true; }
};

class DroppingOwner : public MakingOwner {
 public:
  qv::ChannelProducer* Make(const std::string&, const std::string&) override {
    producers_.push_back(std::make_unique<DroppingProducer>());
    return producers_.back().get();
  }

 private:
  std::vector<std::unique_ptr<DroppingProducer>> producers_;
};

void BM_PlayerReadOnly(benchmark::State& state) {
  const std::string& path = RecordsFile();
  const int64_t bytes = FileSize(path);
  for (auto _ : state) {
    DroppingOwner owner;
    if (!PlayToEnd(owner, path)) {
      state.SkipWithError("playback failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * bytes);
}

void RawReadAndSend(benchmark::State& state, const std::string& path, int64_t records) {
  const int64_t bytes = FileSize(path);
  zmq::context_t zmq;
  zmq::socket_t socket(zmq, zmq::socket_type::pub);
  socket.bind("inproc://bench-raw-player");
  std::vector<char> buffer(256 * 1024);
  for (auto _ : state) {
    std::ifstream in;
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    in.open(path, std::ios::binary);
    std::string header;
    std::getline(in, header, '|');
    const int64_t end = std::stoll(header);
    int64_t position = static_cast<int64_t>(header.size()) + 1;
    std::string name, frame;
    std::vector<char> payload;
    char fixed[9];
    while (position < end) {
      in.read(fixed, 9);
      std::getline(in, name, '|');
      in.read(fixed, 5);
      int32_t size = 0;
      std::memcpy(&size, fixed, 4);
      payload.resize(static_cast<size_t>(size));
      in.read(payload.data(), size);
      position += 9 + static_cast<int64_t>(name.size()) + 1 + 5 + size;
      frame.assign("qv.ch.Event");
      frame += '\0';
      frame += name;
      frame += '\0';
      frame.append(4, '\0');
      zmq_send(socket.handle(), frame.data(), frame.size(), ZMQ_SNDMORE);
      zmq_send(socket.handle(), payload.data(), payload.size(), 0);
    }
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_RawReadAndSend(benchmark::State& state) { RawReadAndSend(state, RecordsFile(), kRecords); }
void BM_RawReadAndSendMesh64K(benchmark::State& state) { RawReadAndSend(state, MeshFile(), kMeshRecords); }

// Parses each payload (cycling over `payloads`) into its kept message and
// re-encodes it into a kept buffer, `records` times per iteration.
void ParseAndEncode(benchmark::State& state, const std::vector<std::pair<google::protobuf::MessageLite*, std::string>>& payloads,
                    int64_t records) {
  std::string encoded;
  int64_t bytes = 0;
  for (int64_t i = 0; i < records; ++i) bytes += static_cast<int64_t>(payloads[i % payloads.size()].second.size());
  for (auto _ : state) {
    for (int64_t i = 0; i < records; ++i) {
      const auto& entry = payloads[static_cast<size_t>(i) % payloads.size()];
      if (!entry.first->ParseFromString(entry.second)) {
        state.SkipWithError("a record did not parse");
        return;
      }
      encoded.resize(entry.first->ByteSizeLong());
      entry.first->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&encoded[0]));
      benchmark::DoNotOptimize(encoded.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_ParseAndEncode(benchmark::State& state) {
  qv::ch::AudioBufferChannelDataEvent audio;
  qv::ch::MeshDataEvent mesh;
  ParseAndEncode(state, {{&audio, AudioPayload(kRecordPayload)}, {&mesh, MeshPayload(kRecordPayload)}}, kRecords);
}

void BM_ParseAndEncodeMesh64K(benchmark::State& state) {
  qv::ch::MeshDataEvent mesh;
  ParseAndEncode(state, {{&mesh, MeshPayload(kMeshPayload)}}, kMeshRecords);
}

// Resident-set peak of this process since the last reset, in bytes.
int64_t PeakRssBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

void BM_PlayerPeakMemory(benchmark::State& state) {
  qv::Logger::Instance().SetLogLevel(qv::LOG_LEVEL_WARNING);
  const std::string path = Folder() + "/big.bin";
  std::vector<Channel> channels = MixedChannels();
  channels[0].payload = AudioPayload(64 * 1024);
  const int64_t records = (int64_t{1} << 30) / static_cast<int64_t>(channels[0].payload.size() + 200);
  WriteDataEventFile(path, records, channels);
  const int64_t bytes = FileSize(path);
  int64_t peak = 0;
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak
    BenchOwner owner;
    if (!PlayToEnd(owner, path)) {
      state.SkipWithError("playback failed");
      break;
    }
    peak = PeakRssBytes();
  }
  qv::RemoveFile(path);
  state.counters["PeakRssMB"] = static_cast<double>(peak) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * bytes);
}

const std::string& BigArchive() {
  static const std::string path = [] {
    const std::string staging = Folder() + "/staging";
    qv::CreateDirectoryIfMissing(staging);
    // 200 files of 1 MB each; the data-event file is a small real one.
    std::string block(1 << 20, '\0');
    unsigned seed = 1;
    for (char& c : block) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    qv::CreateDirectoryIfMissing(staging + "/PeerA");
    for (int i = 0; i < 200; ++i) {
      std::ofstream(staging + "/PeerA/f" + std::to_string(i) + ".bin", std::ios::binary) << block;
    }
    WriteDataEventFile(staging + "/events.bin", 10, MixedChannels());
    std::ofstream(staging + "/manifest.json")
        << R"({"ManifestType":"RecordingArchive","RecordingVersion":2,"DataEventPath":"events.bin",)"
        << R"("RecordingDuration":1,"RecordingMap":[{"Device":"PeerA","File":"PeerA/f0.bin"}]})";
    const std::string archive = Folder() + "/take.recording";
    qv::ProcessFactory({"zip", "-q", "-r", "-1", archive, "manifest.json", "events.bin", "PeerA"})
        .SetWorkingDirectory(staging)
        .Run();
    std::ostringstream report;
    qv::RemoveRecursively(staging, report);
    return archive;
  }();
  return path;
}

void BM_ArchiveLoad(benchmark::State& state) {
  qv::Logger::Instance().SetLogLevel(qv::LOG_LEVEL_WARNING);
  const std::string& archive = BigArchive();
  qv::RecordingArchive recording(nullptr);
  for (auto _ : state) {
    if (!recording.LoadArchive(archive) || !recording.CloseArchive()) {
      state.SkipWithError("load failed");
      break;
    }
  }
}

void BM_UnzipAlone(benchmark::State& state) {
  const std::string& archive = BigArchive();
  const std::string folder = Folder() + "/take";
  for (auto _ : state) {
    const qv::ProcessResult result = qv::ProcessFactory({"unzip", "-o", archive, "-d", folder}).CaptureOutput().Run();
    std::ostringstream report;
    if (result.exitCode != 0 || !qv::RemoveRecursively(folder, report)) {
      state.SkipWithError("unzip failed");
      break;
    }
  }
}

// Folder operations that note what the folder held when its removal began.
class MeasuringFolderOps : public qv::ArchiveFolderOps {
 public:
  bool RemoveContents(int folderFd, const std::string& displayPath, const std::string& keep,
                      std::ostream& report) override {
    uint64_t bytes = 0;
    if (qv::SumFolderSize(folderFd, qv::RecordingArchive::kMaxMemberDepth, bytes)) held = std::max(held, bytes);
    return ArchiveFolderOps::RemoveContents(folderFd, displayPath, keep, report);
  }
  uint64_t held = 0;
};

// A recording of one record on one channel.
qv::standins::RecordingSpec OneRecordSpec() {
  qv::standins::RecordingSpec spec;
  spec.channels = {{"Rec_Int", "Integer"}};
  spec.events = {{0, "Rec_Int", std::string("\x08\x01", 2)}};
  return spec;
}

// A member that lies about its size within the file-size limit: the size
// watch stops the unpack. OvershootPct is the worst, over the iterations,
// of what the folder held when it was removed beyond the limit (the listed
// total plus the slack), in percent of the limit (goal: at most 10).
void BM_LyingMemberOvershoot(benchmark::State& state) {
  qv::Logger::Instance().SetLogLevel(qv::LOG_LEVEL_FATAL);
  const std::string archive = Folder() + "/lying.recording";
  qv::standins::RecordingSpec spec = OneRecordSpec();
  qv::standins::WriteRecording(spec, archive, qv::standins::Breakage::LyingMemberUnderLimit);
  // What the listing charges: the manifest, events, padding and the lying
  // member in whole blocks, and the marker.
  // (The folder's size at removal is its files' sizes, within a few blocks
  // of their charge.)
  const uint64_t listed = qv::ChargedBytes(qv::standins::ManifestText(spec).size()) +
                          qv::ChargedBytes(qv::standins::DataEventFile(spec).size()) +
                          qv::ChargedBytes(qv::standins::kLyingMemberSize) +
                          qv::ChargedBytes(qv::standins::kLyingListedSize) + qv::kChargedBlockBytes;
  const double limit = static_cast<double>(listed + qv::RecordingArchive::kUnpackSlackBytes);
  double worst = 0;
  for (auto _ : state) {
    MeasuringFolderOps ops;
    qv::RecordingArchive recording(nullptr);
    recording.SetFolderOps(&ops);
    if (recording.LoadArchive(archive)) {
      state.SkipWithError("the lying archive loaded");
      break;
    }
    worst = std::max(worst, (static_cast<double>(ops.held) - limit) / limit * 100);
  }
  state.counters["OvershootPct"] = worst;
  qv::RemoveFile(archive);
}

// The largest archive accepted by member count: 10,000 entries (the
// manifest, the data-event file and a folder of 9,997 files of 100 bytes;
// with argument 1, as many folders as are accepted, 255 of them empty
// beside that folder, and files for the rest). The time is the unload's
// alone, what a quit with it loaded spends removing it (goal: well within
// the terminator's 2 s); LoadMs is the slowest load's.
void BM_UnloadTenThousandMembers(benchmark::State& state) {
  qv::Logger::Instance().SetLogLevel(qv::LOG_LEVEL_WARNING);
  const std::string archive = Folder() + "/many.recording";
  qv::standins::RecordingSpec spec = OneRecordSpec();
  qv::standins::ZipWriter zip;
  zip.AddFile("manifest.json", qv::standins::ManifestText(spec));
  zip.AddFile("events.bin", qv::standins::DataEventFile(spec));
  // The folder "files/" is implied by its files' names and counts as an entry.
  const int folders = state.range(0) == 0 ? 0 : qv::RecordingArchive::kMaxFolders - 1;
  for (int i = 0; i < folders; ++i) zip.AddFolder("d" + std::to_string(i) + "/");
  for (int i = 0; i + 3 + folders < qv::RecordingArchive::kMaxMembers; ++i) {
    zip.AddFile("files/f" + std::to_string(i), std::string(100, 'x'));
  }
  std::ofstream(archive, std::ios::binary) << zip.Finish();
  qv::RecordingArchive recording(nullptr);
  double loadMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    const bool loaded = recording.LoadArchive(archive);
    loadMs = std::max(loadMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.ResumeTiming();
    if (!loaded || !recording.CloseArchive()) {
      state.SkipWithError("load or unload failed");
      break;
    }
  }
  state.counters["LoadMs"] = loadMs;
  qv::RemoveFile(archive);
}

// The whole load (listing, unzip, comparison, moves) and unload of the
// 10,000-entry archives beside unzip alone on the same archive and its
// removal, the two alternating in each iteration. per_unzip is the figure
// to read (goal: at most 1.5).
void BM_ArchiveLoadTenThousand(benchmark::State& state) {
  qv::Logger::Instance().SetLogLevel(qv::LOG_LEVEL_WARNING);
  const std::string archive = qv::testing::WriteTenThousandArchive(Folder(), state.range(0) != 0);
  const std::string folder = archive.substr(0, archive.rfind('.'));
  qv::RecordingArchive recording(nullptr);
  double loadMs = 0;
  double unzipMs = 0;
  double lowMs = 0;
  // unzip alone and its removal, in ms; `low`: at the lowest priority, as
  // the load runs it. -1 when it failed.
  const auto unzipAlone = [&](bool low) {
    const auto start = std::chrono::steady_clock::now();
    qv::ProcessFactory factory({"unzip", "-o", archive, "-d", folder});
    factory.AddEnvironment({"LC_ALL=C.UTF-8"}).CaptureOutput();
    if (low) factory.RunAtLowestPriority();
    const qv::ProcessResult result = factory.Run();
    std::ostringstream report;
    if (result.exitCode > 1 || !qv::RemoveRecursively(folder, report)) return -1.0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    const double unzipped = unzipAlone(false);
    const double unzippedLow = unzipAlone(true);
    const auto t0 = std::chrono::steady_clock::now();
    const bool loaded = unzipped >= 0 && unzippedLow >= 0 && recording.LoadArchive(archive) && recording.CloseArchive();
    const auto t1 = std::chrono::steady_clock::now();
    if (!loaded) {
      state.SkipWithError("unzip or the load failed");
      break;
    }
    unzipMs += unzipped;
    lowMs += unzippedLow;
    loadMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  const double runs = static_cast<double>(std::max<int64_t>(1, static_cast<int64_t>(state.iterations())));
  state.counters["load_ms"] = loadMs / runs;
  state.counters["unzip_ms"] = unzipMs / runs;
  state.counters["unzip_low_ms"] = lowMs / runs;
  state.counters["per_unzip"] = unzipMs > 0 ? loadMs / unzipMs : 0;
  state.counters["per_unzip_low"] = lowMs > 0 ? loadMs / lowMs : 0;
  qv::RemoveFile(archive);
}

BENCHMARK(BM_PlayerPublish)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlayerReadOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawReadAndSend)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlayerPublishMesh64K)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawReadAndSendMesh64K)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ParseAndEncode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ParseAndEncodeMesh64K)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlayerPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LyingMemberOvershoot)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_UnloadTenThousandMembers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ArchiveLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UnzipAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ArchiveLoadTenThousand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::ostringstream report;
  qv::RemoveRecursively(Folder(), report);
  return 0;
}

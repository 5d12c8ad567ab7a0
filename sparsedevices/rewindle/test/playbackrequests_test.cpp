// Every playback request in every playback state that changes its answer:
// the exact answer (reply or error, with all its fields and texts) and the
// device right after it.
//
// The device runs in this process (rewindledevicefixture.h). A row's request
// is served by the update's request step alone, so the device afterwards
// shows what the request itself did: a stop it accepted is still pending.
// Each row starts from the same device put back into its group's state.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archivefixture.h"
#include "osutils.h"
#include "playback.pb.h"
#include "playbackcommands.pb.h"
#include "rewindledevicefixture.h"
#include "sparsedevicerequests.pb.h"
#include "vek.pb.h"

namespace qv {
namespace testing {
namespace {

using standins::testing::RawReply;

// A request as it goes on the wire: its type and its payload bytes.
struct Wire {
  std::string type;
  std::string payload;
};

template <typename M>
Wire WireOf(const M& message) {
  return Wire{message.GetTypeName(), message.SerializePartialAsString()};
}

// Bytes that do not decode as any message: a tag whose varint never ends.
template <typename M>
Wire Undecodable() {
  return Wire{M::default_instance().GetTypeName(), "\xff\xff\xff"};
}

Wire Load(const std::string& path) {
  sd::LoadPlaybackArchive request;
  request.set_recording_path(path);
  return WireOf(request);
}

Wire Start(const std::string& path) {
  sd::StartPlaybackArchive request;
  request.set_recording_path(path);
  return WireOf(request);
}

Wire Finish(const std::string& device, const std::vector<std::string>& files) {
  sd::FinishPlayback request;
  request.set_device_name(device);
  for (const std::string& file : files) request.add_files(file);
  return WireOf(request);
}

std::string Flag(bool value) { return value ? "1" : "0"; }

std::string StatusName(sd::GetPlaybackStatus::PlaybackStatus status) {
  switch (status) {
    case sd::GetPlaybackStatus::PLAYBACK_STATUS_PLAYING:
      return "PLAYING";
    case sd::GetPlaybackStatus::PLAYBACK_STATUS_NOT_PLAYING:
      return "NOT_PLAYING";
    default:
      return std::to_string(static_cast<int>(status));
  }
}

// The state a group of rows starts from.
enum class Before {
  kNothingLoaded,  // the archive path set, nothing loaded
  kLoaded,
  kPlaying,        // started and carried out by an update
  kStopping,       // playing, a stop accepted but not yet carried out
  kAfterASession,  // played, then stopped by an update
};

struct Row {
  const char* what;
  Wire request;
  std::string answer;  // as Answer() renders it
  std::string after;   // as State() renders it
  bool failFolderRemoval = false;
  bool removeFolderByHand = false;  // the archive's folder deleted before the request
};

class PlaybackRequests : public RewindleDevice {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RewindleDevice::SetUp());
    // "take" runs long enough never to end by itself and lists PeerA's two
    // files; "other" is short and lists no device.
    ArchiveSpec take = StandardSpec();
    take.durationMs = 100000;
    take_ = WriteArchive(dir_, "take", take);
    ArchiveSpec other = StandardSpec();
    other.recordingMap.clear();
    ASSERT_FALSE(WriteArchive(dir_, "other", other).empty());
    ASSERT_FALSE(take_.empty());
    other_ = dir_ + "/other";  // no extension: the device adds it
    missing_ = dir_ + "/missing.recording";
    ASSERT_NO_FATAL_FAILURE(Build(take_));
    device_->SetArchiveFolderOpsForTesting(&folderOps_);
  }

  // Sends each row's request to the device in state `before` and checks
  // the answer and the device afterwards.
  void Check(Before before, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      ASSERT_NO_FATAL_FAILURE(Reset());
      ASSERT_NO_FATAL_FAILURE(Enter(before));
      folderOps_.fail = row.failFolderRemoval;
      if (row.removeFolderByHand) {
        ASSERT_TRUE(RemoveTree(dir_ + "/take"));
      }
      const auto reply = CallWithBytes(row.request.type, row.request.payload, Serving::kRequestsOnly);
      folderOps_.fail = false;
      EXPECT_EQ(Answer(reply), row.answer);
      EXPECT_EQ(State(), row.after);
    }
  }

  // Back to nothing loaded on the "take" path: a playback is stopped, the
  // archive closed, and a folder a failed removal left is removed.
  void Reset() {
    if (device_->IsPlaying()) {
      if (!device_->IsStopping()) {
        ASSERT_TRUE(device_->StopPlayback());
      }
      Tick();
    }
    ASSERT_FALSE(device_->IsPlaying());
    bool wasLoaded = false;
    device_->UnloadArchive(Rewindle::UnloadRule::Always, wasLoaded);
    for (const char* folder : {"/take", "/other"}) RemoveTree(dir_ + folder);
    device_->SetArchivePath(take_);
  }

  void Enter(Before before) {
    if (before == Before::kNothingLoaded) return;
    if (before == Before::kLoaded) {
      ASSERT_TRUE(device_->LoadArchive());
      return;
    }
    ASSERT_TRUE(device_->StartPlayback());
    Tick();
    ASSERT_TRUE(device_->IsPlaying());
    if (before == Before::kPlaying) return;
    ASSERT_TRUE(device_->StopPlayback());
    if (before == Before::kAfterASession) {
      Tick();
      ASSERT_FALSE(device_->IsPlaying());
    }
  }

  // `path` with the test's folder left out.
  std::string Local(const std::string& path) const {
    const std::string prefix = dir_ + "/";
    return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
  }
  std::string LocalText(std::string text) const {
    const std::string prefix = dir_ + "/";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
      text.erase(at, prefix.size());
    }
    return text;
  }

  // The answer as one line: its type without "qv.sd.", then every field,
  // the test's folder left out of paths and texts.
  std::string Answer(const std::optional<RawReply>& reply) const {
    if (!reply) return "no answer";
    const std::string name = reply->type.rfind("qv.sd.", 0) == 0 ? reply->type.substr(6) : reply->type;
    std::string fields;
    const auto loadOrStart = [&](const auto& m) {
      return " recording_path=" + Local(m.recording_path()) +
             " duration=" + std::to_string(m.duration().milliseconds()) + " was_loaded=" + Flag(m.was_loaded());
    };
    const auto error = [&](const auto& m) { return " message=" + LocalText(m.message()); };
    const bool known =
        Render<sd::LoadPlaybackArchive::Reply>(*reply, fields, loadOrStart) ||
        Render<sd::StartPlaybackArchive::Reply>(*reply, fields, loadOrStart) ||
        Render<sd::StopPlaybackArchive::Reply>(
            *reply, fields, [](const auto& m) { return " was_playing=" + Flag(m.was_playing()); }) ||
        Render<sd::UnloadPlaybackArchive::Reply>(*reply, fields,
                                                 [&](const auto& m) {
                                                   return " recording_path=" + Local(m.recording_path()) +
                                                          " was_loaded=" + Flag(m.was_loaded());
                                                 }) ||
        Render<sd::GetPlaybackStatus::Reply>(*reply, fields,
                                             [](const auto& m) { return " status=" + StatusName(m.status()); }) ||
        Render<sd::GetPlaybackArchivePath::Reply>(
            *reply, fields, [&](const auto& m) { return " archive_path=" + Local(m.archive_path()); }) ||
        Render<sd::LoadPlaybackArchive::Error>(*reply, fields, error) ||
        Render<sd::StartPlaybackArchive::Error>(*reply, fields, error) ||
        Render<sd::StopPlaybackArchive::Error>(*reply, fields, error) ||
        Render<sd::UnloadPlaybackArchive::Error>(*reply, fields, error) ||
        Render<vek::Error>(*reply, fields, error);
    // The rest carry no field.
    if (!known && !reply->payload.empty()) fields = " payload of " + std::to_string(reply->payload.size()) + " bytes";
    return name + fields;
  }
  template <typename M, typename Fields>
  static bool Render(const RawReply& reply, std::string& out, const Fields& fields) {
    if (reply.type != M::default_instance().GetTypeName()) return false;
    const std::optional<M> message = reply.As<M>();
    out = message ? fields(*message) : " (does not decode)";
    return true;
  }

  // The device as one line: loaded or not, the playback flags, whether a
  // recorded device still has files to play, the archive path, and which
  // of the two archives' folders exist.
  std::string State() const {
    std::string state = device_->IsArchiveLoaded() ? "loaded" : "unloaded";
    if (device_->IsPlaying()) state += " playing";
    if (device_->IsStopping()) state += " stopping";
    if (device_->GetRecordingArchive().HasPendingRecordings()) state += " pending";
    state += " path=" + Local(device_->GetArchivePath());
    for (const char* folder : {"take", "other"}) {
      if (IsDirectory(dir_ + "/" + folder)) state += std::string(" folder=") + folder;
    }
    return state;
  }

  std::string take_;
  std::string other_;
  std::string missing_;
};

TEST_F(PlaybackRequests, WithNothingLoaded) {
  const std::string load = "LoadPlaybackArchive.Reply recording_path=take.recording duration=100000 was_loaded=0";
  const std::string start = "StartPlaybackArchive.Reply recording_path=take.recording duration=100000 was_loaded=0";
  const std::string idle = "unloaded path=take.recording";
  Check(Before::kNothingLoaded,
        {
            {"status", WireOf(sd::GetPlaybackStatus()), "GetPlaybackStatus.Reply status=NOT_PLAYING", idle},
            {"archive path", WireOf(sd::GetPlaybackArchivePath()),
             "GetPlaybackArchivePath.Reply archive_path=take.recording", idle},
            {"load without a path loads the set archive", Load(""), load,
             "loaded pending path=take.recording folder=take"},
            {"load that does not decode counts as one without a path", Undecodable<sd::LoadPlaybackArchive>(), load,
             "loaded pending path=take.recording folder=take"},
            {"load of a missing archive fails and keeps its path", Load(missing_),
             "LoadPlaybackArchive.Error message=failed to load archive", "unloaded path=missing.recording"},
            // The start keeps the files of the devices that take part: none.
            {"start without a path loads and plays the set archive", Start(""), start,
             "loaded playing path=take.recording folder=take"},
            {"start that does not decode counts as one without a path", Undecodable<sd::StartPlaybackArchive>(),
             start, "loaded playing path=take.recording folder=take"},
            {"start of a missing archive fails and keeps its path", Start(missing_),
             "StartPlaybackArchive.Error message=failed to initiate playback", "unloaded path=missing.recording"},
            {"stop while idle", WireOf(sd::StopPlaybackArchive()), "StopPlaybackArchive.Reply was_playing=0", idle},
            {"unload with nothing loaded", WireOf(sd::UnloadPlaybackArchive()),
             "UnloadPlaybackArchive.Reply recording_path=take.recording was_loaded=0", idle},
            {"start recording gets a bare reply, whatever its bytes", Undecodable<sd::StartRecording>(),
             "StartRecording.Reply", idle},
        });
}

TEST_F(PlaybackRequests, WithAnArchiveLoaded) {
  const std::string loaded = "LoadPlaybackArchive.Reply recording_path=take.recording duration=100000 was_loaded=1";
  const std::string take = "loaded pending path=take.recording folder=take";
  Check(Before::kLoaded,
        {
            {"load without a path keeps the loaded archive", Load(""), loaded, take},
            {"load of the archive path keeps the loaded archive", Load(take_), loaded, take},
            // Paths are compared byte for byte: the same archive without its
            // extension is a new path, so the archive is closed and unpacked
            // again.
            {"load of the archive path spelled without its extension reloads", Load(dir_ + "/take"),
             "LoadPlaybackArchive.Reply recording_path=take.recording duration=100000 was_loaded=0", take},
            {"load of another archive closes the loaded one", Load(other_),
             "LoadPlaybackArchive.Reply recording_path=other.recording duration=600 was_loaded=0",
             "loaded path=other.recording folder=other"},
            {"load of a missing archive closes the loaded one and fails", Load(missing_),
             "LoadPlaybackArchive.Error message=failed to load archive", "unloaded path=missing.recording"},
            {"start without a path plays the loaded archive", Start(""),
             "StartPlaybackArchive.Reply recording_path=take.recording duration=100000 was_loaded=1",
             "loaded playing path=take.recording folder=take"},
            {"unload", WireOf(sd::UnloadPlaybackArchive()),
             "UnloadPlaybackArchive.Reply recording_path=take.recording was_loaded=1",
             "unloaded path=take.recording"},
            {"unload whose folder cannot be removed still unloads", WireOf(sd::UnloadPlaybackArchive()),
             "UnloadPlaybackArchive.Error message=failed to unload playback archive",
             "unloaded path=take.recording folder=take", true},
            {"unload of a folder removed by hand", WireOf(sd::UnloadPlaybackArchive()),
             "UnloadPlaybackArchive.Reply recording_path=take.recording was_loaded=0", "unloaded path=take.recording",
             false, true},
            {"finish of all of a device's files",
             Finish("PeerA", {dir_ + "/take/PeerA/a1.bin", dir_ + "/take/PeerA/a2.bin"}), "FinishPlayback.Reply",
             "loaded path=take.recording folder=take"},
            {"finish of a device the archive does not know", Finish("Nobody", {"/nowhere"}), "FinishPlayback.Reply",
             take},
            {"finish that does not decode", Undecodable<sd::FinishPlayback>(), "FinishPlayback.Reply", take},
        });
}

TEST_F(PlaybackRequests, WhilePlaying) {
  const std::string playing = "loaded playing path=take.recording folder=take";
  const std::string active = " message=Rewindle is actively playing from take.recording";
  Check(Before::kPlaying,
        {
            {"status", WireOf(sd::GetPlaybackStatus()), "GetPlaybackStatus.Reply status=PLAYING", playing},
            {"load is refused", Load(""), "LoadPlaybackArchive.Error" + active, playing},
            {"load of another archive is refused before the path changes", Load(other_),
             "LoadPlaybackArchive.Error" + active, playing},
            {"start of another archive is refused before the path changes", Start(other_),
             "StartPlaybackArchive.Error message=Rewindle is already playing from take.recording", playing},
            {"unload is refused", WireOf(sd::UnloadPlaybackArchive()), "UnloadPlaybackArchive.Error" + active,
             playing},
            {"stop is accepted and carried out by the next update", WireOf(sd::StopPlaybackArchive()),
             "StopPlaybackArchive.Reply was_playing=1", "loaded playing stopping path=take.recording folder=take"},
            {"stop that does not decode is a stop", Undecodable<sd::StopPlaybackArchive>(),
             "StopPlaybackArchive.Reply was_playing=1", "loaded playing stopping path=take.recording folder=take"},
        });
}

TEST_F(PlaybackRequests, WhileAStopIsPending) {
  const std::string stopping = "loaded playing stopping path=take.recording folder=take";
  Check(Before::kStopping,
        {
            {"status still says playing", WireOf(sd::GetPlaybackStatus()), "GetPlaybackStatus.Reply status=PLAYING",
             stopping},
            {"a second stop fails", WireOf(sd::StopPlaybackArchive()),
             "StopPlaybackArchive.Error message=failed to stop playback", stopping},
            {"start is refused", Start(""),
             "StartPlaybackArchive.Error message=Rewindle is already playing from take.recording", stopping},
        });
}

TEST_F(PlaybackRequests, AfterASession) {
  const std::string stopped = "loaded path=take.recording folder=take";
  Check(Before::kAfterASession,
        {
            {"status", WireOf(sd::GetPlaybackStatus()), "GetPlaybackStatus.Reply status=NOT_PLAYING", stopped},
            {"the archive stays loaded", Load(""),
             "LoadPlaybackArchive.Reply recording_path=take.recording duration=100000 was_loaded=1", stopped},
            {"start plays it again without unpacking it", Start(""),
             "StartPlaybackArchive.Reply recording_path=take.recording duration=100000 was_loaded=1",
             "loaded playing path=take.recording folder=take"},
        });
}

}  // namespace
}  // namespace testing
}  // namespace qv

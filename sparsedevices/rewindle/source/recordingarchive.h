// RecordingArchive: a recording as the playback device receives it.
//
// A recording archive is a zip file whose file name carries an extension
// (by convention ".recording"). LoadArchive unpacks it with the unzip
// program into a folder beside it, named after the file name's stem
// ("/data/take.recording" unpacks into "/data/take"), reads the archive's
// "manifest.json", brings an older manifest up to the current version in
// memory, and keeps what the device needs: the data-event file, the
// recording files of every other device, and the recording duration.
// CloseArchive deletes the unpacked folder again. Loading and unloading are
// reported as device events through the owner.
//
// Archives come from outside, so a load refuses (logged, false, nothing
// outside the extraction folder touched):
//   - a path that is not an existing regular file, a file name without '.',
//     with an empty stem, "." or "..", or with '*', '?' or '[';
//   - an extraction folder that exists already (the user's own, or one a
//     crashed run left: the error names it); the folder is created here
//     (0700) and only a folder created here is ever deleted, without
//     following links;
//   - an archive whose listed unpacked size exceeds the free space of the
//     target file system, or whose listing unzip cannot produce;
//   - a data-event file or recording file that lies outside the
//     extraction folder once links are resolved; the manifest's includes
//     must lie inside it too.
// Unzip runs from an argument vector (never a shell) with both paths
// absolute, standard input from /dev/null, in a new session (so an
// encrypted member fails instead of prompting) and without the UNZIP,
// UNZIPOPT, ZIPINFO and ZIPINFOOPT variables. A load reads into locals and
// commits only when everything succeeded; a failed load removes the folder
// it created. A load while an archive is loaded closes that one first.
//
// Threads: used by one thread at a time (the owning device's thread; other
// threads go through the device's host). HasLoadedArchive may be read from
// any thread.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "recordingarchiveupgrader.h"
#include "sparsedeviceglobals.h"

namespace qv {

// RecordingArchiveManifestName and RecordingArchiveExtension come from the
// framework's process-wide names (sparsedeviceglobals.h).

// What the archive needs of the device it belongs to: the device's outgoing
// event queue. The playback device implements it; tests use a fake.
class RecordingArchiveOwner {
 public:
  virtual ~RecordingArchiveOwner() = default;
  // Appends the event (encoded at once; the caller keeps its message) to
  // the device's outgoing device-event queue; true when queued.
  virtual bool QueueSparseDeviceEvent(const google::protobuf::MessageLite& event) = 0;
};

class RecordingArchive {
 public:
  // Free bytes available on the file system holding a path (GetFreeDiskSpace).
  using FreeSpaceProbe = std::function<bool(const std::string& path, uint64_t& bytes)>;

  // `owner` is not owned; null queues no events.
  explicit RecordingArchive(RecordingArchiveOwner* owner);
  // Closes a loaded archive (its unpacked folder is deleted).
  ~RecordingArchive();
  RecordingArchive(const RecordingArchive&) = delete;
  RecordingArchive& operator=(const RecordingArchive&) = delete;

  // Unpacks the archive at `path` (made absolute) and reads its manifest;
  // on success queues qv.sd.PlaybackArchiveLoadedEvent {path as given,
  // duration} and sets the loaded flag.
  bool LoadArchive(const std::string& path);
  // Validates `document` and, on success, takes its values over (file
  // paths relative to the current extraction folder). May upgrade the
  // document in place. On failure nothing changes.
  bool LoadManifest(Json::Value& document);
  // Runs the upgrade chain from `version`; false (logged) when there is
  // none.
  bool UpgradeArchiveManifest(Json::Value& document, uint32_t version);
  // Deletes the unpacked files, resets, and queues
  // qv.sd.PlaybackArchiveUnloadedEvent; true when nothing is left behind.
  // Without a loaded archive: true, nothing deleted, no event.
  bool CloseArchive();

  // Strikes the first `file` off `device`'s list (a device without an
  // entry is given an empty one).
  void RemoveRecording(const std::string& device, const std::string& file);
  // Loaded, and some device still has files.
  bool HasPendingRecordings() const;
  // Keeps only the entries of the named devices.
  void FilterDevices(const std::vector<std::string>& deviceNames);
  // Loaded, and the data-event file exists.
  bool IsLoaded() const;
  // The loaded flag alone.
  bool HasLoadedArchive() const { return archiveLoaded_.load(); }

  // "RecordingVersion" as read, before the upgrade (1 when absent; 0 when
  // nothing is loaded).
  uint32_t GetRecordingVersion() const { return recordingVersion_; }
  std::string GetDataEventPath() const { return dataEventPath_; }
  // The device's files, absolute, in manifest order; a device without an
  // entry is given an empty one.
  std::vector<std::string> GetRecordings(const std::string& device);
  uint64_t GetRecordingDuration() const { return durationMs_; }
  std::string GetArchivePath() const { return archivePath_; }
  std::string GetExtractionPath() const { return extractionPath_; }
  std::string GetManifestFilePath() const { return manifestFilePath_; }
  // The supported archive version (the upgrade chain's latest).
  uint32_t GetSupportedVersion() const { return upgrader_.GetLatestVersion(); }
  const RecordingArchiveUpgrader& GetUpgrader() const { return upgrader_; }

  // The unzip program: a name looked up on the search path, or a path
  // ("unzip" by default).
  void SetUnzipProgram(const std::string& program) { unzipProgram_ = program; }
  // Replaces the free-space probe (tests).
  void SetFreeSpaceProbe(FreeSpaceProbe probe) { freeSpace_ = std::move(probe); }

 private:
  struct Manifest;

  bool ReadManifest(Json::Value& document, const std::string& extractionPath, Manifest& manifest);
  bool Unpack(const std::string& archivePath, const std::string& extractionPath);
  bool CheckUnpackedSize(const std::string& archivePath, const std::string& extractionPath);
  bool LoadInto(const std::string& archivePath, const std::string& extractionPath, Manifest& manifest);
  void QueueEvent(const google::protobuf::MessageLite& event);

  RecordingArchiveUpgrader upgrader_;
  std::atomic<bool> archiveLoaded_{false};
  uint32_t recordingVersion_ = 0;
  RecordingArchiveOwner* owner_;  // not owned
  std::unordered_map<std::string, std::vector<std::string>> recordings_;
  std::string archivePath_;
  std::string extractionPath_;
  std::string dataEventPath_;
  std::string manifestFilePath_;
  uint64_t durationMs_ = 0;
  // The extraction folder was created by this object (only then is it deleted).
  bool createdFolder_ = false;
  std::string unzipProgram_ = "unzip";
  FreeSpaceProbe freeSpace_;
};

}  // namespace qv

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
//   - an extraction folder that exists already and is not one an earlier
//     run left (the user's own, or one another load still holds: the
//     error names it);
// The archive is opened once (a regular file, checked on the opened file),
// its members are read from its central directory (archivelisting.h, never
// from a program's listing text), and that same open file is what unzip
// unpacks (archiveextraction.h), so an archive replaced after the checks is
// not what gets unpacked. Before anything is unpacked the listing refuses:
//   - an archive whose central directory cannot be read, or one of its
//     entries (the error names the archive);
//   - more than kMaxMembers entries, the folders the names imply included,
//     or more than kMaxFolders folders;
//   - an archive whose members all lie under one folder, with no manifest
//     at its top (the folder was zipped instead of its contents);
//   - a member path deeper than kMaxMemberDepth levels, a member named like
//     the marker file or the staging folder, a member that is a link or a
//     special file (each sentence says what to do, where a user can);
//   - a listed size that exceeds the free space of the target file system,
//     every entry charged in whole blocks (a folder or an empty file one
//     block, archivelisting.h), the marker one block more.
// What unzip makes is bounded by the listing (archiveextraction.h: sizes
// within kUnpackSlackBytes, no more entries or folders than listed, no
// deeper than kMaxMemberDepth, no more than kUnpackStallCpuSeconds of
// processor time without writing anything) and lands only once it matches
// the listing.
// And a load refuses:
//   - a manifest, include, data-event file or recording file that cannot be
//     opened inside the extraction folder as a regular file without
//     following a link ("", ".", a sub-folder, a FIFO, any link, a path
//     leaving the folder); one that is simply absent is allowed, with a
//     warning naming it (an absent data-event file leaves the archive not
//     IsLoaded).
// The extraction folder is held by descriptor from its creation to its
// removal (archiveextraction.h): the manifest and the files it names are
// opened beneath it (OpenDataEventFile is what a start plays from). A load
// reads into locals and commits only when everything succeeded; a failed
// load removes the folder it created. A load of the archive already loaded
// does not unload it: it is unpacked again into the folder held for it (its
// contents removed by descriptor, the marker and its lock kept; a folder
// that has vanished is made anew) and only the loaded event goes out; when
// that load fails the archive is closed (unloaded event), so nothing
// half-loaded stays loaded. A load of another archive closes the loaded one
// first. An unload empties and removes only a folder still at its name: one
// moved away is left as it is, and an entry that took its name is left and
// named in a warning; both count as removed. No exception leaves the
// archive.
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
#include <unordered_set>
#include <utility>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "archiveextraction.h"
#include "archivefolder.h"
#include "recordingarchiveupgrader.h"

namespace qv {

// The manifest inside an unpacked recording archive.
inline constexpr const char* kRecordingArchiveManifestName = "manifest.json";
// The file extension of recording archives, appended to an archive path
// whose file name has none.
inline constexpr const char* kRecordingArchiveExtension = ".recording";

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
  // Asked while the archive is listed and while unzip runs; true abandons
  // the load.
  using AbandonCheck = std::function<bool()>;

  // Member paths deeper than this many levels refuse the load.
  static constexpr int kMaxMemberDepth = 64;
  // What unpacking may write beyond the listed sizes.
  static constexpr uint64_t kUnpackSlackBytes = 64 * 1024;
  // The longest the unpacked size goes unmeasured while unzip runs and
  // writes nothing (any write wakes the watch at once).
  static constexpr int64_t kUnpackWatchMs = 50;
  // The processor time unzip may use without writing anything: it writes
  // every few milliseconds of it while it unpacks (a bzip2 block takes the
  // longest), so the bound only ends a run that would never end, whatever
  // the archive lists.
  static constexpr uint64_t kUnpackStallCpuSeconds = 10;
  // Archives that unpack to more entries than this (members and the folders
  // their names imply) are refused: a recording holds a manifest, a
  // data-event file and a few files per device.
  static constexpr int kMaxMembers = 10000;
  // Archives with more folders than this (made or implied) are refused: a
  // folder costs far more to remove than a file, and an unload at quit must
  // end within the terminator's limit.
  static constexpr int kMaxFolders = 256;
  // The marker file in every extraction folder made here.
  static constexpr const char* kExtractionMarkerName = ArchiveExtraction::kMarkerName;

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
  // paths relative to the current extraction folder, checked beneath it;
  // without a loaded archive every file is refused). May upgrade the
  // document in place. On failure nothing changes.
  bool LoadManifest(Json::Value& document);
  // Runs the upgrade chain from `version`; false (logged) when there is
  // none.
  bool UpgradeArchiveManifest(Json::Value& document, uint32_t version);
  // Deletes the unpacked files, resets, and queues
  // qv.sd.PlaybackArchiveUnloadedEvent; true when nothing is left behind
  // (a folder no longer at its name, removed or moved by hand, counts as
  // removed; another entry at its name is left alone, with a warning).
  // Without a loaded archive: true, nothing deleted, no event.
  bool CloseArchive();

  // Strikes the first `file` off `device`'s list; a device without an
  // entry changes nothing and is given none.
  void RemoveRecording(const std::string& device, const std::string& file);
  // Loaded, and some device still has files (one of `setAside` counts as
  // having none).
  bool HasPendingRecordings(const std::unordered_set<std::string>& setAside = {}) const;
  // Keeps only the entries of the named devices.
  void FilterDevices(const std::vector<std::string>& deviceNames);
  // Loaded, and the data-event file exists.
  bool IsLoaded() const;
  // Opens the data-event file read-only beneath the held folder (no link
  // followed, regular files only); the descriptor is the caller's. -1 with
  // `error` set (naming the path) otherwise, or when nothing is loaded.
  int OpenDataEventFile(std::string& error) const;
  // The loaded flag alone.
  bool HasLoadedArchive() const { return archiveLoaded_.load(); }

  // "RecordingVersion" as read, before the upgrade (1 when absent; 0 when
  // nothing is loaded).
  uint32_t GetRecordingVersion() const { return recordingVersion_; }
  std::string GetDataEventPath() const { return dataEventPath_; }
  // The device's files, absolute, in manifest order; empty for a device
  // without an entry, which is given none.
  std::vector<std::string> GetRecordings(const std::string& device) const;
  // How many devices the recording map has an entry for.
  size_t GetRecordedDeviceCount() const { return recordings_.size(); }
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
  // Replaces the folder operations (not owned; null: the default ones).
  void SetFolderOps(ArchiveFolderOps* ops) {
    folderOps_ = ops;
    held_.SetFolderOps(ops);
  }
  // The processor time unzip may use without writing anything, in seconds
  // (kUnpackStallCpuSeconds by default).
  void SetUnpackStallCpuSeconds(uint64_t seconds) { unpackStallCpuSeconds_ = seconds; }
  // Sets what abandons a running listing or unpack (none by default).
  void SetAbandonCheck(AbandonCheck check) { abandon_ = std::move(check); }

 private:
  struct Manifest;

  bool ReadManifest(Json::Value& document, const std::string& extractionPath, int folderFd, Manifest& manifest);
  bool ReadManifestDocument(int folderFd, const std::string& extractionPath, Json::Value& document);
  bool List(const std::string& archivePath, ListedArchive& listing);
  bool CheckListing(const std::string& archivePath, const std::string& extractionPath, const ListedArchive& listing);
  bool LoadInto(const std::string& archivePath, ArchiveExtraction& held, const ListedArchive& listing,
                Manifest& manifest);
  bool LoadChecked(const std::string& path, const std::string& archivePath, const std::string& stem);
  // Loads the archive already loaded again (see above).
  bool Reload(const std::string& path, const std::string& archivePath, const std::string& stem);
  void Commit(const std::string& path, const std::string& archivePath, Manifest& manifest);
  void QueueEvent(const google::protobuf::MessageLite& event);

  RecordingArchiveUpgrader upgrader_;
  std::atomic<bool> archiveLoaded_{false};
  uint32_t recordingVersion_ = 0;
  RecordingArchiveOwner* owner_;  // not owned
  std::unordered_map<std::string, std::vector<std::string>> recordings_;
  std::string archivePath_;
  std::string extractionPath_;
  std::string dataEventPath_;
  std::string dataEventRelative_;  // the same, relative to the folder
  std::string manifestFilePath_;
  uint64_t durationMs_ = 0;
  // The extraction folder of the loaded archive, made by this object.
  ArchiveExtraction held_;
  std::string unzipProgram_ = "unzip";
  FreeSpaceProbe freeSpace_;
  AbandonCheck abandon_;
  uint64_t unpackStallCpuSeconds_ = kUnpackStallCpuSeconds;
  ArchiveFolderOps* folderOps_;  // not owned
};

}  // namespace qv

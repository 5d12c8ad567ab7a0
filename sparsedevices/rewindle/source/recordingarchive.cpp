/*
 * Loads a zipped recording by listing it, checking the list, unpacking it into a folder beside the
 * archive and reading the manifest found there, and takes all of this back on close. LoadArchive
 * checks the file name, then picks Reload for the archive already loaded or LoadChecked for
 * another one; both go through List, CheckListing and LoadInto, and Commit moves the result into
 * the members. Results gather in a local Manifest first, so a failure midway leaves no
 * half-written fields. Files of the extraction are opened relative to the held folder's
 * descriptor, not by their full path.
 */
#include "recordingarchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <sstream>

#include "archivelisting.h"
#include "jsonutils.h"
#include "logger.h"
#include "osutils.h"
#include "sparsedeviceevents.pb.h"
#include "stringutils.h"

namespace qv {
namespace {

// Shared by the two checks of ReadManifest: RecordingMap is no array, or one of its entries lacks
// a string Device or File.
const char* const kMapFormatError =
    "Invalid recording archive manifest format, RecordingMap should be an array of Device/File object pairs";

// Reads the whole file `fd` (closed here), at most `maxBytes`.
bool ReadDescriptor(int fd, uint64_t maxBytes, std::string& text) {
  text.clear();
  char buffer[16384];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is neither an error nor the end of the file, so the read
    // is repeated.
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the file and a success; a negative count is a read error.
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
    // Tested after the append, so the text may pass the limit by up to one buffer before the loop
    // stops. A file of exactly maxBytes is accepted. After a false result, `text` holds a partial
    // file and must not be used.
    if (text.size() > maxBytes) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// Serves log lines that have to show a value of whatever JSON kind, where asString would throw for
// an array or object.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// What one manifest load may still read through its includes.
struct IncludeBudget {
  // Both numbers count down over the whole include tree, since one budget is passed along by
  // reference. The manifest itself is paid from `bytes` too.
  int loads = kMaxJsonIncludeLoads;
  uint64_t bytes = kMaxJsonLoadBytes;
};

// Resolves the "Includes" members below `node` as GetJsonRootOfFile does,
// but opens every include beneath the folder `folderFd` (relative to the
// including file's folder `directory`, no links followed, regular files
// only).
bool ResolveIncludesBeneath(int folderFd, const std::string& directory, const std::string& label, Json::Value& node,
                            int depth, IncludeBudget& budget, std::ostream& errors) {
  // Works depth first: the includes of this object are merged in, then its members or elements are
  // searched for further "Includes". An included document is fully resolved before the merge, so
  // the later walk finds nothing left to load in what it brought.
  bool ok = true;
  if (node.isObject() && node.isMember("Includes")) {
    // A copy, because removeMember on the next line would leave a reference dangling. Removing the
    // member also keeps "Includes" out of the merged result.
    const Json::Value includes = node["Includes"];
    node.removeMember("Includes");
    if (!includes.isArray()) {
      errors << PrintableText(label) << ".Includes is not an array" << std::endl;
      ok = false;
    }
    for (Json::ArrayIndex i = 0; ok && includes.isArray() && i < includes.size(); ++i) {
      if (!includes[i].isString()) {
        errors << PrintableText(label) << ".Includes." << i << " is not a file name" << std::endl;
        ok = false;
        break;
      }
      // An include is named relative to the file that holds it: inside "sub/a.json" the directory
      // is "sub/", so "b.json" becomes "sub/b.json".
      const std::string relative = directory + includes[i].asString();
      // Depth grows with each include, not with JSON nesting. A file that includes itself
      // therefore ends here with an error instead of recursing without end.
      if (depth >= kMaxJsonIncludeDepth || budget.loads <= 0) {
        errors << "Too many includes loading " << PrintableText(relative) << std::endl;
        ok = false;
        break;
      }
      --budget.loads;
      std::string error, text;
      const int fd = OpenRegularFileBeneath(folderFd, relative, error);
      if (fd < 0 || !ReadDescriptor(fd, budget.bytes, text)) {
        errors << "Failed to open " << PrintableText(relative) << (fd < 0 ? ": " + PrintableText(error) : std::string())
               << std::endl;
        ok = false;
        break;
      }
      // Cannot wrap below zero, because ReadDescriptor succeeds only when the text is no longer
      // than the remaining bytes.
      budget.bytes -= text.size();
      Json::Value included;
      // The order matters: the included document is resolved against its own folder before it is
      // merged, since afterwards its relative names would be taken from the including file's
      // folder. A file at the top has the directory "./", which is turned into an empty prefix so
      // that names stay plain, "b.json" and not "./b.json".
      if (!ParseJsonString(text, included, errors) ||
          !ResolveIncludesBeneath(folderFd, GetDirectoryName(relative) == "./" ? "" : GetDirectoryName(relative),
                                  relative, included, depth + 1, budget, errors) ||
          !MergeJson(label, included, node, errors)) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) return false;
  if (node.isObject()) {
    // getMemberNames returns a copy of the names, so the members can be changed during the walk.
    // Directory and depth stay as they are, because the members belong to the same file.
    for (const std::string& member : node.getMemberNames()) {
      if (!ResolveIncludesBeneath(folderFd, directory, label + "." + member, node[member], depth, budget, errors)) {
        return false;
      }
    }
  } else if (node.isArray()) {
    for (Json::ArrayIndex i = 0; i < node.size(); ++i) {
      if (!ResolveIncludesBeneath(folderFd, directory, label + "." + std::to_string(i), node[i], depth, budget,
                                  errors)) {
        return false;
      }
    }
  }
  return true;
}

// The one folder every member lies under, when the archive has no manifest
// at its top (the folder was zipped, not its contents); else "".
std::string ZippedFolder(const std::vector<ArchiveEntry>& entries) {
  // Example: "rec/manifest.json" and "rec/cam.bin" give "rec"; a further "notes.txt" at the top,
  // or a member "other/x", gives "". An empty list gives "" as well.
  std::string folder;
  for (const ArchiveEntry& entry : entries) {
    const size_t slash = entry.name.find('/');
    // Without a slash, npos as the length takes the whole name, so a folder entry stored without
    // its trailing slash still counts as a top folder.
    const std::string top = entry.name.substr(0, slash);
    if (slash == std::string::npos && entry.kind != ArchiveEntryKind::Folder) return "";
    if (!folder.empty() && top != folder) return "";
    folder = top;
  }
  return folder;
}

}  // namespace

// Holds what ReadManifest finds until Commit or LoadManifest moves it into the members, so that a
// document refused halfway changes none of them.
struct RecordingArchive::Manifest {
  uint32_t version = 0;
  std::string dataEventPath;
  // The same file as dataEventPath, but named from the extraction folder down, as
  // OpenRegularFileBeneath needs it.
  std::string dataEventRelative;
  // Absolute file paths by device name, in manifest order; one device may have several.
  std::unordered_map<std::string, std::vector<std::string>> recordings;
  uint64_t durationMs = 0;
};

// The free-space query is a replaceable callable; CheckListing refuses to load when it is empty.
RecordingArchive::RecordingArchive(RecordingArchiveOwner* owner)
    : owner_(owner), freeSpace_(GetFreeDiskSpace), folderOps_(nullptr) {}

// Closing queues an unloaded event through owner_, so a non-null owner must outlive this object.
RecordingArchive::~RecordingArchive() {
  if (archiveLoaded_.load()) CloseArchive();
}

// Callers pass local events, so the owner must not keep the reference after the call. Without an
// owner the event is dropped.
void RecordingArchive::QueueEvent(const google::protobuf::MessageLite& event) {
  if (owner_ != nullptr) owner_->QueueSparseDeviceEvent(event);
}

bool RecordingArchive::LoadArchive(const std::string& path) {
  try {
    const std::string archivePath = GetAbsolutePath(path);
    const std::string fileName = GetFileName(archivePath);
    // The last dot counts: "run.1.zip" has the stem "run.1", which names the extraction folder
    // beside the archive.
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, no extension provided", archivePath.c_str());
      return false;
    }
    const std::string stem = fileName.substr(0, dot);
    // ".zip" has an empty stem, "..zip" the stem "." and "...zip" the stem "..". These would make
    // the archive's own folder or its parent the extraction folder, which is later emptied and
    // removed.
    if (stem.empty() || stem == "." || stem == "..") {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, its file name has no stem to name the extraction folder",
             archivePath.c_str());
      return false;
    }
    // unzip reads these characters in an archive name as a pattern, so the name could match a
    // different file.
    if (fileName.find_first_of("*?[") != std::string::npos) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, its file name holds a wildcard character ('*', '?' or '[')",
             archivePath.c_str());
      return false;
    }
    // Looked at before a loaded archive is closed, so a mistyped path leaves the present archive
    // as it is. List repeats the check on the opened descriptor.
    if (!IsRegularFileAt(archivePath)) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, it is not an existing regular file", archivePath.c_str());
      return false;
    }
    if (archiveLoaded_.load() && archivePath == archivePath_) return Reload(path, archivePath, stem);
    // The folder of another archive loaded before goes first, so that
    // nothing of its extraction is followed or mixed in.
    if (archiveLoaded_.load()) CloseArchive();
    return LoadChecked(path, archivePath, stem);
  } catch (const std::exception& e) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, %s", path.c_str(), e.what());
    return false;
  }
}

bool RecordingArchive::LoadChecked(const std::string& path, const std::string& archivePath, const std::string& stem) {
  // A local extraction, so held_ changes only after everything has worked.
  ArchiveExtraction held(folderOps_);
  QV_LOG(LOG_LEVEL_INFO, "Opening the recording archive %s", archivePath.c_str());
  QV_LOG(LOG_LEVEL_INFO, "Extraction Path %s", (GetDirectoryName(archivePath) + stem).c_str());
  ListedArchive listing;
  // The chain stops at the first failure, and its order counts: CheckListing needs the path that
  // is known after Prepare, and Create comes last so that an archive refused by its listing is not
  // unpacked.
  if (!held.Prepare(archivePath, stem) || !List(archivePath, listing) ||
      !CheckListing(archivePath, held.Path(), listing) || !held.Create(archivePath)) {
    return false;
  }
  Manifest manifest;
  if (!LoadInto(archivePath, held, listing, manifest)) {
    std::string report;
    // A removal that fails is only logged; the load has failed either way.
    if (!held.RemoveFailed(report)) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to remove the partly unpacked folder %s:\n%s", held.Path().c_str(),
             report.c_str());
    }
    return false;
  }
  // The extraction must be moved before Commit, which takes the path from held_.
  held_ = std::move(held);
  Commit(path, archivePath, manifest);
  return true;
}

// Cannot refuse: the checks are done by now. The strings and the map are moved out of `manifest`,
// so the caller must not use it afterwards.
void RecordingArchive::Commit(const std::string& path, const std::string& archivePath, Manifest& manifest) {
  archivePath_ = archivePath;
  extractionPath_ = held_.Path();
  manifestFilePath_ = held_.Path() + "/" + kRecordingArchiveManifestName;
  recordingVersion_ = manifest.version;
  dataEventPath_ = std::move(manifest.dataEventPath);
  dataEventRelative_ = std::move(manifest.dataEventRelative);
  recordings_ = std::move(manifest.recordings);
  durationMs_ = manifest.durationMs;

  sd::PlaybackArchiveLoadedEvent loaded;
  // The event carries the path as the caller gave it, while archivePath_ keeps the absolute form.
  loaded.set_recording_path(path);
  loaded.mutable_duration()->set_milliseconds(durationMs_);
  QueueEvent(loaded);
  // Set last, when the members above hold their new values.
  archiveLoaded_.store(true);
}

bool RecordingArchive::Reload(const std::string& path, const std::string& archivePath, const std::string& stem) {
  // Two ways: a folder still at its name is emptied and used again, otherwise the archive is
  // unpacked anew. A failure on either way ends in CloseArchive.
  bool loaded = false;
  if (held_.InPlace()) {
    QV_LOG(LOG_LEVEL_INFO, "Opening the recording archive %s", archivePath.c_str());
    QV_LOG(LOG_LEVEL_INFO, "Extraction Path %s", held_.Path().c_str());
    // Emptied first, so that the free space it gives back counts and
    // nothing of the earlier unpacking is mixed in; the marker stays locked.
    std::string report;
    ListedArchive listing;
    Manifest manifest;
    if (!held_.Empty(report)) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, cannot empty its extraction folder %s:\n%s",
             archivePath.c_str(), held_.Path().c_str(), report.c_str());
    } else if (List(archivePath, listing) && CheckListing(archivePath, held_.Path(), listing) &&
               LoadInto(archivePath, held_, listing, manifest)) {
      Commit(path, archivePath, manifest);
      loaded = true;
    }
  } else {
    // The folder is gone from its name (removed by hand): what is held of
    // it is let go and the archive is unpacked into a new one.
    held_.Release();
    loaded = LoadChecked(path, archivePath, stem);
  }
  // The earlier contents are gone by now, so a failed reload must end as unloaded. archiveLoaded_
  // is still true at this point, which is what lets CloseArchive do its work and queue the
  // unloaded event.
  if (!loaded) CloseArchive();
  return loaded;
}

bool RecordingArchive::List(const std::string& archivePath, ListedArchive& listing) {
  // O_NONBLOCK: whatever took the file's place since it was looked at (a
  // FIFO, say) must not block the open; the kind is checked on what opened.
  listing.fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat info {};
  // The kind is read from the descriptor, and the same descriptor is used for the listing, so both
  // concern one file even if the name is given to another in between.
  if (listing.fd < 0 || ::fstat(listing.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, it is not an existing regular file", archivePath.c_str());
    return false;
  }
  std::string error;
  // An excess of members is carried in tooMany to CheckListing, which words the refusal.
  if (!ReadArchiveListing(listing.fd, kMaxMembers, listing.entries, listing.tooMany, error, abandon_)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, %s", archivePath.c_str(), PrintableText(error).c_str());
    return false;
  }
  // The extraction marker takes a block as well.
  listing.total = kChargedBlockBytes;
  for (const ArchiveEntry& entry : listing.entries) {
    const uint64_t charge = entry.kind == ArchiveEntryKind::File ? ChargedBytes(entry.size) : kChargedBlockBytes;
    // The sum stops at UINT64_MAX instead of wrapping, since a wrapped total would look small and
    // pass the free-space test. Example: with the total 10 below the maximum, a charge of 4096 is
    // larger than the 10 left, so the total becomes UINT64_MAX.
    listing.total = charge > UINT64_MAX - listing.total ? UINT64_MAX : listing.total + charge;
    if (entry.kind == ArchiveEntryKind::File) listing.largest = std::max(listing.largest, entry.size);
  }
  return true;
}

bool RecordingArchive::CheckListing(const std::string& archivePath, const std::string& extractionPath,
                                    const ListedArchive& listing) {
  if (listing.tooMany) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, it unpacks to more than %d entries", archivePath.c_str(),
           kMaxMembers);
    return false;
  }
  // Looked for before anything is unpacked, so the user gets the remedy instead of a message about
  // a missing manifest.
  const std::string zippedFolder = ZippedFolder(listing.entries);
  if (!zippedFolder.empty()) {
    // The command is for pasting: the name goes in quoted for the shell,
    // and one that cannot be shown as it is stays out of it.
    const std::string shown = PrintableText(zippedFolder);
    // The "./" keeps a folder name that begins with a dash from being read as an option of cd, and
    // "../" does the same for zip.
    const std::string command =
        shown == zippedFolder ? "`cd " + ShellQuoted("./" + zippedFolder) + " && zip -r " +
                                    ShellQuoted("../" + zippedFolder + ".zip") + " .`"
                              : "`zip -r ../recording.zip .`, run inside that folder";
    QV_LOG(LOG_LEVEL_ERROR,
           "Failed to load archive %s, every member lies under one folder %s/ and there is no %s at the top: the "
           "folder was zipped instead of its contents; zip what is inside it (%s)",
           archivePath.c_str(), shown.c_str(), kRecordingArchiveManifestName, command.c_str());
    return false;
  }
  const auto folders = std::count_if(listing.entries.begin(), listing.entries.end(),
                                     [](const ArchiveEntry& entry) { return entry.kind == ArchiveEntryKind::Folder; });
  if (folders > kMaxFolders) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, it unpacks to more than %d folders", archivePath.c_str(),
           kMaxFolders);
    return false;
  }
  for (const ArchiveEntry& entry : listing.entries) {
    const std::string& name = entry.name;
    const std::vector<std::string> parts = MemberNameComponents(name);
    if (parts.size() > static_cast<size_t>(kMaxMemberDepth)) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, its member %s lies deeper than %d levels",
             archivePath.c_str(), PrintableText(name).c_str(), kMaxMemberDepth);
      return false;
    }
    // Only the first component matters, because the marker and the staging folder lie at the top:
    // the same name deeper down is allowed. A name may have no components at all, hence the test
    // for empty.
    if (!parts.empty() && (parts[0] == kExtractionMarkerName || parts[0] == ArchiveExtraction::kStagingName)) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, its member %s takes the name of the extraction %s",
             archivePath.c_str(), PrintableText(name).c_str(),
             parts[0] == kExtractionMarkerName ? "marker" : "staging folder");
      return false;
    }
    // A link could lead out of the extraction folder, so one such member refuses the whole
    // archive.
    if (entry.kind == ArchiveEntryKind::Link) {
      QV_LOG(LOG_LEVEL_ERROR,
             "Failed to load archive %s, its member %s is a link, not a file or folder; re-pack the recording "
             "without `zip -y`, so that the file itself is stored",
             archivePath.c_str(), PrintableText(name).c_str());
      return false;
    }
    if (entry.kind == ArchiveEntryKind::Other) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, its member %s is a special file, not a file or folder",
             archivePath.c_str(), PrintableText(name).c_str());
      return false;
    }
  }
  // The space is asked for the parent, because on a first load the extraction folder itself is
  // created only after this check.
  const std::string target = GetDirectoryName(extractionPath);
  uint64_t free = 0;
  if (!freeSpace_ || !freeSpace_(target, free)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, cannot tell the free space in %s", archivePath.c_str(),
           target.c_str());
    return false;
  }
  // An exact fit is accepted; the total already includes the charges for folders and the
  // extraction marker.
  if (listing.total > free) {
    QV_LOG(LOG_LEVEL_ERROR,
           "Failed to load archive %s, it unpacks to %" PRIu64 " bytes but only %" PRIu64 " bytes are free in %s",
           archivePath.c_str(), listing.total, free, target.c_str());
    return false;
  }
  return true;
}

bool RecordingArchive::ReadManifestDocument(int folderFd, const std::string& extractionPath, Json::Value& document) {
  const std::string manifestPath = extractionPath + "/" + kRecordingArchiveManifestName;
  // Collects the messages of opening, parsing and including, so that a failure gives one log
  // record with all of them.
  std::ostringstream errors;
  std::string error, text;
  const int fd = OpenRegularFileBeneath(folderFd, kRecordingArchiveManifestName, error);
  IncludeBudget budget;
  bool ok = fd >= 0;
  if (!ok) errors << "Failed to open " << manifestPath << ": " << error << std::endl;
  if (ok && !ReadDescriptor(fd, budget.bytes, text)) {
    errors << "Failed to read " << manifestPath << std::endl;
    ok = false;
  }
  if (ok) {
    budget.bytes -= text.size();
    ok = ParseJsonString(text, document, errors) &&
         ResolveIncludesBeneath(folderFd, "", manifestPath, document, 0, budget, errors);
  }
  if (!ok) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to parse recording archive manifest file %s\n%s", manifestPath.c_str(),
           errors.str().c_str());
  }
  return ok;
}

bool RecordingArchive::LoadInto(const std::string& archivePath, ArchiveExtraction& held, const ListedArchive& listing,
                                Manifest& manifest) {
  // Works on the extraction passed in, not on held_, because on a first load it is not yet a
  // member.
  UnpackOptions options;
  options.program = unzipProgram_;
  options.maxDepth = kMaxMemberDepth;
  options.slackBytes = kUnpackSlackBytes;
  options.watchMs = kUnpackWatchMs;
  options.abandon = abandon_;
  options.stallCpuSeconds = unpackStallCpuSeconds_;
  if (!held.Unpack(archivePath, listing, options)) return false;
  QV_LOG(LOG_LEVEL_VERBOSE, "Reading json from recording archive manifest file");
  Json::Value document;
  if (!ReadManifestDocument(held.FolderFd(), held.Path(), document)) return false;
  // The path serves the absolute file names and the messages, the descriptor the actual opening of
  // the files.
  return ReadManifest(document, held.Path(), held.FolderFd(), manifest);
}

// Reads a document against the folder already held and replaces only the manifest values: paths of
// the archive stay and no event is queued. On false the members are as before.
bool RecordingArchive::LoadManifest(Json::Value& document) {
  Manifest manifest;
  try {
    if (!ReadManifest(document, extractionPath_, held_.FolderFd(), manifest)) return false;
  } catch (const std::exception& e) {
    QV_LOG(LOG_LEVEL_ERROR, "Invalid recording archive manifest, %s", e.what());
    return false;
  }
  recordingVersion_ = manifest.version;
  dataEventPath_ = std::move(manifest.dataEventPath);
  dataEventRelative_ = std::move(manifest.dataEventRelative);
  recordings_ = std::move(manifest.recordings);
  durationMs_ = manifest.durationMs;
  return true;
}

bool RecordingArchive::UpgradeArchiveManifest(Json::Value& document, uint32_t version) {
  if (!upgrader_.Upgrade(version, document)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to upgrade recording archive");
    return false;
  }
  return true;
}

bool RecordingArchive::ReadManifest(Json::Value& document, const std::string& extractionPath, int folderFd,
                                    Manifest& manifest) {
  QV_LOG(LOG_LEVEL_INFO, "parsing recording archive manifest");
  const Json::Value& read = document;  // reads never add members
  if (!document.isObject()) {
    QV_LOG(LOG_LEVEL_ERROR, "Invalid recording archive manifest, its root is not a JSON object");
    return false;
  }
  const Json::Value& type = read["ManifestType"];
  // Through the const reference a missing member reads as null, so an absent field and an explicit
  // null are treated alike.
  if (type.isNull()) {
    QV_LOG(LOG_LEVEL_ERROR, "Recording archive manifest file does not contain a ManifestType field which is required");
    return false;
  }
  if (!type.isString() || type.asString() != "RecordingArchive") {
    QV_LOG(LOG_LEVEL_ERROR, "Invalid Manifest type for recording archive manifest %s",
           type.isString() ? PrintableText(type.asString(), kLoggedNameBytes).c_str() : Compact(type).c_str());
    return false;
  }
  // A manifest without RecordingVersion counts as version 1. The number is kept as found, so the
  // version shown later is the one before the upgrade.
  manifest.version = 1;
  if (document.isMember("RecordingVersion")) {
    const Json::Value& version = read["RecordingVersion"];
    // Refuses -1 and "3", and also an explicit null, which is a present member and so does not get
    // the default.
    if (!version.isUInt() || version.isBool()) {
      QV_LOG(LOG_LEVEL_ERROR, "Invalid recording archive manifest, RecordingVersion %s is not an unsigned integer",
             Compact(version).c_str());
      return false;
    }
    manifest.version = version.asUInt();
  }
  // Changes the document in place. The fields below are read through `read`, which refers to the
  // same object, so the checks see the upgraded form; ManifestType and the version were taken
  // before it.
  if (!UpgradeArchiveManifest(document, manifest.version)) return false;

  const Json::Value& dataEventPath = read["DataEventPath"];
  if (dataEventPath.isNull()) {
    QV_LOG(LOG_LEVEL_ERROR, "Recording archive manifest file does not contain a DataEventPath which is required");
    return false;
  }
  if (!dataEventPath.isString()) {
    QV_LOG(LOG_LEVEL_ERROR, "Invalid recording archive manifest, DataEventPath %s is not a string",
           Compact(dataEventPath).c_str());
    return false;
  }
  // Whether the result still lies inside the folder is decided by the path checks at the end.
  manifest.dataEventPath = GetAbsolutePath(extractionPath + "/" + dataEventPath.asString());

  const Json::Value& map = read["RecordingMap"];
  if (map.isNull()) {
    QV_LOG(LOG_LEVEL_ERROR, "Recording archive manifest file does not contain a RecordingMap array which is required");
    return false;
  }
  if (!map.isArray()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s", kMapFormatError);
    return false;
  }
  for (const Json::Value& entry : map) {
    // isObject must come first, because looking up a key in a value of another kind is an error in
    // the JSON library.
    const bool valid = entry.isObject() && entry["Device"].isString() && entry["File"].isString();
    if (!valid) {
      QV_LOG(LOG_LEVEL_ERROR, "%s", kMapFormatError);
      QV_LOG(LOG_LEVEL_WARNING, "Clearing parital recording file mappings");
      manifest.recordings.clear();
      return false;
    }
    // Entries of one device add up: "a.bin" and "b.bin" for "cam" under /data/rec give cam the
    // list /data/rec/a.bin, /data/rec/b.bin.
    manifest.recordings[entry["Device"].asString()].push_back(
        GetAbsolutePath(extractionPath + "/" + entry["File"].asString()));
  }

  // A manifest without RecordingDuration is valid and has the duration 0.
  manifest.durationMs = 0;
  if (document.isMember("RecordingDuration")) {
    const Json::Value& duration = read["RecordingDuration"];
    if (!duration.isUInt64() || duration.isBool()) {
      QV_LOG(LOG_LEVEL_ERROR, "Invalid recording archive manifest, RecordingDuration %s is not an unsigned integer",
             Compact(duration).c_str());
      return false;
    }
    manifest.durationMs = duration.asUInt64();
    // Playback times are formatted as int64_t, where a larger value would turn negative.
    if (manifest.durationMs > static_cast<uint64_t>(INT64_MAX)) {
      QV_LOG(LOG_LEVEL_ERROR, "Invalid recording archive manifest, RecordingDuration %" PRIu64 " is too large",
             manifest.durationMs);
      return false;
    }
  }

  // Every file the archive names must open inside its folder, as a regular
  // file reached without links.
  const std::string prefix = extractionPath + "/";
  // With the folder /data/rec, "/data/rec/cam/a.bin" gives "cam/a.bin". The slash at the end of
  // the prefix keeps "/data/rec2/a.bin" from matching. The folder itself gives an empty string.
  auto relativeOf = [&](const std::string& file) {
    return file.compare(0, prefix.size(), prefix) == 0 ? file.substr(prefix.size()) : std::string();
  };
  // Accepts the folder itself, so that a name such as "." gets the more exact message further down
  // instead of the one for an outside path.
  auto insideOrSelf = [&](const std::string& file) {
    return file == extractionPath || file.compare(0, prefix.size(), prefix) == 0;
  };
  // Pointers into `manifest`, which stay valid because its strings and map do not change during
  // the loop.
  std::vector<const std::string*> paths{&manifest.dataEventPath};
  for (const auto& device : manifest.recordings) {
    for (const std::string& file : device.second) paths.push_back(&file);
  }
  for (const std::string* file : paths) {
    if (!insideOrSelf(*file)) {
      QV_LOG(LOG_LEVEL_ERROR, "Invalid recording archive manifest, %s lies outside the extraction folder %s",
             PrintableText(*file).c_str(), extractionPath.c_str());
      return false;
    }
    const std::string relative = relativeOf(*file);
    // This first text is what the log shows when no open is tried because the relative path is
    // empty.
    std::string error = "it names the folder itself";
    // The file is opened only to prove that it can be, and closed at once.
    const int fd = relative.empty() || folderFd < 0 ? -1 : OpenRegularFileBeneath(folderFd, relative, error);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    // A file that is simply not there is allowed, named: a peer device
    // handed its path would find nothing.
    if (!relative.empty() && folderFd >= 0 && IsAbsentBeneath(folderFd, relative)) {
      QV_LOG(LOG_LEVEL_WARNING, "Recording archive manifest names %s, which is not in the extraction folder %s",
             PrintableText(*file).c_str(), extractionPath.c_str());
      continue;
    }
    QV_LOG(LOG_LEVEL_ERROR,
           "Invalid recording archive manifest, %s is not a regular file inside the extraction folder %s: %s",
           PrintableText(*file).c_str(), extractionPath.c_str(), PrintableText(error).c_str());
    return false;
  }
  // Taken only after the loop has shown that the path lies below the folder.
  manifest.dataEventRelative = relativeOf(manifest.dataEventPath);
  return true;
}

// Gives true when nothing is loaded. False means that something of the extraction was left behind,
// not that the archive is still loaded.
bool RecordingArchive::CloseArchive() {
  if (!archiveLoaded_.load()) {
    QV_LOG(LOG_LEVEL_VERBOSE, "No archive loaded to close");
    return true;
  }
  // The manifest first, as a partial cleanup always did; one already gone
  // (the folder removed by hand) is no failure.
  if (held_.InPlace() && ::unlinkat(held_.FolderFd(), kRecordingArchiveManifestName, 0) != 0 && errno != ENOENT) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to cleanup manifest file %s", manifestFilePath_.c_str());
  }
  // Nothing is held when a reload into a new folder failed (that load
  // removed what it made).
  std::string report, left;
  const bool removed = held_.Remove(report, left);
  if (!left.empty()) {
    QV_LOG(LOG_LEVEL_WARNING, "The extraction folder of %s is gone; another entry at its name %s is left as it is",
           archivePath_.c_str(), left.c_str());
  }
  if (!removed) {
    QV_LOG(LOG_LEVEL_ERROR,
           "Failed to cleanup the recording archive %s, artifacts may be present in your recording extraction "
           "folder %s:\n%s",
           archivePath_.c_str(), extractionPath_.c_str(), report.c_str());
  }
  // The state is cleared even when the removal failed, so that a new load can start. archivePath_
  // is kept, since the unloaded event below needs it.
  archiveLoaded_.store(false);
  durationMs_ = 0;
  recordings_.clear();
  recordingVersion_ = 0;
  extractionPath_.clear();
  dataEventPath_.clear();
  dataEventRelative_.clear();

  sd::PlaybackArchiveUnloadedEvent unloaded;
  unloaded.set_recording_path(archivePath_);
  QueueEvent(unloaded);
  return removed;
}

// Removes one exact match, so a file listed twice needs two calls. The device keeps its entry even
// with an empty list; unknown devices and files are ignored.
void RecordingArchive::RemoveRecording(const std::string& device, const std::string& file) {
  const auto entry = recordings_.find(device);
  if (entry == recordings_.end()) return;
  std::vector<std::string>& files = entry->second;
  const auto found = std::find(files.begin(), files.end(), file);
  if (found != files.end()) files.erase(found);
}

// A device counts as pending while its list is not empty and it is not in `setAside`. The
// emptiness test is needed because RemoveRecording leaves empty lists in the map.
bool RecordingArchive::HasPendingRecordings(const std::unordered_set<std::string>& setAside) const {
  if (!archiveLoaded_.load()) return false;
  return std::any_of(recordings_.begin(), recordings_.end(), [&setAside](const auto& entry) {
    return !entry.second.empty() && setAside.count(entry.first) == 0;
  });
}

// Keeps only the named devices, so an empty list of names drops all recordings. The iterator
// continues from what erase returns, since the erased one is no longer valid.
void RecordingArchive::FilterDevices(const std::vector<std::string>& deviceNames) {
  for (auto entry = recordings_.begin(); entry != recordings_.end();) {
    if (std::find(deviceNames.begin(), deviceNames.end(), entry->first) == deviceNames.end()) {
      entry = recordings_.erase(entry);
    } else {
      ++entry;
    }
  }
}

// Asks more than the archiveLoaded_ flag: the data event file must open right now. An archive
// whose manifest names an absent data event file loads with a warning, yet gives false here.
bool RecordingArchive::IsLoaded() const {
  std::string error;
  const int fd = OpenDataEventFile(error);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Returns a descriptor that the caller must close, or -1 with `error` set; on success `error` is
// left untouched.
int RecordingArchive::OpenDataEventFile(std::string& error) const {
  if (!archiveLoaded_.load() || !held_.IsHeld()) {
    error = "no recording archive is loaded";
    return -1;
  }
  std::string reason;
  const int fd = OpenRegularFileBeneath(held_.FolderFd(), dataEventRelative_, reason);
  if (fd < 0) error = dataEventPath_ + " cannot be opened inside the extraction folder: " + reason;
  return fd;
}

// Returns a copy, so a caller can go through the list while RemoveRecording changes the original.
// An unknown device and one with no files left both give an empty list.
std::vector<std::string> RecordingArchive::GetRecordings(const std::string& device) const {
  const auto entry = recordings_.find(device);
  return entry == recordings_.end() ? std::vector<std::string>() : entry->second;
}

}  // namespace qv

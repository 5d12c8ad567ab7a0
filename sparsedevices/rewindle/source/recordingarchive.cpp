#include "recordingarchive.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <sstream>

#include "archivefolder.h"
#include "jsonutils.h"
#include "logger.h"
#include "osutils.h"
#include "process.h"
#include "sparsedeviceevents.pb.h"

namespace qv {
namespace {

// Variables through which unzip takes default options.
const std::vector<std::string> kUnzipVariables = {"UNZIP", "UNZIPOPT", "ZIPINFO", "ZIPINFOOPT"};

const char* const kMapFormatError =
    "Invalid recording archive manifest format, RecordingMap should be an array of Device/File object pairs";

// One run of the unzip program with `arguments`: no shell, no terminal,
// nothing to read, none of its option variables.
ProcessResult RunUnzip(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> commandLine{program};
  commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
  return ProcessFactory(commandLine)
      .UseExecutableDirectory()
      .CaptureOutput()
      .InputFromNull()
      .RunDetached()
      .RemoveEnvironment(kUnzipVariables)
      .Run();
}

// "N files, X bytes uncompressed, ..." gives X.
bool ParseUnpackedTotal(const std::string& listing, uint64_t& total) {
  const std::string marker = " bytes uncompressed";
  const size_t end = listing.find(marker);
  if (end == std::string::npos) return false;
  size_t start = end;
  while (start > 0 && listing[start - 1] >= '0' && listing[start - 1] <= '9') --start;
  if (start == end) return false;
  errno = 0;
  total = std::strtoull(listing.substr(start, end - start).c_str(), nullptr, 10);
  return errno == 0;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

struct RecordingArchive::Manifest {
  uint32_t version = 0;
  std::string dataEventPath;
  std::unordered_map<std::string, std::vector<std::string>> recordings;
  uint64_t durationMs = 0;
};

RecordingArchive::RecordingArchive(RecordingArchiveOwner* owner)
    : owner_(owner), freeSpace_(GetFreeDiskSpace) {}

RecordingArchive::~RecordingArchive() {
  if (archiveLoaded_.load()) CloseArchive();
}

void RecordingArchive::QueueEvent(const google::protobuf::MessageLite& event) {
  if (owner_ != nullptr) owner_->QueueSparseDeviceEvent(event);
}

bool RecordingArchive::LoadArchive(const std::string& path) {
  const std::string archivePath = GetAbsolutePath(path);
  const std::string fileName = GetFileName(archivePath);
  const size_t dot = fileName.rfind('.');
  if (dot == std::string::npos) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, no extension provided", archivePath.c_str());
    return false;
  }
  const std::string stem = fileName.substr(0, dot);
  if (stem.empty() || stem == "." || stem == "..") {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, its file name has no stem to name the extraction folder",
           archivePath.c_str());
    return false;
  }
  if (fileName.find_first_of("*?[") != std::string::npos) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, its file name holds a wildcard character ('*', '?' or '[')",
           archivePath.c_str());
    return false;
  }
  if (!IsRegularFileAt(archivePath)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, it is not an existing regular file", archivePath.c_str());
    return false;
  }
  // The folder of an archive loaded before goes first, so that nothing of
  // its extraction is followed or mixed in.
  if (archiveLoaded_.load()) CloseArchive();

  const std::string extractionPath = GetDirectoryName(archivePath) + stem;
  QV_LOG(LOG_LEVEL_INFO, "Opening the recording archive %s", archivePath.c_str());
  QV_LOG(LOG_LEVEL_INFO, "Extraction Path %s", extractionPath.c_str());
  if (EntryExists(extractionPath)) {
    QV_LOG(LOG_LEVEL_ERROR,
           "Failed to load archive %s, its extraction folder %s exists already; remove it to load this archive",
           archivePath.c_str(), extractionPath.c_str());
    return false;
  }
  if (!CheckUnpackedSize(archivePath, extractionPath)) return false;
  std::string error;
  if (!CreatePrivateFolder(extractionPath, error)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, cannot create its extraction folder %s: %s",
           archivePath.c_str(), extractionPath.c_str(), error.c_str());
    return false;
  }

  Manifest manifest;
  if (!LoadInto(archivePath, extractionPath, manifest)) {
    std::ostringstream report;
    if (!RemoveRecursively(extractionPath, report)) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to remove the partly unpacked folder %s:\n%s", extractionPath.c_str(),
             report.str().c_str());
    }
    return false;
  }

  archivePath_ = archivePath;
  extractionPath_ = extractionPath;
  manifestFilePath_ = extractionPath + "/" + RecordingArchiveManifestName;
  createdFolder_ = true;
  recordingVersion_ = manifest.version;
  dataEventPath_ = std::move(manifest.dataEventPath);
  recordings_ = std::move(manifest.recordings);
  durationMs_ = manifest.durationMs;

  sd::PlaybackArchiveLoadedEvent loaded;
  loaded.set_recording_path(path);
  loaded.mutable_duration()->set_milliseconds(durationMs_);
  QueueEvent(loaded);
  archiveLoaded_.store(true);
  return true;
}

bool RecordingArchive::CheckUnpackedSize(const std::string& archivePath, const std::string& extractionPath) {
  ProcessResult listing;
  try {
    listing = RunUnzip(unzipProgram_, {"-Z", "-t", archivePath});
  } catch (const ProcessException& e) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to unpack recording archive, %s", e.what());
    return false;
  }
  uint64_t total = 0;
  if (listing.exitCode != 0 || !ParseUnpackedTotal(listing.stdoutText, total)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to list recording archive %s, unzip gave exit code %d\n%s%s", archivePath.c_str(),
           static_cast<int>(listing.exitCode), listing.stderrText.c_str(), listing.stdoutText.c_str());
    return false;
  }
  const std::string target = GetDirectoryName(extractionPath);
  uint64_t free = 0;
  if (!freeSpace_ || !freeSpace_(target, free)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, cannot tell the free space in %s", archivePath.c_str(),
           target.c_str());
    return false;
  }
  if (total > free) {
    QV_LOG(LOG_LEVEL_ERROR,
           "Failed to load archive %s, it unpacks to %" PRIu64 " bytes but only %" PRIu64 " bytes are free in %s",
           archivePath.c_str(), total, free, target.c_str());
    return false;
  }
  return true;
}

bool RecordingArchive::Unpack(const std::string& archivePath, const std::string& extractionPath) {
  ProcessResult result;
  try {
    result = RunUnzip(unzipProgram_, {"-o", archivePath, "-d", extractionPath});
  } catch (const ProcessException& e) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to unpack recording archive, %s", e.what());
    return false;
  }
  if (result.exitCode != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to unpack recording archive, unzip failed with exit code %d\n%s%s",
           static_cast<int>(result.exitCode), result.stderrText.c_str(), result.stdoutText.c_str());
    return false;
  }
  return true;
}

bool RecordingArchive::LoadInto(const std::string& archivePath, const std::string& extractionPath,
                                Manifest& manifest) {
  if (!Unpack(archivePath, extractionPath)) return false;
  const std::string manifestPath = extractionPath + "/" + RecordingArchiveManifestName;
  QV_LOG(LOG_LEVEL_VERBOSE, "Reading json from recording archive manifest file");
  Json::Value document;
  if (!GetJsonRootOfFile(manifestPath, document, JsonIncludePolicy::UnderRoot(extractionPath))) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to parse recording archive manifest file %s", manifestPath.c_str());
    return false;
  }
  return ReadManifest(document, extractionPath, manifest);
}

bool RecordingArchive::LoadManifest(Json::Value& document) {
  Manifest manifest;
  if (!ReadManifest(document, extractionPath_, manifest)) return false;
  recordingVersion_ = manifest.version;
  dataEventPath_ = std::move(manifest.dataEventPath);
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

bool RecordingArchive::ReadManifest(Json::Value& document, const std::string& extractionPath, Manifest& manifest) {
  QV_LOG(LOG_LEVEL_INFO, "parsing recording archive manifest");
  const Json::Value& read = document;  // reads never add members
  if (!document.isObject()) {
    QV_LOG(LOG_LEVEL_ERROR, "Invalid recording archive manifest, its root is not a JSON object");
    return false;
  }
  const Json::Value& type = read["ManifestType"];
  if (type.isNull()) {
    QV_LOG(LOG_LEVEL_ERROR, "Recording archive manifest file does not contain a ManifestType field which is required");
    return false;
  }
  if (!type.isString() || type.asString() != "RecordingArchive") {
    QV_LOG(LOG_LEVEL_ERROR, "Invalid Manifest type for recording archive manifest %s",
           type.isString() ? type.asString().c_str() : Compact(type).c_str());
    return false;
  }
  manifest.version = 1;
  if (document.isMember("RecordingVersion")) {
    const Json::Value& version = read["RecordingVersion"];
    if (!version.isUInt() || version.isBool()) {
      QV_LOG(LOG_LEVEL_ERROR, "Invalid recording archive manifest, RecordingVersion %s is not an unsigned integer",
             Compact(version).c_str());
      return false;
    }
    manifest.version = version.asUInt();
  }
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
    const bool valid = entry.isObject() && entry["Device"].isString() && entry["File"].isString();
    if (!valid) {
      QV_LOG(LOG_LEVEL_ERROR, "%s", kMapFormatError);
      QV_LOG(LOG_LEVEL_WARNING, "Clearing parital recording file mappings");
      manifest.recordings.clear();
      return false;
    }
    manifest.recordings[entry["Device"].asString()].push_back(
        GetAbsolutePath(extractionPath + "/" + entry["File"].asString()));
  }

  manifest.durationMs = 0;
  if (document.isMember("RecordingDuration")) {
    const Json::Value& duration = read["RecordingDuration"];
    if (!duration.isUInt64() || duration.isBool()) {
      QV_LOG(LOG_LEVEL_ERROR, "Invalid recording archive manifest, RecordingDuration %s is not an unsigned integer",
             Compact(duration).c_str());
      return false;
    }
    manifest.durationMs = duration.asUInt64();
    if (manifest.durationMs > static_cast<uint64_t>(INT64_MAX)) {
      QV_LOG(LOG_LEVEL_ERROR, "Invalid recording archive manifest, RecordingDuration %" PRIu64 " is too large",
             manifest.durationMs);
      return false;
    }
  }

  // Every file the archive names must stay inside its folder.
  std::vector<const std::string*> paths{&manifest.dataEventPath};
  for (const auto& device : manifest.recordings) {
    for (const std::string& file : device.second) paths.push_back(&file);
  }
  for (const std::string* file : paths) {
    if (!IsInsideFolder(*file, extractionPath)) {
      QV_LOG(LOG_LEVEL_ERROR, "Invalid recording archive manifest, %s lies outside the extraction folder %s",
             file->c_str(), extractionPath.c_str());
      return false;
    }
  }
  return true;
}

bool RecordingArchive::CloseArchive() {
  if (!archiveLoaded_.load()) {
    QV_LOG(LOG_LEVEL_VERBOSE, "No archive loaded to close");
    return true;
  }
  if (!RemoveFile(manifestFilePath_)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to cleanup manifest file %s", manifestFilePath_.c_str());
  }
  bool removed = true;
  if (createdFolder_) {
    std::ostringstream report;
    removed = RemoveRecursively(extractionPath_, report);
    if (!removed) {
      QV_LOG(LOG_LEVEL_ERROR,
             "Failed to cleanup the recording archive %s, artifacts may be present in your recording extraction "
             "folder %s:\n%s",
             archivePath_.c_str(), extractionPath_.c_str(), report.str().c_str());
    }
  }
  archiveLoaded_.store(false);
  createdFolder_ = false;
  durationMs_ = 0;
  recordings_.clear();
  recordingVersion_ = 0;
  extractionPath_.clear();
  dataEventPath_.clear();

  sd::PlaybackArchiveUnloadedEvent unloaded;
  unloaded.set_recording_path(archivePath_);
  QueueEvent(unloaded);
  return removed;
}

void RecordingArchive::RemoveRecording(const std::string& device, const std::string& file) {
  std::vector<std::string>& files = recordings_[device];
  const auto found = std::find(files.begin(), files.end(), file);
  if (found != files.end()) files.erase(found);
}

bool RecordingArchive::HasPendingRecordings() const {
  if (!archiveLoaded_.load()) return false;
  return std::any_of(recordings_.begin(), recordings_.end(),
                     [](const auto& entry) { return !entry.second.empty(); });
}

void RecordingArchive::FilterDevices(const std::vector<std::string>& deviceNames) {
  for (auto entry = recordings_.begin(); entry != recordings_.end();) {
    if (std::find(deviceNames.begin(), deviceNames.end(), entry->first) == deviceNames.end()) {
      entry = recordings_.erase(entry);
    } else {
      ++entry;
    }
  }
}

bool RecordingArchive::IsLoaded() const { return archiveLoaded_.load() && FileExists(dataEventPath_); }

std::vector<std::string> RecordingArchive::GetRecordings(const std::string& device) { return recordings_[device]; }

}  // namespace qv

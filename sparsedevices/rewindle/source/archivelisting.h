// ArchiveListing: the members of a zip archive as its central directory
// gives them, read with libzip from an open descriptor (never from a
// program's listing text).
//
// Every entry has its name (the stored bytes, unconverted), its kind and
// its unpacked size. The kind comes from the entry's external attributes
// and the host system that made it:
//   - a name ending in '/' is a folder, whatever the attributes say;
//   - the high 16 bits, when they hold a file type (Unix hosts, and the
//     tools of other hosts that store Unix modes there as well), give it
//     as st_mode does: regular file, folder, symbolic link, or other
//     (FIFO, device, socket);
//   - otherwise the low byte holds DOS attributes (FAT, NTFS, VFAT and
//     the like): 0x10 is a folder, anything else a regular file;
//   - an entry of any other host without a file type is a regular file.
// A folder that the names imply but that has no entry of its own
// ("PeerA/a1.bin" without "PeerA/") is listed as an implied folder, once:
// unpacking makes it all the same.
//
// Sizes are charged in whole blocks: every file by its size rounded up to
// kChargedBlockBytes, every other entry (folders, empty files) by one block,
// so that a heap of empty entries costs what it takes on disk.
//
// Threads: any; these keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

enum class ArchiveEntryKind { File, Folder, Link, Other };

struct ArchiveEntry {
  // The path the member lands under in the extraction folder.
  std::string name;
  // The path unzip writes it under; the same as `name` unless unzip
  // rewrites the stored name.
  std::string written;
  ArchiveEntryKind kind = ArchiveEntryKind::File;
  uint64_t size = 0;     // unpacked, as listed
  bool implied = false;  // a folder without an entry of its own
};

// What one entry is charged in the size and free-space budgets.
inline constexpr uint64_t kChargedBlockBytes = 4096;
uint64_t ChargedBytes(uint64_t size);

// The entries of the archive open as `fd` (the descriptor stays the
// caller's, open; it is read through a duplicate, which moves its shared
// file offset), followed by the implied
// folders. At most `maxEntries` entries are read: an archive whose central
// directory holds more sets `tooMany` and returns true without entries.
// False with `error` set when the archive or one of its entries cannot be
// read.
bool ReadArchiveListing(int fd, uint64_t maxEntries, std::vector<ArchiveEntry>& entries, bool& tooMany,
                        std::string& error);

// The components of a member name as it is unpacked: split at '/' (and at
// '\', which unpackers take as a separator in names from DOS hosts), with
// "", "." and a leading separator dropped.
std::vector<std::string> MemberNameComponents(const std::string& name);

}  // namespace qv

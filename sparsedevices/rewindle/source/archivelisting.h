// ArchiveListing: the members of a zip archive as its central directory
// gives them, read with libzip from an open descriptor (never from a
// program's listing text), and where unzip will write each of them.
//
// The archive is read as it is: zip data after a stub whose offsets were
// never adjusted (a self-extracting archive) is read from where it starts.
// The end record is the one unzip takes: the last end signature in the
// file whose record fits, whatever its fields say. A local header is held
// against its central entry where unzip reads it: its method must be the
// central entry's whatever flag bit 3 says, and without a data descriptor
// (bit 3 clear) its sizes (zip64 ones included) as well. Every member's
// data (from the end of its local header, as long as the central entry
// says) must end before the next member's local header and before the
// central directory: data that runs on is read differently by every
// reader, and unzip's bzip2 reader may never end on it. Refused, with a
// sentence that can follow "Failed to load archive <path>, ": an archive
// holding another end signature outside its members' data (one inside a
// member's data, such as a stored zip file's own end record, is that
// member's bytes), or whose directory libzip reads otherwise, or whose
// zip64 end record gives another directory than its end record or does
// not follow the directory it gives (unzip and libzip would read different
// members), or whose end record's comment runs past the end of the file
// (libzip reads no such record); the last part of a split archive and a
// file that starts as a zip archive but has no end record (a volume of an
// archive split by size), each saying how to join them; a member whose
// local header gives another method or other sizes, or whose data runs
// past the next local header or into the central directory; a member that
// is encrypted, compressed with a method unzip cannot unpack (it unpacks
// stored, shrink, implode, deflate, deflate64 and bzip2), or needing a
// later zip version than 4.6.
//
// Every entry has two paths, where unzip writes it and the path the
// archive means by it, and a name that cannot land under its meaning is
// refused: archivenames.h says how both are worked out and which names
// are refused.
//
// The kind comes from the entry's external attributes and the host
// system that made it:
//   - a name ending in a separator is a folder, whatever the attributes
//     say;
//   - the high 16 bits, when they hold a file type (Unix hosts, and the
//     tools of other hosts that store Unix modes there as well), give it
//     as st_mode does: regular file, folder, symbolic link, or other
//     (FIFO, device, socket);
//   - otherwise the low byte holds DOS attributes (FAT, NTFS, VFAT and
//     the like): 0x10 is a folder, anything else a regular file;
//   - an entry of any other host without a file type is a regular file.
// A folder that the names imply but that has no entry of its own
// ("PeerA/a1.bin" without "PeerA/") is listed as an implied folder, once:
// unpacking makes it all the same. An entry for the top folder itself
// ("./") is not listed.
//
// Sizes are charged in whole blocks: every file by its size rounded up to
// kChargedBlockBytes, every other entry (folders, empty files) by one block,
// so that a heap of empty entries costs what it takes on disk.
//
// Threads: any; these keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv {

enum class ArchiveEntryKind { File, Folder, Link, Other };

struct ArchiveEntry {
  // The path the member lands under in the extraction folder.
  std::string name;
  // The path unzip writes it under; the same as `name` unless unzip
  // rewrites the stored name. Both have the same number of components.
  std::string written;
  ArchiveEntryKind kind = ArchiveEntryKind::File;
  uint64_t size = 0;     // unpacked, as listed
  bool implied = false;  // a folder without an entry of its own
};

// What one entry is charged in the size and free-space budgets.
inline constexpr uint64_t kChargedBlockBytes = 4096;
uint64_t ChargedBytes(uint64_t size);

// What a central directory entry may take: its fixed part, a name up to
// the longest path Linux takes, and as much again for its extra fields (a
// Unicode Path field repeats the name) and comment.
inline constexpr uint64_t kMostCentralEntryBytes = 46 + 2 * 4096;
// The error of a listing that was abandoned.
inline constexpr const char* kListingAbandoned = "the load was abandoned";

// The entries of the archive open as `fd` (the descriptor stays the
// caller's, open; it is read at given offsets, so its shared file offset
// does not move), followed by the implied folders. At most `maxEntries`
// entries are read: an archive whose end record gives more (held against
// the cap before anything reads the directory), or whose central
// directory holds more or whose names imply more, sets `tooMany` and
// returns true without entries. A directory larger than its entries may
// take (kMostCentralEntryBytes each) is refused unread. False with `error`
// set, and no entries, when the archive or one of its entries cannot be
// read or is refused, and once `abandon` (may be empty; asked before the
// directory is read and every few hundred entries) says so, with
// kListingAbandoned.
bool ReadArchiveListing(int fd, uint64_t maxEntries, std::vector<ArchiveEntry>& entries, bool& tooMany,
                        std::string& error, const std::function<bool()>& abandon = {});

// The components of a member name: split at '/' and at '\', with "", "."
// and a leading separator dropped.
std::vector<std::string> MemberNameComponents(const std::string& name);

}  // namespace qv

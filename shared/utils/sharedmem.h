// Named shared memory: a block of memory that several processes of one user
// map at the same time, found by name.
//
// A FILE block is backed by a file in the per-user configuration directory:
// its contents survive while no process holds it open, and across restarts.
// Any other block (PAGEFILE) exists only while some process holds it open;
// it vanishes, contents and all, when the last holder closes it.
//
// The backing file of a FILE block is <config dir><name with '/' -> '_'>_<n>,
// where n is the size rounded up to whole pages (one page for 0), so
// processes that ask for sizes of different page counts reach different
// blocks. Exclusion between processes is not part of this type: users guard
// a block with a SharedMutex of their own.
//
// Usual order: Exists; Open when it exists, else Create; Attach, work on the
// view, Detach; finally Close or destruction. Delete removes a block and,
// for FILE, the backing files of every allocation it ever had.
//
// Failures are a false (or null) result plus a log record; nothing throws.
// An object is used by one thread at a time and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qv {

class SharedMemory {
 public:
  enum Type : uint32_t {
    DEFAULT = 0,  // accepted only by the factories, which make it PAGEFILE
    FILE = 1,
    PAGEFILE = 2,  // every value other than FILE behaves so
  };
  enum Access : uint32_t {
    None = 0,  // refused by Attach
    Read = 1,
    ReadWrite = 2,
    Write = 3,  // writable views can be read as well
  };

  // The factory every user calls; type DEFAULT becomes PAGEFILE.
  static std::shared_ptr<SharedMemory> Make(const std::string& name, uint64_t size, uint32_t type);
  // The same with a plain owning pointer.
  static std::unique_ptr<SharedMemory> MakeUnique(const std::string& name, uint64_t size,
                                                  uint32_t type);
  static bool IsFileType(uint32_t type) { return type == FILE; }

  virtual ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Whether the block exists: some process holds it open (for FILE, its
  // backing file exists as well). The object's own state is not touched.
  virtual bool Exists() const = 0;
  // Closes the block, then (FILE) removes the backing files of every
  // allocation. False when one of them could not be removed.
  virtual bool Delete() = 0;
  // Opens a block that exists. Opening an open block logs and succeeds.
  virtual bool Open() = 0;
  // Creates the block, or opens it when it exists. A FILE block keeps its
  // contents; a new PAGEFILE block is zero-filled. Creating an open block
  // logs and succeeds.
  virtual bool Create() = 0;
  // Changes the size of an open, detached block. Within the same page count
  // only the size changes; otherwise a FILE block moves to the backing file
  // of the new allocation (contents are not carried over).
  virtual bool Resize(uint64_t newSize) = 0;
  // Detaches and closes. False when the block was not open.
  virtual bool Close() = 0;
  // Maps a view of GetSize() bytes (null when not open, for None, or on
  // failure). The same access again returns the same view; another access
  // replaces it.
  virtual void* Attach(Access access) = 0;
  // Unmaps the view; false when there is none.
  virtual bool Detach() = 0;

  bool IsAttached() const { return view_ != nullptr; }
  Access GetAccess() const { return access_; }

  const std::string& GetName() const { return name_; }
  uint64_t GetSize() const { return size_; }
  // The size rounded up to whole pages while open; 0 when closed.
  uint64_t GetAllocatedSize() const { return allocatedSize_; }
  void* GetView() const { return view_; }
  Type GetType() const { return type_; }

 protected:
  SharedMemory(const std::string& name, uint64_t size, Type type)
      : name_(name), size_(size), type_(type) {}

  std::string name_;
  uint64_t size_ = 0;
  uint64_t allocatedSize_ = 0;
  void* view_ = nullptr;
  Access access_ = None;
  Type type_ = DEFAULT;
};

}  // namespace qv

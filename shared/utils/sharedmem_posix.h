// Linux named shared memory: memory-mapped files with presence locks.
//
// FILE blocks: <config dir><safe name>_<allocation>, kept when nobody holds
// them. PAGEFILE blocks: <shared-memory dir><safe name>.shm on tmpfs (see
// GetSharedMemoryDirectory), removed by their last holder and re-zeroed when
// a holder that died left one behind. Files are mode 0600; names go through
// SafeObjectFileName. "Open" means holding the presence lock of the file
// (see NamedObjectFile); Exists probes that lock. Before a view is mapped
// the file's real length is checked, so a block cut short by someone else
// gives an error rather than SIGBUS.
#pragma once

#include <cstdint>
#include <string>

#include "namedobject.h"
#include "sharedmem.h"

namespace qv {

class SharedMemoryPosix : public SharedMemory {
 public:
  SharedMemoryPosix();
  SharedMemoryPosix(const std::string& name, uint64_t size, Type type);
  ~SharedMemoryPosix() override;

  bool Exists() const override;
  bool Delete() override;
  bool Open() override;
  bool Create() override;
  bool Resize(uint64_t newSize) override;
  bool Close() override;
  void* Attach(Access access) override;
  bool Detach() override;

  // FILE blocks: configuration directory + safe name (without the
  // allocation suffix); "" for other types.
  const std::string& GetFilePath() const { return filePath_; }
  // The file that backs the block at `allocation` bytes ("" when its
  // directory is unusable).
  std::string BackingFilePath(uint64_t allocation) const;

 private:
  bool OpenPageFile(bool create);
  bool CreateFileBlock();
  // Sets the open FILE backing file's length and takes presence; closes it
  // on failure.
  bool SizeAndHoldFile(uint64_t allocation);

  std::string filePath_;
  NamedObjectFile file_;
  uint64_t viewLength_ = 0;
};

}  // namespace qv

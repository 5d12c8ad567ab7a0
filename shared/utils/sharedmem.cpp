// The shared-memory factories.
#include "sharedmem.h"

#include "sharedmem_posix.h"

namespace qv {

namespace {

// Builds each block as a SharedMemoryPosix, with shared or sole ownership, after turning DEFAULT
// into PAGEFILE. Any other number passes through the cast unchanged: 7 stays 7 and, not being
// FILE, is later handled like a page file.
SharedMemory::Type FactoryType(uint32_t type) {
  return type == SharedMemory::DEFAULT ? SharedMemory::PAGEFILE : static_cast<SharedMemory::Type>(type);
}

}  // namespace

SharedMemory::~SharedMemory() = default;

std::shared_ptr<SharedMemory> SharedMemory::Make(const std::string& name, uint64_t size,
                                                 uint32_t type) {
  return std::make_shared<SharedMemoryPosix>(name, size, FactoryType(type));
}

std::unique_ptr<SharedMemory> SharedMemory::MakeUnique(const std::string& name, uint64_t size,
                                                       uint32_t type) {
  return std::make_unique<SharedMemoryPosix>(name, size, FactoryType(type));
}

}  // namespace qv

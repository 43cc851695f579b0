// The library's allocator over the operating-system layer.
#include "common/vslmem.h"

#include <cstring>

#include "common/vslos.h"

namespace {

// The largest request that still rounds up to a multiple of 4 in 32 bits.
constexpr uint32_t kMaxRequest = 0xFFFFFFFCu;

// Records handed out by the library hold pointers, so a block must suit a
// pointer as well as the 4 bytes every host gives at least.
constexpr uintptr_t kBlockAlign = alignof(void*) > 4 ? alignof(void*) : 4;

}  // namespace

void* VslMemAlloc(uint32_t size) {
  if (size > kMaxRequest) {
    return nullptr;  // rounding up would wrap to a tiny block
  }
  uint32_t rounded = (size + 3u) & ~3u;
  void* block = OsMemAlloc(rounded);
  if (block != nullptr && reinterpret_cast<uintptr_t>(block) % kBlockAlign != 0) {
    OsMemFree(block);
    return nullptr;
  }
  return block;
}

void* VslMemAllocZero(uint32_t size) {
  void* block = VslMemAlloc(size);
  if (block != nullptr) {
    std::memset(block, 0, size);
  }
  return block;
}

uint32_t VslMemFree(void* block) { return OsMemFree(block); }

// The extent list (see qtexten.h).
#include "tools/format/qtexten.h"

#include <cstring>

#include "common/vslassert.h"
#include "common/vslmem.h"

namespace {

constexpr const char* kModule = "qtexten";
constexpr uint32_t kAssertBlocksRunOut = 118;  // GetBlocks ran out of runs
constexpr uint32_t kRunBytes = sizeof(ExtentRun);
// The list's own meanings of two core statuses.
constexpr CoreStatus kExtRunRefused = ERR_ACCESS;        // 10
constexpr CoreStatus kExtCreateFailed = ERR_BAD_VOLUME;  // 25

// The first run whose start is not below start (runCount when none).
uint32_t ExtListPosition(const ExtentList* list, uint32_t start) {
  uint32_t low = 0;
  uint32_t high = list->runCount;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (list->runs[mid].start < start) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// Inserts a new run at position p, growing the array first when it is full.
CoreStatus ExtListInsertRun(ExtentList* list, uint32_t p, uint32_t start, uint32_t length) {
  if (list->runCount == list->capacity) {
    if (list->growable == 0) {
      return ERR_EXTENTS_FULL;
    }
    const uint64_t bytes = uint64_t{list->capacity} * kRunBytes + list->growBytes;
    if (bytes > 0xFFFFFFFCu) {
      return ERR_NO_MEMORY;
    }
    auto* runs = static_cast<ExtentRun*>(VslMemAlloc(static_cast<uint32_t>(bytes)));
    if (runs == nullptr) {
      return ERR_NO_MEMORY;
    }
    // The runs around the new one are copied into their final places, so the
    // old array is only read.
    std::memcpy(runs, list->runs, size_t{p} * kRunBytes);
    std::memcpy(runs + p + 1, list->runs + p, size_t{list->runCount - p} * kRunBytes);
    VslMemFree(list->runs);
    list->runs = runs;
    list->capacity += list->growBytes / kRunBytes;
  } else {
    std::memmove(list->runs + p + 1, list->runs + p, size_t{list->runCount - p} * kRunBytes);
  }
  list->runs[p] = ExtentRun{start, length};
  list->runCount += 1;
  return ERR_NONE;
}

}  // namespace

CoreStatus ExtListCreate(ExtentList** out, uint32_t bytes, uint32_t growable) {
  if (out == nullptr) {
    return kExtCreateFailed;
  }
  *out = nullptr;
  const uint32_t capacity = bytes / kRunBytes;
  if (capacity == 0) {
    return kExtCreateFailed;
  }
  auto* list = static_cast<ExtentList*>(VslMemAllocZero(sizeof(ExtentList)));
  if (list == nullptr) {
    return kExtCreateFailed;
  }
  list->runs = static_cast<ExtentRun*>(VslMemAlloc(capacity * kRunBytes));
  if (list->runs == nullptr) {
    VslMemFree(list);
    return kExtCreateFailed;
  }
  list->tag = kSigExte;
  list->capacity = capacity;
  list->growBytes = capacity * kRunBytes;
  list->growable = growable;
  *out = list;
  return ERR_NONE;
}

CoreStatus ExtListDestroy(ExtentList* list) {
  if (list != nullptr) {
    VslMemFree(list->runs);
    VslMemFree(list);
  }
  return ERR_NONE;
}

uint32_t ExtListTotal(const ExtentList* list) { return list != nullptr ? list->total : 0; }

CoreStatus ExtListInsert(ExtentList* list, uint32_t start, uint32_t length) {
  const uint64_t end = uint64_t{start} + length;
  if (length == 0 || end > (uint64_t{1} << 32) || uint64_t{list->total} + length > 0xFFFFFFFFu) {
    return kExtRunRefused;
  }
  const uint32_t p = ExtListPosition(list, start);
  ExtentRun* next = p < list->runCount ? &list->runs[p] : nullptr;
  ExtentRun* prev = p > 0 ? &list->runs[p - 1] : nullptr;
  if ((next != nullptr && next->start < end) || (prev != nullptr && ExtentRunEnd(*prev) > start)) {
    return kExtRunRefused;
  }
  if (next != nullptr && next->start == end) {
    next->start = start;
    next->length += length;
    if (prev != nullptr && ExtentRunEnd(*prev) == start) {
      // The new run closed the gap: the two neighbours become one.
      prev->length += next->length;
      std::memmove(next, next + 1, size_t{list->runCount - p - 1} * kRunBytes);
      list->runCount -= 1;
    }
  } else if (prev != nullptr && ExtentRunEnd(*prev) == start) {
    prev->length += length;
  } else {
    const CoreStatus status = ExtListInsertRun(list, p, start, length);
    if (status != ERR_NONE) {
      return status;
    }
  }
  list->total += length;
  return ERR_NONE;
}

uint32_t ExtListContains(const ExtentList* list, uint32_t block) {
  if (list == nullptr || list->runCount == 0) {
    return 0;
  }
  // The last run that starts at or before block is the only one that can
  // hold it.
  const uint32_t p = ExtListPosition(list, block);
  if (p < list->runCount && list->runs[p].start == block) {
    return 1;
  }
  return p > 0 && block < ExtentRunEnd(list->runs[p - 1]) ? 1 : 0;
}

uint32_t ExtListGetBlocks(const ExtentList* list, uint32_t* out, uint32_t skip, uint32_t n) {
  if (list == nullptr || skip >= list->total || list->total - skip < n) {
    return 0;
  }
  uint32_t r = 0;
  while (r < list->runCount && skip >= list->runs[r].length) {
    skip -= list->runs[r].length;
    ++r;
  }
  for (uint32_t written = 0; written < n; ++r) {
    VSL_ASSERT(r < list->runCount, kModule, kAssertBlocksRunOut);
    const ExtentRun& run = list->runs[r];
    for (uint32_t offset = skip; offset < run.length && written < n; ++offset) {
      out[written++] = run.start + offset;
    }
    skip = 0;
  }
  return 1;
}

// The extent table and the index-reference list (see qtchktab.h).
#include "tools/check/qtchktab.h"

#include <cstring>

#include "common/vslassert.h"
#include "common/vslmem.h"
#include "common/vslprint.h"
#include "core/qtdev.h"
#include "core/qtvolume.h"
#include "tools/check/qtchk.h"

namespace {

constexpr uint32_t kRunBytes = sizeof(ExtentRun);
// The most runs whose array size the allocator can be asked for.
constexpr uint32_t kMaxTableRuns = 0xFFFFFFF8u / kRunBytes;

// The first run of the table whose end is at or after block (count when
// none). Runs are sorted and never touch, so their ends ascend too.
uint32_t ExtentTableFirstEndingAtOrAfter(const ExtentTable& t, uint64_t block) {
  uint32_t low = 0;
  uint32_t high = t.count;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (ExtentRunEnd(t.runs[mid]) < block) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// Writes the new run at position, moving the runs from there and the
// sentinel one place up. 4 with run error 0x4 when the table holds its limit.
CoreStatus ExtentTableInsert(CheckContext* context, uint32_t first, uint32_t count, uint32_t position) {
  ExtentTable& t = context->extents;
  if (t.count >= t.limit) {
    context->runErrors |= CHK_RUN_EXTENT_TABLE;
    return ERR_NO_MEMORY;
  }
  std::memmove(&t.runs[position + 1], &t.runs[position], size_t{t.count - position + 1} * kRunBytes);
  t.runs[position] = ExtentRun{first, count};
  t.count += 1;
  return ERR_NONE;
}

// Merges into the run at position every following run that it now touches,
// moving the rest and the sentinel down. Runs never overlap (an overlapping
// run is refused before it grows one), and the runs before position cannot
// touch it: only this run grew, at blocks no earlier run reaches.
void ExtentTableCoalesce(CheckContext* context, uint32_t position) {
  ExtentTable& t = context->extents;
  ExtentRun& run = t.runs[position];
  uint32_t next = position + 1;
  while (next < t.count && t.runs[next].start == ExtentRunEnd(run)) {
    run.length += t.runs[next].length;
    ++next;
  }
  const uint32_t merged = next - position - 1;
  if (merged != 0) {
    std::memmove(&t.runs[position + 1], &t.runs[next], size_t{t.count - next + 1} * kRunBytes);
    t.count -= merged;
  }
}

// The run that holds number, or null. The search starts at the cursor and
// walks back or forward from there: the passes mark numbers mostly in
// ascending order, so it seldom goes far.
IndexRefRun* IndexRefFind(IndexRefList* list, uint32_t number) {
  IndexRefRun* run = list->cursor != nullptr ? list->cursor : list->head;
  while (run != nullptr && run->first > number) {
    run = run->prev;
  }
  while (run != nullptr && uint64_t{run->first} + run->count <= number) {
    run = run->next;
  }
  return run != nullptr && run->first <= number ? run : nullptr;
}

IndexRefRun* IndexRefRunNew(uint32_t first, uint32_t count) {
  auto* run = static_cast<IndexRefRun*>(VslMemAllocZero(sizeof(IndexRefRun)));
  if (run != nullptr) {
    run->first = first;
    run->count = count;
    run->expected = 1;
    run->remaining = 1;
  }
  return run;
}

void IndexRefLinkAfter(IndexRefRun* run, IndexRefRun* added) {
  added->prev = run;
  added->next = run->next;
  if (run->next != nullptr) {
    run->next->prev = added;
  }
  run->next = added;
}

void IndexRefUnlink(IndexRefList* list, IndexRefRun* run) {
  if (run->prev != nullptr) {
    run->prev->next = run->next;
  } else {
    list->head = run->next;
  }
  if (run->next != nullptr) {
    run->next->prev = run->prev;
  }
  list->cursor = run->next != nullptr ? run->next : run->prev;
  VslMemFree(run);
}

// Gives number a run of its own inside run, which holds it: the numbers
// after it and the numbers before it stay runs of their own. Both new runs
// are allocated before anything is linked, so a failure changes nothing.
// Returns the number's run, or null when memory ran out.
IndexRefRun* IndexRefIsolate(IndexRefRun* run, uint32_t number) {
  const uint32_t last = run->first + (run->count - 1);
  IndexRefRun* after = nullptr;
  IndexRefRun* own = nullptr;
  if (number != last && (after = IndexRefRunNew(number + 1, last - number)) == nullptr) {
    return nullptr;
  }
  if (number != run->first && (own = IndexRefRunNew(number, 1)) == nullptr) {
    VslMemFree(after);
    return nullptr;
  }
  if (after != nullptr) {
    run->count = number - run->first + 1;
    IndexRefLinkAfter(run, after);
  }
  if (own == nullptr) {
    return run;
  }
  run->count = number - run->first;
  IndexRefLinkAfter(run, own);
  return own;
}

}  // namespace

CoreStatus ExtentTableCreate(CheckContext* context) {
  ExtentTable& t = context->extents;
  VSL_ASSERT(t.runs == nullptr, kChkModule, kChkAssertTableExists);
  DevGeometry geometry{};
  const CoreStatus status = DevGetGeometry(context->volume->device, &geometry);
  if (status != ERR_NONE) {
    return status;
  }
  t.lastBlock = geometry.unitCount - 1;
  t.lastAttemptBytes = 0;
  // Room for the allocated runs a consistent volume has, plus the sentinel.
  const uint64_t least = uint64_t{t.mapRuns} + 1;
  uint32_t capacity = geometry.unitCount / 2 < kMaxTableRuns ? geometry.unitCount / 2 : kMaxTableRuns;
  ExtentRun* runs = nullptr;
  while (runs == nullptr && capacity >= least && capacity >= 2) {
    t.lastAttemptBytes = capacity * kRunBytes;
    runs = static_cast<ExtentRun*>(VslMemAlloc(t.lastAttemptBytes));
    if (runs == nullptr) {
      capacity = static_cast<uint32_t>(uint64_t{capacity} * 9 / 10);
    }
  }
  if (runs == nullptr) {
    VslPrintf("\nFailure allocating minimal extent table, %lu Bytes.\n", t.lastAttemptBytes);
    context->runErrors |= CHK_RUN_EXTENT_TABLE;
    return ERR_NO_MEMORY;
  }
  t.runs = runs;
  t.limit = capacity - 1;
  t.count = 0;
  t.runs[0] = kExtentSentinel;
  return ERR_NONE;
}

CoreStatus ExtentTableAdd(CheckContext* context, uint32_t first, uint32_t count) {
  ExtentTable& t = context->extents;
  VSL_ASSERT(t.runs != nullptr, kChkModule, kChkAssertNoTable);
  const uint64_t end = uint64_t{first} + count;
  if (count == 0 || end - 1 > t.lastBlock) {
    return CHK_ERR_ADDRESS;
  }
  const uint32_t pos = ExtentTableFirstEndingAtOrAfter(t, first);
  const bool touchesBefore = pos < t.count && ExtentRunEnd(t.runs[pos]) == first;
  // The first run that could share a block: the one found, or the one after
  // it when the one found ends exactly where the new run begins.
  const uint32_t after = touchesBefore ? pos + 1 : pos;
  if (after < t.count && t.runs[after].start < end) {
    return ERR_EXISTS;
  }
  if (touchesBefore) {
    t.runs[pos].length += count;
    ExtentTableCoalesce(context, pos);
    return ERR_NONE;
  }
  if (after < t.count && t.runs[after].start == end) {
    t.runs[after].start = first;
    t.runs[after].length += count;
    return ERR_NONE;
  }
  return ExtentTableInsert(context, first, count, pos);
}

uint32_t ExtentTableContains(const CheckContext* context, uint32_t block) {
  const ExtentTable& t = context->extents;
  if (t.runs == nullptr) {
    return 0;
  }
  // The first run ending after block is the only one that can hold it.
  const uint32_t pos = ExtentTableFirstEndingAtOrAfter(t, uint64_t{block} + 1);
  return pos < t.count && t.runs[pos].start <= block ? 1 : 0;
}

void ExtentTableDestroy(CheckContext* context) {
  ExtentTable& t = context->extents;
  if (t.runs != nullptr) {
    VslMemFree(t.runs);
  }
  t.runs = nullptr;
  t.limit = 0;
  t.count = 0;
}

CoreStatus IndexRefListCreate(uint32_t numberCount, CheckContext* context) {
  VSL_ASSERT(context->references == nullptr, kChkModule, kChkAssertListExists);
  // Numbers 1 to 4 are fixed and always awaited, whatever the map's size.
  const uint32_t end = numberCount > 5 ? numberCount : 5;
  auto* list = static_cast<IndexRefList*>(VslMemAllocZero(sizeof(IndexRefList)));
  IndexRefRun* run = list != nullptr ? IndexRefRunNew(1, end - 1) : nullptr;
  if (run == nullptr) {
    VslMemFree(list);
    context->runErrors |= CHK_RUN_MEMORY;
    return ERR_NO_MEMORY;
  }
  list->head = run;
  list->cursor = run;
  context->references = list;
  return ERR_NONE;
}

CoreStatus IndexRefListMark(uint32_t number, CheckContext* context, uint32_t expected) {
  IndexRefList* list = context->references;
  VSL_ASSERT(list != nullptr, kChkModule, kChkAssertNoList);
  if (expected == 0) {
    // Only the inode map's own inode may have no link count.
    if (number != 1) {
      context->runErrors |= CHK_RUN_BAD_REFERENCE;
      return CHK_ERR_REFERENCE;
    }
    expected = 1;
  }
  IndexRefRun* run = IndexRefFind(list, number);
  if (run == nullptr) {
    context->runErrors |= CHK_RUN_BAD_REFERENCE;
    return CHK_ERR_REFERENCE;
  }
  run = IndexRefIsolate(run, number);
  if (run == nullptr) {
    context->runErrors |= CHK_RUN_MEMORY;
    return ERR_NO_MEMORY;
  }
  list->cursor = run;
  if (run->expected != expected) {
    run->expected = expected;
    run->remaining = expected;
  }
  run->remaining -= 1;
  if (run->remaining == 0) {
    IndexRefUnlink(list, run);
  }
  return ERR_NONE;
}

void IndexRefListDestroy(IndexRefList** list) {
  if (*list == nullptr) {
    return;
  }
  IndexRefRun* run = (*list)->head;
  while (run != nullptr) {
    IndexRefRun* next = run->next;
    VslMemFree(run);
    run = next;
  }
  VslMemFree(*list);
  *list = nullptr;
}

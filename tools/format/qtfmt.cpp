// The format engine (see qtfmt.h).
#include "tools/format/qtfmt.h"

#include <cstring>
#include <new>

#include "common/vslassert.h"
#include "common/vslmem.h"
#include "common/vslos.h"
#include "common/vslprint.h"
#include "common/vslversion.h"
#include "core/qtalloc.h"
#include "tools/format/qtbadblk.h"

namespace {

constexpr const char* kModule = "qtfmt";
constexpr uint32_t kAssertMapFull = 702;  // an entry appended to a full inline map

constexpr uint32_t kListBytes = 160;  // 20 runs, growing by as many

constexpr uint16_t kImapFlags = kInodeMetadata;
constexpr uint16_t kRootFlags = kInodeMetadata | kInodeDirectory;
constexpr uint32_t kImapNumber = 1;
constexpr uint32_t kRootNumber = 2;

bool qtFormatPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A zeroed block buffer of B bytes, or null.
uint8_t* qtFormatBuffer(const FormatContext* ctx) {
  return static_cast<uint8_t*>(VslMemAllocZero(ctx->blockSize));
}

CoreStatus qtFormatWrite(FormatContext* ctx, const uint8_t* buffer, uint32_t block) {
  return ctx->ops->write(ctx->dev, buffer, block, 1);
}

// ---- Context ------------------------------------------------------------

void qtFormatContextFree(FormatContext* ctx) {
  if (ctx == nullptr) {
    return;
  }
  VslMemFree(ctx->imapInode.buffer);
  VslMemFree(ctx->rootInode.buffer);
  VslMemFree(ctx->badInode.buffer);
  ExtListDestroy(ctx->bad);
  ExtListDestroy(ctx->used);
  VslMemFree(ctx->geometry.metaroot);
  ctx->~FormatContext();
  VslMemFree(ctx);
}

CoreStatus qtFormatContextCreate(const DeviceOpsTable* ops, DevHandle dev, uint32_t quiet,
                                 FormatDisplayFn display, FormatContext** out) {
  *out = nullptr;
  void* memory = VslMemAllocZero(sizeof(FormatContext));
  if (memory == nullptr) {
    return ERR_NO_MEMORY;
  }
  auto* ctx = new (memory) FormatContext{};
  ctx->ops = ops;
  ctx->dev = dev;
  ctx->quiet = quiet;
  ctx->display = display;
  ctx->geometry.metaroot = static_cast<uint8_t*>(VslMemAllocZero(kMetarootImageSize));
  if (ctx->geometry.metaroot == nullptr || ExtListCreate(&ctx->bad, kListBytes, 1) != ERR_NONE ||
      ExtListCreate(&ctx->used, kListBytes, 1) != ERR_NONE) {
    qtFormatContextFree(ctx);
    return ERR_NO_MEMORY;
  }
  *out = ctx;
  return ERR_NONE;
}

// ---- Progress -----------------------------------------------------------

void qtFormatProgressStart(FormatContext* ctx, uint32_t total) {
  if (ctx->display != nullptr) {
    ctx->display(0, 0, &ctx->displayState);
    ctx->progressTotal = total;
    ctx->progressDone = 0;
  }
}

void qtFormatProgressStep(FormatContext* ctx, uint32_t steps) {
  if (ctx->display != nullptr) {
    ctx->progressDone += steps;
    ctx->display(ctx->progressDone, ctx->progressTotal, &ctx->displayState);
  }
}

// ---- Geometry -----------------------------------------------------------

// The block size asked for: a power of two from 512 to 65536; 0, values
// outside that range are clamped and other values become 512.
uint32_t qtFormatRequestedSize(uint32_t requested) {
  if (requested < kMinBlockSize) {
    return kMinBlockSize;
  }
  if (requested > kMaxBlockSize) {
    return kMaxBlockSize;
  }
  return qtFormatPowerOfTwo(requested) ? requested : kMinBlockSize;
}

// Chooses B and N from the device and the request. The request is a lower
// bound, but a device of few units may end lower: the size goes down again
// until at least 100 blocks fit, never below the device's own unit, and the
// count is always worked out from the device's bytes so that no block of the
// device is lost to a truncated halving.
CoreStatus qtFormatChooseGeometry(FormatContext* ctx, uint32_t requested) {
  const uint32_t wanted = qtFormatRequestedSize(requested);
  DevGeometry device{};
  CoreStatus st = ctx->ops->getGeometry(ctx->dev, &device);
  if (st != ERR_NONE) {
    return st;
  }
  const uint32_t unit = device.unitSize;
  if (!qtFormatPowerOfTwo(unit) || unit > kMaxBlockSize || device.unitCount < kMinVolumeBlocks) {
    return ERR_GEOMETRY;
  }
  const uint64_t bytes = uint64_t{unit} * device.unitCount;
  uint32_t size = unit;
  while (size < wanted) {
    size *= 2;
  }
  uint64_t count = bytes / size;
  while (count < kMinVolumeBlocks && size > unit) {
    size /= 2;
    count = bytes / size;
  }
  if (count < kMinVolumeBlocks) {
    return ERR_GEOMETRY;
  }
  st = ctx->ops->setGeometry(ctx->dev, DevGeometry{size, static_cast<uint32_t>(count)});
  if (st != ERR_NONE) {
    return st;
  }
  ctx->blockSize = size;
  ctx->totalBlocks = static_cast<uint32_t>(count);
  return ERR_NONE;
}

// Lays the volume out with the core's geometry, doubling B (and halving N)
// while the map of N blocks does not fit its selector area.
CoreStatus qtFormatLayout(FormatContext* ctx) {
  CoreStatus st = qtGeometryCompute(&ctx->geometry, QtBlockGeometry{ctx->blockSize, ctx->totalBlocks});
  while (st == ERR_GEOMETRY && ctx->blockSize < kMaxBlockSize) {
    ctx->blockSize *= 2;
    ctx->totalBlocks /= 2;
    st = qtGeometryCompute(&ctx->geometry, QtBlockGeometry{ctx->blockSize, ctx->totalBlocks});
  }
  if (st != ERR_NONE) {
    return st;
  }
  if (ctx->totalBlocks < kMinVolumeBlocks) {
    return ERR_GEOMETRY;
  }
  uint8_t* image = ctx->geometry.metaroot;
  std::memset(image, 0, ctx->blockSize + 4);
  qtStore32(image, kMetaSignature, kSigMeta);
  qtStore32(image, kMetaFreeCount, ctx->totalBlocks);
  ctx->mapBlocks = qtMapBlocksFor(ctx->totalBlocks, ctx->geometry.mapEntries);
  return ctx->ops->setGeometry(ctx->dev, DevGeometry{ctx->blockSize, ctx->totalBlocks});
}

// ---- Handing out the metadata blocks ------------------------------------

CoreStatus qtFormatBuildMaster(FormatContext* ctx) {
  MasterRecord& m = ctx->master;
  m = MasterRecord{};
  m.signature = kSigMast;
  m.build = BUILD_NUMBER;
  m.version = kLayoutVersion;
  m.blockSize = ctx->blockSize;
  m.totalBlocks = ctx->totalBlocks;
  OsGetTimeUs(&m.formatTime);
  m.mapBlocks = ctx->mapBlocks;
  const CoreStatus st = qtFormatAllocate(ctx, 1, &ctx->masterBlock);
  if (st != ERR_NONE) {
    return st;
  }
  if (ctx->masterBlock != 0) {
    if (ctx->quiet == 0) {
      VslPrintf("\nError: First sector bad, media unusable.\n");
    }
    return ERR_UNUSABLE;
  }
  return ERR_NONE;
}

// Each copy of the map, then its metaroot slot.
CoreStatus qtFormatAllocateMaps(FormatContext* ctx) {
  const uint32_t mapStartField[2] = {kMetaMapStart0, kMetaMapStart1};
  uint32_t* slotField[2] = {&ctx->master.slot0, &ctx->master.slot1};
  for (uint32_t copy = 0; copy < 2; ++copy) {
    uint32_t first = 0;
    CoreStatus st = qtFormatAllocate(ctx, ctx->mapBlocks, &first);
    if (st != ERR_NONE) {
      return st;
    }
    qtStore32(ctx->geometry.metaroot, mapStartField[copy], first);
    st = qtFormatAllocate(ctx, 1, slotField[copy]);
    if (st != ERR_NONE) {
      return st;
    }
  }
  return ERR_NONE;
}

// Hands out an inode's block, gives it a buffer and starts the inode; its
// block must come out as inode-map entry number.
CoreStatus qtFormatCreateInode(FormatContext* ctx, InodeRecord* rec, uint16_t flags, uint32_t number,
                               uint32_t* block) {
  CoreStatus st = qtFormatAllocate(ctx, 1, block);
  if (st != ERR_NONE) {
    return st;
  }
  rec->buffer = qtFormatBuffer(ctx);
  if (rec->buffer == nullptr) {
    return ERR_NO_MEMORY;
  }
  qtInodeInit(ctx->blockSize, rec, flags, number);
  return qtFormatAddMapEntry(ctx, *block) == number ? ERR_NONE : ERR_UNUSABLE;
}

CoreStatus qtFormatCreateInodeMap(FormatContext* ctx) {
  const CoreStatus st = qtFormatCreateInode(ctx, &ctx->imapInode, kImapFlags, kImapNumber, &ctx->imapBlock);
  if (st == ERR_NONE) {
    qtStore32(ctx->geometry.metaroot, kMetaImapBlock, ctx->imapBlock);
  }
  return st;
}

CoreStatus qtFormatCreateRoot(FormatContext* ctx) {
  return qtFormatCreateInode(ctx, &ctx->rootInode, kRootFlags, kRootNumber, &ctx->rootBlock);
}

// ---- Writing ------------------------------------------------------------

CoreStatus qtFormatZeroBlock0(FormatContext* ctx) {
  uint8_t* buffer = qtFormatBuffer(ctx);
  if (buffer == nullptr) {
    return ERR_NO_MEMORY;
  }
  const CoreStatus st = qtFormatWrite(ctx, buffer, 0);
  VslMemFree(buffer);
  return st;
}

// Marks state 2 in map block i for the blocks of list's runs from *run on
// that fall into it; *run moves past the runs that end inside it, so a copy
// walks each list once.
void qtFormatMarkRuns(FormatContext* ctx, uint8_t* mapBlock, uint32_t i, const ExtentList* list,
                      uint32_t* run) {
  const uint32_t entries = ctx->geometry.mapEntries;
  const uint64_t low = uint64_t{i} * entries;
  const uint64_t high = low + entries;
  for (; *run < list->runCount; ++*run) {
    const ExtentRun& r = list->runs[*run];
    const uint64_t start = r.start > low ? r.start : low;
    const uint64_t end = uint64_t{r.start} + r.length < high ? uint64_t{r.start} + r.length : high;
    if (r.start >= high) {
      return;
    }
    for (uint64_t j = start; j < end; ++j) {
      qtAllocMapSet(&ctx->geometry, ctx->geometry.metaroot, entries, mapBlock,
                    static_cast<uint32_t>(j - low), kBlockCommitted);
    }
    if (uint64_t{r.start} + r.length > high) {
      return;  // the run goes on into the next map block
    }
  }
}

CoreStatus qtFormatWriteMapCopy(FormatContext* ctx, uint8_t* buffer, uint32_t copy) {
  const uint32_t start = qtLoad32(ctx->geometry.metaroot, copy == 0 ? kMetaMapStart0 : kMetaMapStart1);
  uint32_t usedRun = 0;
  uint32_t badRun = 0;
  for (uint32_t i = 0; i < ctx->mapBlocks; ++i) {
    std::memset(buffer, 0, ctx->blockSize);
    qtStore32(buffer, kMapSignature, kSigImap);
    qtFormatMarkRuns(ctx, buffer, i, ctx->used, &usedRun);
    qtFormatMarkRuns(ctx, buffer, i, ctx->bad, &badRun);
    const CoreStatus st = qtFormatWrite(ctx, buffer, start + i);
    if (st != ERR_NONE) {
      return st;
    }
    qtFormatProgressStep(ctx, 1);
  }
  return ERR_NONE;
}

CoreStatus qtFormatWriteMaps(FormatContext* ctx) {
  uint8_t* buffer = qtFormatBuffer(ctx);
  if (buffer == nullptr) {
    return ERR_NO_MEMORY;
  }
  CoreStatus st = qtFormatWriteMapCopy(ctx, buffer, 0);
  if (st == ERR_NONE) {
    st = qtFormatWriteMapCopy(ctx, buffer, 1);
  }
  VslMemFree(buffer);
  return st;
}

// Both slots from one image, sequence 0 and then 0xFFFFFFFF, so slot 0 is
// the current one at the first mount. The counts are set here: marking the
// map copies moved them once per copy.
CoreStatus qtFormatWriteMetaroots(FormatContext* ctx) {
  uint8_t* image = ctx->geometry.metaroot;
  qtStore32(image, kMetaFreeCount, ctx->totalBlocks - ctx->usedCount - ctx->badCount);
  qtStore32(image, kMetaUsedCount, ctx->usedCount);
  qtStore32(image, kMetaBadCount, ctx->badCount);
  qtStore32(image, kMetaSequence, 0);
  uint8_t* buffer = qtFormatBuffer(ctx);
  if (buffer == nullptr) {
    return ERR_NO_MEMORY;
  }
  const uint32_t slots[2] = {ctx->master.slot0, ctx->master.slot1};
  CoreStatus st = ERR_NONE;
  for (uint32_t s = 0; s < 2 && st == ERR_NONE; ++s) {
    std::memset(buffer, 0, ctx->blockSize);
    qtMetarootStore(image, buffer, ctx->blockSize);
    st = qtFormatWrite(ctx, buffer, slots[s]);
    if (st == ERR_NONE) {
      qtStore32(image, kMetaSequence, qtLoad32(image, kMetaSequence) - 1);
      qtFormatProgressStep(ctx, 1);
    }
  }
  qtStore32(image, kMetaSequence, 0);
  VslMemFree(buffer);
  return st;
}

CoreStatus qtFormatWriteMaster(FormatContext* ctx) {
  uint8_t* buffer = qtFormatBuffer(ctx);
  if (buffer == nullptr) {
    return ERR_NO_MEMORY;
  }
  ctx->master.block0 = buffer;
  qtMasterStore(&ctx->master);
  const CoreStatus st = qtFormatWrite(ctx, buffer, ctx->masterBlock);
  ctx->master.block0 = nullptr;
  VslMemFree(buffer);
  return st;
}

// Stores an inode touching and writes it to its block; one progress step.
CoreStatus qtFormatWriteInode(FormatContext* ctx, InodeRecord* rec, uint32_t block) {
  qtInodeStore(rec, 1);
  const CoreStatus st = qtFormatWrite(ctx, rec->buffer, block);
  if (st == ERR_NONE) {
    qtFormatProgressStep(ctx, 1);
  }
  return st;
}

void qtFormatSummary(const FormatContext* ctx, uint32_t progressShown) {
  if (progressShown != 0) {
    VslPrintf("\n");
  }
  VslPrintf("Block size: %lU\n", ctx->blockSize);
  VslPrintf("Total blocks: %lU\n", ctx->totalBlocks);
  if (ctx->badCount != 0) {
    VslPrintf("Bad blocks: %lU\n", ctx->badCount);
  }
  VslPrintf("Used blocks: %lU\n", ctx->usedCount);
  VslPrintf("Free blocks: %lU\n", ctx->totalBlocks - ctx->badCount - ctx->usedCount);
}

// Every step between begin and end, on a fresh context. A failing step ends
// the run with its status.
CoreStatus qtFormatRun(FormatContext* ctx, uint32_t blockSize, uint32_t scan, uint32_t summary,
                       uint32_t progressShown) {
  CoreStatus st = qtFormatChooseGeometry(ctx, blockSize);
  if (st == ERR_NONE) {
    st = qtFormatLayout(ctx);
  }
  if (st != ERR_NONE) {
    return st;
  }
  if (scan != 0) {
    if (progressShown != 0) {
      VslPrintf("Checking for bad blocks...");
    }
    st = qtScanBadBlocks(ctx->dev, ctx->blockSize, ctx->totalBlocks, ctx->display,
                         &ctx->displayState, ctx->bad, ctx->ops->verify);
    if (st != ERR_NONE) {
      return st;
    }
    if (progressShown != 0) {
      VslPrintf("\n");
    }
    ctx->badCount += ExtListTotal(ctx->bad);
  }
  if (progressShown != 0) {
    VslPrintf("Writing file system...");
  }
  qtFormatProgressStart(ctx, 2 * ctx->mapBlocks + 5);
  qtFormatProgressStep(ctx, 0);

  // Block 0 is made durable as zeros before anything else is written: a
  // write cache that lost it could otherwise keep an earlier master record
  // valid over the half-written blocks that follow.
  st = qtFormatZeroBlock0(ctx);
  if (st == ERR_NONE) st = ctx->ops->flush(ctx->dev);
  if (st == ERR_NONE) st = qtFormatBuildMaster(ctx);
  if (st == ERR_NONE) st = qtFormatAllocateMaps(ctx);
  if (st == ERR_NONE) st = qtFormatCreateInodeMap(ctx);
  if (st == ERR_NONE) st = qtFormatCreateRoot(ctx);
  if (st == ERR_NONE) st = qtFormatWriteBadBlockFile(ctx);
  if (st == ERR_NONE) st = qtFormatWriteInode(ctx, &ctx->rootInode, ctx->rootBlock);
  if (st == ERR_NONE) st = qtFormatWriteInode(ctx, &ctx->imapInode, ctx->imapBlock);
  if (st == ERR_NONE) st = qtFormatWriteMaps(ctx);
  if (st == ERR_NONE) st = qtFormatWriteMetaroots(ctx);
  // Everything the master record names is made durable before it is
  // written, and the master itself after: the master is the format's commit.
  if (st == ERR_NONE) st = ctx->ops->flush(ctx->dev);
  if (st == ERR_NONE) st = qtFormatWriteMaster(ctx);
  if (st == ERR_NONE) {
    qtFormatProgressStep(ctx, 1);
    st = ctx->ops->flush(ctx->dev);
  }
  if (st == ERR_NONE && summary != 0 && ctx->quiet == 0) {
    qtFormatSummary(ctx, progressShown);
  }
  return st;
}

void qtFormatErrorLines(CoreStatus st) {
  if (st == ERR_DISK_FULL) {
    VslPrintf("\nError: Insufficient usable disk space.");
  } else if (st == ERR_TOO_MANY_BAD_BLOCKS) {
    VslPrintf("\nError: Too many bad blocks.");
  }
  VslPrintf("\nError (%u) formatting the media\n", static_cast<uint32_t>(st));
}

}  // namespace

CoreStatus qtFormatAllocate(FormatContext* ctx, uint32_t count, uint32_t* first) {
  uint64_t start = ctx->cursor;
  for (uint64_t j = start; j < start + count && j < ctx->totalBlocks; ++j) {
    if (ExtListContains(ctx->bad, static_cast<uint32_t>(j)) != 0) {
      start = j + 1;  // the run starts again after the bad block
    }
  }
  if (start + count > ctx->totalBlocks) {
    return ERR_DISK_FULL;
  }
  const CoreStatus st = ExtListInsert(ctx->used, static_cast<uint32_t>(start), count);
  if (st != ERR_NONE) {
    return st;
  }
  *first = static_cast<uint32_t>(start);
  ctx->cursor = static_cast<uint32_t>(start + count);
  ctx->usedCount += count;
  return ERR_NONE;
}

uint32_t qtFormatAddMapEntry(FormatContext* ctx, uint32_t block) {
  InodeRecord& map = ctx->imapInode;
  if (ctx->imapEntries == 0) {
    qtStore32(map.data, 0, kSigIndx);
    ctx->imapEntries = 1;
    map.size = 4;
  }
  VSL_ASSERT(map.size + 4 <= ctx->blockSize - kInodeHeaderBytes, kModule, kAssertMapFull);
  const uint32_t number = ctx->imapEntries;
  qtStore32(map.data, 4 * number, block);
  ctx->imapEntries += 1;
  map.size += 4;
  return number;
}

CoreStatus qtFormat(const DeviceOpsTable* ops, const char16_t*, const char16_t* device,
                    uint32_t blockSize, uint32_t scan, uint32_t quiet, uint32_t summary,
                    uint32_t progress, FormatDisplayFn display) {
  const char16_t* name = ops->mapName(device);
  if (name == nullptr) {
    return ERR_BAD_HANDLE;
  }
  return qtFormatDevice(ops, name, blockSize, scan, quiet, summary, progress, display);
}

CoreStatus qtFormatDevice(const DeviceOpsTable* ops, const char16_t* name, uint32_t blockSize,
                          uint32_t scan, uint32_t quiet, uint32_t summary, uint32_t progress,
                          FormatDisplayFn display) {
  if (quiet == 0) {
    VslPrintf("Quintara File System Formatter\n");
    VslSignOn();
  }
  const uint32_t progressShown = progress != 0 && quiet == 0 ? 1 : 0;
  DevHandle dev = nullptr;
  CoreStatus st = ops->open(name, &dev);
  if (st == ERR_NONE) {
    st = ops->begin(dev);
    if (st != ERR_NONE) {
      ops->close(dev);
    } else {
      FormatContext* ctx = nullptr;
      st = qtFormatContextCreate(ops, dev, quiet, progressShown != 0 ? display : nullptr, &ctx);
      if (st == ERR_NONE) {
        st = qtFormatRun(ctx, blockSize, scan, summary, progressShown);
      }
      qtFormatContextFree(ctx);
      const CoreStatus ended = ops->end(dev);
      if (st == ERR_NONE) {
        st = ended;
      }
      ops->close(dev);
    }
  }
  if (st != ERR_NONE && quiet == 0) {
    qtFormatErrorLines(st);
  }
  return st;
}

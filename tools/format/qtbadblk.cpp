// The bad-block scan and the bad-block file (see qtbadblk.h).
#include "tools/format/qtbadblk.h"

#include "common/vslmem.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"

namespace {

constexpr uint16_t kBadFileFlags = kInodeMetadata;
constexpr uint32_t kBadFileNumber = 3;

// Stores the bad blocks from position skip of the set into count entries
// from entry 0 of entries, and 0xFFFFFFFF into the rest of the e entries.
void qtBadFillEntries(const ExtentList* bad, uint32_t* scratch, uint8_t* entries, uint32_t e,
                      uint32_t skip, uint32_t count) {
  ExtListGetBlocks(bad, scratch, skip, count);
  for (uint32_t i = 0; i < e; ++i) {
    qtStore32(entries, 4 * i, i < count ? scratch[i] : kUnusedEntry);
  }
}

// Depth 2: k contiguous "INDI" blocks hold the bad blocks, e to a block;
// they take the inode-map numbers after the label's (entry 4, which stays 0).
CoreStatus qtBadBuildIndirect(FormatContext* ctx, const ExtentList* bad, InodeRecord* badInode,
                              uint32_t count, uint32_t e) {
  const uint32_t k = (count + e - 1) / e;
  // The inline map must take the label's entry and one entry per indirect
  // block; a list too large for it is refused like any other excess.
  if (ctx->imapEntries + 1 + k > qtFormatMapCapacity(ctx)) {
    return ERR_TOO_MANY_BAD_BLOCKS;
  }
  uint32_t first = 0;
  CoreStatus st = qtFormatAllocate(ctx, k, &first);
  if (st != ERR_NONE) {
    return st;
  }
  qtFormatAddMapEntry(ctx, 0);
  const uint32_t firstNumber = ctx->imapEntries;
  for (uint32_t j = 0; j < k; ++j) {
    qtFormatAddMapEntry(ctx, first + j);
  }
  for (uint32_t i = 0; i < e; ++i) {
    qtStore32(badInode->data, 4 * i, i < k ? firstNumber + i : kUnusedEntry);
  }
  qtInodeSetBits(&badInode->flags, 2, kInodeDepthMask);

  auto* scratch = static_cast<uint32_t*>(VslMemAlloc(4 * e));
  uint8_t* buffer = static_cast<uint8_t*>(VslMemAllocZero(ctx->blockSize));
  if (scratch == nullptr || buffer == nullptr) {
    VslMemFree(scratch);
    VslMemFree(buffer);
    return ERR_BAD_VOLUME;
  }
  for (uint32_t j = 0; j < k && st == ERR_NONE; ++j) {
    IndirectRecord indirect{};
    indirect.buffer = buffer;
    uint8_t* entries = qtIndirectInit(e, &indirect, kSigIndi, firstNumber + j);
    const uint32_t left = count - j * e;
    qtBadFillEntries(bad, scratch, entries, e, j * e, left < e ? left : e);
    qtIndirectStore(&indirect);
    st = ctx->ops->write(ctx->dev, buffer, first + j, 1);
  }
  VslMemFree(scratch);
  VslMemFree(buffer);
  return st;
}

}  // namespace

CoreStatus qtScanBadBlocks(DevHandle dev, uint32_t blockSize, uint32_t blockCount,
                           FormatDisplayFn display, uint32_t* displayState, ExtentList* bad,
                           FormatVerifyFn verify) {
  if (display != nullptr) {
    display(0, 0, displayState);
  }
  void* buffer = VslMemAlloc(blockSize);
  if (buffer == nullptr) {
    return ERR_NO_MEMORY;
  }
  CoreStatus st = ERR_NONE;
  for (uint32_t i = 0; i < blockCount; ++i) {
    while (i < blockCount && ExtListContains(bad, i) != 0) {
      ++i;
    }
    if (i == blockCount) {
      break;
    }
    st = verify(dev, buffer, i, 1);
    if (st == ERR_DEVICE_VERIFY) {
      // Only a block that fails twice is bad: a single failure may be
      // passing trouble, and a good block must not be given up.
      st = verify(dev, buffer, i, 1);
      if (st == ERR_DEVICE_VERIFY) {
        st = ExtListInsert(bad, i, 1);
      }
    }
    if (st != ERR_NONE) {
      break;
    }
    if (display != nullptr) {
      display(i + 1, blockCount, displayState);
    }
  }
  VslMemFree(buffer);
  return st;
}

CoreStatus qtFormatWriteBadBlockFile(FormatContext* ctx) {
  if (ctx->badCount == 0) {
    qtFormatAddMapEntry(ctx, 0);
    return ERR_NONE;
  }
  InodeRecord* rec = &ctx->badInode;
  rec->buffer = static_cast<uint8_t*>(VslMemAllocZero(ctx->blockSize));
  if (rec->buffer == nullptr) {
    return ERR_NO_MEMORY;
  }
  uint32_t block = 0;
  CoreStatus st = qtFormatAllocate(ctx, 1, &block);
  if (st != ERR_NONE) {
    st = ERR_DISK_FULL;
  } else {
    // The map holds exactly the inode map and the root before it.
    st = qtFormatAddMapEntry(ctx, block) == kBadFileNumber ? ERR_NONE : ERR_UNUSABLE;
    if (st == ERR_NONE) {
      qtInodeInit(ctx->blockSize, rec, kBadFileFlags, kBadFileNumber);
      st = qtFormatBuildBadBlockTree(ctx, ctx->bad, rec);
    }
    if (st == ERR_NONE) {
      qtInodeStore(rec, 1);
      st = ctx->ops->write(ctx->dev, rec->buffer, block, 1);
    }
  }
  VslMemFree(rec->buffer);
  rec->buffer = nullptr;
  return st;
}

CoreStatus qtFormatBuildBadBlockTree(FormatContext* ctx, const ExtentList* bad, InodeRecord* badInode) {
  const uint32_t count = ExtListTotal(bad);
  const uint64_t size = uint64_t{count} * ctx->blockSize;
  if (size > ctx->geometry.limit2) {
    return ERR_TOO_MANY_BAD_BLOCKS;
  }
  badInode->size = static_cast<uint32_t>(size);
  const uint32_t e = ctx->geometry.inodeEntries;
  if (count > e) {
    return qtBadBuildIndirect(ctx, bad, badInode, count, e);
  }
  auto* scratch = static_cast<uint32_t*>(VslMemAlloc(4 * e));
  if (scratch == nullptr) {
    return ERR_NO_MEMORY;
  }
  qtBadFillEntries(bad, scratch, badInode->data, e, 0, count);
  qtInodeSetBits(&badInode->flags, 1, kInodeDepthMask);
  VslMemFree(scratch);
  return ERR_NONE;
}

// The main job's second half: mounts the volume on a drive (its argument,
// E: by default) with the core, over the console programs' ports, and
// prints what it mounted: the geometry and counts of the committed state,
// the metaroot that was chosen, the format time, the root directory's inode
// and the bad-block file. Writes nothing; exits with the core's status.
#include <cstdint>
#include <ctime>
#include <vector>

#include "common/vslprint.h"
#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"

namespace {

// The inode's header, read straight from its block.
CoreStatus DemoReadInode(VolumeObject* vol, uint32_t number, uint32_t* block, InodeRecord* rec,
                         std::vector<uint8_t>* data) {
  InodeBlockRecord where{number, 0};
  CoreStatus st = qtVolumeRequest(vol, VOLREQ_INODE_BLOCK, &where);
  if (st != ERR_NONE) {
    return st;
  }
  data->assign(vol->blockSize, 0);
  BlockTransferRecord transfer{where.block, 1, data->data()};
  st = qtVolumeRequest(vol, VOLREQ_READ_BLOCKS, &transfer);
  if (st == ERR_NONE) {
    *block = where.block;
    rec->buffer = data->data();
    qtInodeLoad(rec);
  }
  return st;
}

void DemoPrintVolume(VolumeObject* vol, const char* drive) {
  const uint8_t* meta = vol->metaroot;
  TransactionCountRecord count{};
  qtVolumeRequest(vol, VOLREQ_TRANSACTION_COUNT, &count);
  const auto seconds = static_cast<time_t>(vol->formatTime / 1000000);
  char when[32] = "?";
  if (const tm* t = gmtime(&seconds)) {
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", t);
  }
  VslPrintf("Mounted %s with the core:\n", drive);
  VslPrintf("  block size:     %lU bytes\n", vol->blockSize);
  VslPrintf("  blocks:         %lU (%lU free, %lU in use, %lU bad)\n", vol->totalBlocks,
            qtLoad32(meta, kMetaFreeCount), qtLoad32(meta, kMetaUsedCount), qtLoad32(meta, kMetaBadCount));
  VslPrintf("  map blocks:     %lU per copy\n", vol->mapBlocks);
  VslPrintf("  metaroot:       slot %lU, transaction %lU\n", static_cast<uint32_t>(vol->workingSlot),
            count.sequence);
  VslPrintf("  formatted:      %s\n", when);

  InodeRecord root{};
  std::vector<uint8_t> data;
  uint32_t block = 0;
  if (DemoReadInode(vol, 2, &block, &root, &data) == ERR_NONE) {
    VslPrintf("  root directory: inode %lU in block %lU, flags 0x%1lX, %lU bytes\n", root.number, block,
              static_cast<uint32_t>(root.flags), root.size);
  }
  InodeRecord bad{};
  if (DemoReadInode(vol, 3, &block, &bad, &data) == ERR_NONE) {
    VslPrintf("  bad-block file: inode %lU in block %lU, %lU blocks at depth %lU\n", bad.number, block,
              bad.size / vol->blockSize, static_cast<uint32_t>(bad.flags & kInodeDepthMask));
  } else {
    VslPrintf("  bad-block file: none\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* drive = argc > 1 ? argv[1] : "E:";
  char16_t name[41] = {};  // the port opens only a drive name
  for (uint32_t i = 0; i < 40 && drive[i] != '\0'; ++i) {
    name[i] = static_cast<unsigned char>(drive[i]);
  }
  VolumeObject* vol = nullptr;
  CoreStatus st = qtOpenVolume(&vol, name, 260, 260, u":");
  if (st != ERR_NONE) {
    VslPrintf("Cannot open %s (%lU)\n", drive, static_cast<uint32_t>(st));
    return static_cast<int>(st);
  }
  st = qtMount(vol);
  if (st == ERR_NONE) {
    DemoPrintVolume(vol, drive);
    qtUnmount(vol);
  } else {
    VslPrintf("Cannot mount %s (%lU)\n", drive, static_cast<uint32_t>(st));
  }
  qtCloseVolume(vol);
  return static_cast<int>(st);
}

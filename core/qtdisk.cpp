// The volume-level on-disk codecs and the geometry (see qtdisk.h).
#include "core/qtdisk.h"

#include "core/qtvolume.h"

uint32_t qtChecksum(const void* words, uint32_t seed, uint32_t bytes) {
  uint32_t sum = seed;
  for (uint32_t off = 0; off + 4 <= bytes; off += 4) {
    sum += qtLoad32(words, off);
  }
  return sum;
}

// The caller must set block0 first. Nothing is checked here, so a wrong signature or checksum is
// decoded as it stands.
void qtMasterLoad(MasterRecord* master) {
  const uint8_t* b = master->block0;
  master->signature = qtLoad32(b, kMasterSignature);
  master->build = qtLoad16(b, kMasterBuild);
  master->version = qtLoad16(b, kMasterVersion);
  master->blockSize = qtLoad32(b, kMasterBlockSize);
  master->totalBlocks = qtLoad32(b, kMasterTotalBlocks);
  master->slot0 = qtLoad32(b, kMasterSlot0);
  master->slot1 = qtLoad32(b, kMasterSlot1);
  master->formatTime = qtLoad64(b, kMasterFormatTime);
  master->mapBlocks = qtLoad32(b, kMasterMapBlocks);
  master->reserved0 = qtLoad32(b, kMasterReserved0);
  master->reserved1 = qtLoad32(b, kMasterReserved1);
  master->checksum = qtLoad32(b, kMasterChecksum);
}

// A sealed block is valid when the sum of its words with the seed, the stored
// checksum included, is twice the stored checksum.
static bool qtDiskSealValid(const uint8_t* words, uint32_t seed, uint32_t bytes,
                            uint32_t checksumOffset) {
  const uint32_t stored = qtLoad32(words, checksumOffset);
  // Sealing summed the words with the checksum field zero, so the full sum counts the stored value
  // once on top. Subtracting it, rather than doubling, keeps the test right across a wrap: stored
  // 0x90000000 gives a sum of 0x20000000, and the difference is 0x90000000 again.
  return qtChecksum(words, seed, bytes) - stored == stored;
}

CoreStatus qtMasterVerify(const MasterRecord* master) {
  const uint8_t* b = master->block0;
  if (qtLoad32(b, kMasterSignature) != kSigMast ||
      !qtDiskSealValid(b + kMasterSignature, kSigMast, kMasterBytes,
                       kMasterChecksum - kMasterSignature)) {
    return ERR_BAD_MASTER;
  }
  // Tested after the seal, so this status means an intact record of another layout, not damage.
  if (qtLoad16(b, kMasterVersion) != kLayoutVersion) {
    return ERR_LAYOUT_VERSION;
  }
  return ERR_NONE;
}

uint32_t qtMasterStore(MasterRecord* master) {
  uint8_t* b = master->block0;
  master->checksum = 0;
  qtStore32(b, kMasterSignature, master->signature);
  qtStore16(b, kMasterBuild, master->build);
  qtStore16(b, kMasterVersion, master->version);
  qtStore32(b, kMasterBlockSize, master->blockSize);
  qtStore32(b, kMasterTotalBlocks, master->totalBlocks);
  qtStore32(b, kMasterSlot0, master->slot0);
  qtStore32(b, kMasterSlot1, master->slot1);
  qtStore64(b, kMasterFormatTime, master->formatTime);
  qtStore32(b, kMasterMapBlocks, master->mapBlocks);
  qtStore32(b, kMasterReserved0, master->reserved0);
  qtStore32(b, kMasterReserved1, master->reserved1);
  // The field must be zero while the sum is taken, or a previous checksum left in the buffer would
  // be counted in.
  qtStore32(b, kMasterChecksum, 0);
  const uint32_t sum = qtChecksum(b + kMasterSignature, kSigMast, kMasterBytes);
  qtStore32(b, kMasterChecksum, sum);
  master->checksum = sum;
  return sum;
}

uint32_t qtMasterReseal(uint8_t* block0) {
  MasterRecord master{};
  master.block0 = block0;
  qtMasterLoad(&master);
  return qtMasterStore(&master);
}

uint32_t qtMetarootStore(uint8_t* image, uint8_t* block, uint32_t blockSize) {
  // Set before the copy, so the image and the block both carry the flag and the checksum covers
  // it.
  qtStore32(image, kMetaFlags, qtLoad32(image, kMetaFlags) | kMetaFlagAlways);
  std::memcpy(block, image, blockSize);
  // The copy brought along the image's previous checksum, which must not enter the sum.
  qtStore32(block, kMetaChecksum, 0);
  const uint32_t sum = qtChecksum(block, kSigMeta, blockSize);
  qtStore32(block, kMetaChecksum, sum);
  qtStore32(image, kMetaChecksum, sum);
  return sum;
}

void qtMetarootLoad(uint8_t* image, const uint8_t* block, uint32_t blockSize) {
  std::memcpy(image, block, blockSize);
}

CoreStatus qtMetarootVerify(uint32_t blockSize, const uint8_t* block, uint32_t* sequence) {
  if (qtLoad32(block, kMetaSignature) != kSigMeta) {
    return ERR_NO_METAROOT;
  }
  if (sequence != nullptr) {
    *sequence = qtLoad32(block, kMetaSequence);
  }
  if (!qtDiskSealValid(block, kSigMeta, blockSize, kMetaChecksum)) {
    return ERR_NO_METAROOT;
  }
  return ERR_NONE;
}

uint32_t qtMapBlocksFor(uint32_t blockCount, uint32_t mapEntries) {
  // Widened because the rounding term can carry a large count past 2^32. With 2016 entries, 2017
  // blocks need 2 map blocks.
  const uint64_t n = blockCount;
  return static_cast<uint32_t>((n + mapEntries - 1) / mapEntries);
}

static bool qtDiskBlockSizeValid(uint32_t b) {
  return b >= kMinBlockSize && b <= kMaxBlockSize && (b & (b - 1)) == 0;
}

// The smaller of e^k x B and the largest file size, compared exactly.
static uint32_t qtDiskSizeLimit(uint64_t e, uint32_t depth, uint64_t blockSize) {
  uint64_t v = blockSize;
  for (uint32_t k = 0; k < depth; ++k) {
    // Cannot overflow: v is below 2^32 here and e is at most 16368. With 4096-byte blocks e is
    // 1008, so depth 2 gives 4161798144 and depth 3 is capped.
    v *= e;
    if (v >= kMaxFileSize) {
      return kMaxFileSize;
    }
  }
  return static_cast<uint32_t>(v);
}

CoreStatus qtGeometryCompute(VolumeObject* vol, QtBlockGeometry geometry) {
  const uint32_t b = geometry.blockSize;
  const uint32_t n = geometry.blockCount;
  if (!qtDiskBlockSizeValid(b)) {
    return ERR_GEOMETRY;
  }
  const uint32_t e = (b - 64) / 4;
  const uint32_t p = (b / 4 - 2) * 16;
  // The metaroot has B - 64 selector bytes with four selectors each, so more map blocks could not
  // be addressed. At B = 512, P is 2016 and the bound 1792.
  if (qtMapBlocksFor(n, p) > 4 * b - 256) {
    return ERR_GEOMETRY;
  }
  vol->blockSize = b;
  vol->totalBlocks = n;
  vol->inodeEntries = static_cast<uint16_t>(e);
  vol->indirectEntries = static_cast<uint16_t>(e);
  vol->inlineCapacity = b - 64;
  vol->limit1 = qtDiskSizeLimit(e, 1, b);
  vol->limit2 = qtDiskSizeLimit(e, 2, b);
  vol->limit3 = qtDiskSizeLimit(e, 3, b);
  vol->mapEntries = p;
  uint32_t sum = 0;
  // Adds n/e, n/e^2 and so on, each rounded down, until a quotient drops below e. For B = 512 and
  // n = 1000000, e is 112: 8928 + 79 = 9007, and the reserve is 9007 / 128 + 21 = 91.
  for (uint32_t q = n; q >= e;) {
    q /= e;
    sum += q;
  }
  vol->reserve = sum / (b / 4) + 21;
  return ERR_NONE;
}

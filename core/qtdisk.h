// The volume-level on-disk format: little-endian field access at named
// offsets, the metadata checksum, the master record in block 0, the metaroot
// codec, the geometry derived from the block size and block count, and the
// bit positions of the map-copy selectors and of the allocation-map entries.
// Everything here is stateless; the functions work on the buffers and records
// they are given and take no lock.
//
// Building a fresh volume from these pieces (what the formatter does, on a
// zeroed VolumeObject that is never opened): qtGeometryCompute fills the
// geometry of the object for {B, N}; the map-block count is
// qtMapBlocksFor(N, P). Every block is built in a zeroed buffer of B bytes.
// Block 0 gets its master record from qtMasterStore (which seals it). Each
// allocation-map block starts with "IMAP" at kMapSignature and takes the
// state of each block in use through qtAllocMapSet (qtalloc.h) on the
// object's metaroot image, whose free count was first set to N so that the
// counts follow the marks. The two metaroots are the same image encoded twice
// with qtMetarootStore, with sequence 0 for slot 0 and 0xFFFFFFFF for slot 1.
// The inode-map inode and the root directory come from qtinodcm.h.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/qtstatus.h"

struct VolumeObject;

// Little-endian loads and stores of a field at byte offset off of a buffer.
// The buffer may lie at any address.
inline uint16_t qtLoad16(const void* base, uint32_t off) {
  const uint8_t* p = static_cast<const uint8_t*>(base) + off;
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t qtLoad32(const void* base, uint32_t off) {
  const uint8_t* p = static_cast<const uint8_t*>(base) + off;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t qtLoad64(const void* base, uint32_t off) {
  return static_cast<uint64_t>(qtLoad32(base, off)) |
         (static_cast<uint64_t>(qtLoad32(base, off + 4)) << 32);
}
inline void qtStore16(void* base, uint32_t off, uint16_t value) {
  uint8_t* p = static_cast<uint8_t*>(base) + off;
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}
inline void qtStore32(void* base, uint32_t off, uint32_t value) {
  uint8_t* p = static_cast<uint8_t*>(base) + off;
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}
inline void qtStore64(void* base, uint32_t off, uint64_t value) {
  qtStore32(base, off, static_cast<uint32_t>(value));
  qtStore32(base, off + 4, static_cast<uint32_t>(value >> 32));
}

// Signatures: the little-endian word whose bytes spell the letters.
constexpr uint32_t kSigMast = 0x5453414D;  // "MAST"
constexpr uint32_t kSigMeta = 0x4154454D;  // "META"
constexpr uint32_t kSigImap = 0x50414D49;  // "IMAP"
constexpr uint32_t kSigInod = 0x444F4E49;  // "INOD"
constexpr uint32_t kSigIndi = 0x49444E49;  // "INDI"
constexpr uint32_t kSigDbli = 0x494C4244;  // "DBLI"
constexpr uint32_t kSigIndx = 0x58444E49;  // "INDX"

constexpr uint16_t kLayoutVersion = 267;
constexpr uint32_t kMinBlockSize = 512;
constexpr uint32_t kMaxBlockSize = 65536;
constexpr uint32_t kMinVolumeBlocks = 100;
// Largest file size at depth 2 and 3, whatever the block size.
constexpr uint32_t kMaxFileSize = 0xFFFE0000;

// Master record: bytes 64..111 of block 0.
constexpr uint32_t kMasterSignature = 64;
constexpr uint32_t kMasterBuild = 68;       // u16
constexpr uint32_t kMasterVersion = 70;     // u16
constexpr uint32_t kMasterBlockSize = 72;
constexpr uint32_t kMasterTotalBlocks = 76;
constexpr uint32_t kMasterSlot0 = 80;
constexpr uint32_t kMasterSlot1 = 84;
constexpr uint32_t kMasterFormatTime = 88;  // u64
constexpr uint32_t kMasterMapBlocks = 96;
constexpr uint32_t kMasterReserved0 = 100;
constexpr uint32_t kMasterReserved1 = 104;
constexpr uint32_t kMasterChecksum = 108;
constexpr uint32_t kMasterEnd = 112;
constexpr uint32_t kMasterBytes = kMasterEnd - kMasterSignature;

// Metaroot: one whole block.
constexpr uint32_t kMetaSignature = 0;
constexpr uint32_t kMetaSequence = 4;
constexpr uint32_t kMetaImapBlock = 8;     // block of inode 1
constexpr uint32_t kMetaDataCursor = 12;
constexpr uint32_t kMetaMapStart0 = 16;
constexpr uint32_t kMetaMapStart1 = 20;
constexpr uint32_t kMetaFreeCount = 24;    // state-0 blocks
constexpr uint32_t kMetaUsedCount = 28;    // state-2 blocks, bad blocks excluded
constexpr uint32_t kMetaBadCount = 32;
constexpr uint32_t kMetaFlags = 36;
constexpr uint32_t kMetaReserved = 40;     // 4 words, carried
constexpr uint32_t kMetaMetaCursor = 56;
constexpr uint32_t kMetaChecksum = 60;
constexpr uint32_t kMetaSelectors = 64;
constexpr uint32_t kMetaFlagAlways = 0x10;
// The working metaroot image: the largest block plus one word.
constexpr uint32_t kMetarootImageSize = kMaxBlockSize + 4;

// Allocation-map block.
constexpr uint32_t kMapSignature = 0;
constexpr uint32_t kMapReserved = 4;
constexpr uint32_t kMapStates = 8;

// Block states in the allocation map.
enum BlockState : uint32_t {
  kBlockFree = 0,          // free in the committed and the working state
  kBlockFreedWorking = 1,  // committed, freed in the working state
  kBlockCommitted = 2,     // committed and in use
  kBlockWorking = 3,       // allocated in the working state only
};

// The in-memory master record: the twelve fields of bytes 64..111 in order,
// then the block-0 buffer they were decoded from (or are encoded into).
struct MasterRecord {
  uint32_t signature;
  uint16_t build;
  uint16_t version;
  uint32_t blockSize;
  uint32_t totalBlocks;
  uint32_t slot0;
  uint32_t slot1;
  uint64_t formatTime;
  uint32_t mapBlocks;
  uint32_t reserved0;
  uint32_t reserved1;
  uint32_t checksum;
  uint8_t* block0;
};

// {B, N}: block size and block count of a volume.
struct QtBlockGeometry {
  uint32_t blockSize;
  uint32_t blockCount;
};

// The seed plus the sum modulo 2^32 of the bytes/4 little-endian words at
// words. bytes is a multiple of 4 (any remainder is ignored).
uint32_t qtChecksum(const void* words, uint32_t seed, uint32_t bytes);

// Decodes the twelve fields from bytes 64..111 of master->block0.
void qtMasterLoad(MasterRecord* master);

// Checks the master record in master->block0: 30 when the signature is not
// "MAST" or the checksum of bytes 64..111 is wrong, 31 when the layout version
// is not 267, else 0. The other fields are the mount's to check.
CoreStatus qtMasterVerify(const MasterRecord* master);

// Encodes the record into bytes 64..111 of master->block0 and seals it: the
// checksum (seed "MAST") goes to byte 108 and into the record, and is
// returned. Bytes outside 64..111 are not touched.
uint32_t qtMasterStore(MasterRecord* master);

// Makes the master record in bytes 64..111 of the block-0 buffer valid again
// with whatever its twelve fields hold: decodes them and encodes them once
// more, so unchanged fields go back byte for byte under a fresh checksum.
// Returns the checksum. Bytes outside 64..111 are not touched.
uint32_t qtMasterReseal(uint8_t* block0);

// Sets flag 0x10 in the image, encodes it into the B-byte block buffer (the
// sixteen header words and B - 64 selector bytes) and seals it: the checksum
// (seed "META" over the whole block) goes into the buffer and the image and
// is returned. B is a valid block size.
uint32_t qtMetarootStore(uint8_t* image, uint8_t* block, uint32_t blockSize);

// Copies a B-byte metaroot block into the image.
void qtMetarootLoad(uint8_t* image, const uint8_t* block, uint32_t blockSize);

// Checks a metaroot block: 61 when the signature is not "META" or the
// checksum is wrong, else 0. The sequence number goes to *sequence whenever
// the signature is right, also when the checksum then fails.
CoreStatus qtMetarootVerify(uint32_t blockSize, const uint8_t* block, uint32_t* sequence);

// Map blocks per copy for N blocks with P entries per map block: ceil(N / P),
// exact for every N below 2^32.
uint32_t qtMapBlocksFor(uint32_t blockCount, uint32_t mapEntries);

// Checks {B, N} and fills the geometry fields of the volume object: B, N,
// the inline capacity, the three size limits, the entries of inode and
// indirect blocks, the map entries per block P and the block reserve R.
// 34 when B is not a power of two from 512 to 65536 or ceil(N / P) exceeds
// 4B - 256; then nothing is changed. Works on a zeroed, never-opened object.
CoreStatus qtGeometryCompute(VolumeObject* vol, QtBlockGeometry geometry);

// The 2-bit selector of map block i in a metaroot image (or block): byte
// 64 + i/4, bits 2(i mod 4) and 2(i mod 4) + 1. The caller bounds i.
inline uint32_t qtSelectorGet(const uint8_t* image, uint32_t i) {
  return (image[kMetaSelectors + i / 4] >> ((i % 4) * 2)) & 3u;
}
inline void qtSelectorPut(uint8_t* image, uint32_t i, uint32_t value) {
  uint8_t* p = &image[kMetaSelectors + i / 4];
  const uint32_t shift = (i % 4) * 2;
  *p = static_cast<uint8_t>((*p & ~(3u << shift)) | ((value & 3u) << shift));
}

// The 2-bit state of entry k of an allocation-map block: byte 8 + k/4, bits
// 2(k mod 4) (low) and 2(k mod 4) + 1. The caller bounds k below P.
inline uint32_t qtMapEntryGet(const uint8_t* mapBlock, uint32_t k) {
  return (mapBlock[kMapStates + k / 4] >> ((k % 4) * 2)) & 3u;
}
inline void qtMapEntryPut(uint8_t* mapBlock, uint32_t k, uint32_t state) {
  uint8_t* p = &mapBlock[kMapStates + k / 4];
  const uint32_t shift = (k % 4) * 2;
  *p = static_cast<uint8_t>((*p & ~(3u << shift)) | ((state & 3u) << shift));
}

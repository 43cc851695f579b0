// Inode and indirect-block headers: the 64-byte header of an inode block and
// of an indirect block, the in-memory records through which every program
// decodes and encodes them, and the size-to-depth rule. Stateless: each
// operation works on the record and buffer it is given (the core holds the
// buffer in the cache under the volume lock).
//
// Building the inodes of a fresh volume: point an InodeRecord's buffer at a
// zeroed block of B bytes, qtInodeInit(B, &rec, flags, number) (0x40 and 1
// for the inode map, 0x1040 and 2 for the root directory), fill the data from
// rec.data on (the inode map's entries "INDX", its own block, the root's
// block, the bad-block inode's block or 0), set rec.size, and seal the header
// with qtInodeStore(&rec, 1); qtInodeSetBits(&rec.flags, depth, 3) sets a
// depth first where one is needed. An indirect block comes from
// qtIndirectInit(e, &rec, kSigIndi or kSigDbli, number), whose returned
// entries pointer the caller fills; qtIndirectStore re-encodes the header.
#pragma once

#include <cstdint>

// Header offsets of an inode block.
constexpr uint32_t kInodeSignature = 0;
constexpr uint32_t kInodeNumber = 4;
constexpr uint32_t kInodeSize = 8;
constexpr uint32_t kInodeReserved12 = 12;  // written 0, never read
constexpr uint32_t kInodeCreationTime = 16;
constexpr uint32_t kInodeWriteTime = 24;
constexpr uint32_t kInodeAccessTime = 32;
constexpr uint32_t kInodeFlags = 40;       // u16
constexpr uint32_t kInodeLinkCount = 42;   // u16
constexpr uint32_t kInodeReserved = 44;    // 5 words, carried unchanged
constexpr uint32_t kInodeHeaderBytes = 64;

// Header offsets of an indirect block.
constexpr uint32_t kIndirectSignature = 0;
constexpr uint32_t kIndirectNumber = 4;
constexpr uint32_t kIndirectReserved = 8;  // 14 words of 0

// Inode flags.
constexpr uint16_t kInodeDepthMask = 0x0003;
constexpr uint16_t kInodeMetadata = 0x0040;
constexpr uint16_t kInodeArchive = 0x0100;
constexpr uint16_t kInodeSystem = 0x0200;
constexpr uint16_t kInodeHidden = 0x0400;
constexpr uint16_t kInodeReadOnly = 0x0800;
constexpr uint16_t kInodeDirectory = 0x1000;
constexpr uint16_t kInodeLabel = 0x2000;
constexpr uint16_t kInodeAttributeMask = 0x3F00;

constexpr uint32_t kUnusedEntry = 0xFFFFFFFF;

// The decoded header of an inode block, the data (byte 64) and the block
// buffer it belongs to. The record never owns the buffer.
struct InodeRecord {
  uint32_t signature;
  uint32_t number;
  uint32_t size;
  uint32_t reserved12;
  uint64_t creationTime;
  uint64_t writeTime;
  uint64_t accessTime;
  uint16_t flags;
  uint16_t linkCount;
  uint32_t reserved[5];
  uint8_t* data;
  uint8_t* buffer;
};

// The decoded header of an indirect block, its entries (byte 64) and its
// buffer.
struct IndirectRecord {
  uint32_t signature;
  uint32_t number;
  uint32_t reserved[14];
  uint8_t* entries;
  uint8_t* buffer;
};

// Decodes the header in rec->buffer into rec, every word except the one at
// offset 12 (rec keeps its own), and points rec->data at byte 64. Does not
// check the signature (see qtInodeIsValid).
void qtInodeLoad(InodeRecord* rec);

// With touch nonzero, first reads the clock into the last-write time, copies
// it into the last-access time and sets the archive bit unless the inode is a
// directory. Then encodes the header into bytes 0..63 of rec->buffer with the
// word at offset 12 as 0. Bytes 64 and up are not touched.
void qtInodeStore(InodeRecord* rec, uint32_t touch);

// 1 when block is not null and begins with "INOD", else 0.
uint32_t qtInodeIsValid(const void* block);

// *word := (*word & ~mask) | (value & mask). A null word is an internal
// error (assertion, never returns).
void qtInodeSetBits(uint16_t* word, uint16_t value, uint16_t mask);

// Starts a new inode in rec->buffer: zeroes its first byteCount bytes and
// every field of rec but the buffer, then sets flags, "INOD", link count 1,
// the number and all three times from one clock reading, and encodes the
// header without touch. The buffer holds at least max(byteCount, 64) bytes.
void qtInodeInit(uint32_t byteCount, InodeRecord* rec, uint16_t flags, uint32_t number);

// Encodes the sixteen header words of rec into bytes 0..63 of rec->buffer and
// returns the address of the entries (byte 64).
uint8_t* qtIndirectStore(IndirectRecord* rec);

// Starts a new indirect block in rec->buffer: zeroes bytes 0..63 and rec but
// its buffer, sets the signature and own number, sets entryCount entries from
// entry 0 to 0xFFFFFFFF and encodes the header. Returns the entries pointer.
// The buffer holds at least 64 + 4 x entryCount bytes.
uint8_t* qtIndirectInit(uint32_t entryCount, IndirectRecord* rec, uint32_t signature,
                        uint32_t number);

// The depth an inode of the given size must have: 0 up to the inline
// capacity, 1 up to limit1, 2 up to limit2, else 3.
uint32_t qtInodeDepthFor(uint32_t size, uint32_t inlineCapacity, uint32_t limit1,
                         uint32_t limit2);

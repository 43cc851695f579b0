// Directories for core tests: reads a directory's data through the inode
// tree alone (never the directory code), checks that it is a well-formed
// directory, and builds entry bytes with an encoder of its own, so that
// tests can install crafted directory data and compare byte images.
//
// TestCheckDir holds a directory to everything the format promises:
// - the size is whole 16-byte slots and the runs tile [0, size): each
//   header has the mark 0x80 and a run of at least one slot, whole slots,
//   inside the directory;
// - a run in use is exactly its entry's size, its name length is even, its
//   name slots count down n..1, its stored hash is the hash of its stored
//   name, and its inode number is neither 0 nor 0xFFFFFFFF;
// - no two entries in use have names equal under qtNameCompare;
// - the last run is not free (a free tail is only left by a failed cut,
//   which a caller allows explicitly).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/qtstatus.h"
#include "tests/support/testvolume.h"

struct DirEntryInfo;
struct VolumeObject;

// One run of a directory as its bytes show it.
struct TestDirRun {
  uint32_t position = 0;
  uint32_t length = 0;
  uint8_t flags = 0;  // in use: bit 0; kind: the rest
  uint16_t hash = 0;
  uint32_t inode = 0;
  std::u16string name;  // the stored name (runs in use)
  bool inUse() const { return (flags & 1) != 0; }
};

// The directory's data, read through its inode handle under the exclusive
// lock (the caller must not hold it).
CoreStatus TestDirBytes(VolumeObject* vol, uint32_t dirInode, std::vector<uint8_t>* bytes);

// Checks the directory (above); with runs, its runs in order.
::testing::AssertionResult TestCheckDir(VolumeObject* vol, uint32_t dirInode,
                                        std::vector<TestDirRun>* runs = nullptr, bool allowFreeTail = false);
// The same on directory data already read.
::testing::AssertionResult TestCheckDirBytes(const std::vector<uint8_t>& bytes,
                                             std::vector<TestDirRun>* runs = nullptr,
                                             bool allowFreeTail = false);

// The bytes of an entry in use: header (the hash of name unless given) and
// name slots, the bytes the format leaves unwritten set to fill.
std::vector<uint8_t> TestDirEntryBytes(const std::u16string& name, uint32_t inode, uint8_t kind,
                                       uint8_t fill = 0);
// A header slot with every field given (for crafted runs), byte 15 fill.
std::vector<uint8_t> TestDirHeaderBytes(uint16_t hash, uint32_t runLength, uint16_t nameLength, uint8_t flags,
                                        uint32_t inode, uint8_t fill = 0);
// A name slot: countdown and up to seven units, the rest fill.
std::vector<uint8_t> TestDirNameSlotBytes(uint8_t countdown, const std::u16string& units, uint8_t fill = 0);
// A free run of length bytes: its header, the rest fill.
std::vector<uint8_t> TestDirFreeBytes(uint32_t length, uint8_t fill = 0);

// Units as text for messages: ASCII as it is, any other unit as <XXXX>.
std::string TestUnitsText(const std::u16string& units);

// Replaces the directory's data with bytes (truncated to 0, then written),
// under the exclusive lock.
CoreStatus TestDirInstall(VolumeObject* vol, uint32_t dirInode, const std::vector<uint8_t>& bytes);

// The directory operations driven as the entry points drive them, each
// under the volume lock (exclusive; the listing shared).
// qtDirLookup of name with its own length and hash.
CoreStatus TestDirLookup(VolumeObject* vol, uint32_t dirInode, const std::u16string& name, uint32_t mode,
                         uint32_t kind, uint32_t kindCheck, uint32_t inode, DirEntryInfo* out);
// qtDirRemoveEntry of the entry at position, previous as a lookup gave it.
CoreStatus TestDirRemove(VolumeObject* vol, uint32_t dirInode, uint32_t position, uint32_t previous);
CoreStatus TestDirIsEmpty(VolumeObject* vol, uint32_t dirInode);

// One entry as an enumeration gives it, with the cursor after it.
struct TestDirListed {
  std::u16string name;
  uint32_t inode = 0;
  uint32_t isDirectory = 0;
  uint32_t isLabel = 0;
  uint32_t cursor = 0;
};
// Enumerates the directory from the start with qtDirEnumNext until a step
// fails; returns that step's status (18 at the end).
CoreStatus TestDirList(VolumeObject* vol, uint32_t dirInode, std::vector<TestDirListed>* out);

// The fixture of directory tests: a fresh mounted volume of 4000 blocks of
// 512 bytes.
class DirVolumeTest : public VolumeTest {
 protected:
  void SetUp() override;
  // A new empty inode with flags (test assertion on failure).
  uint32_t NewInode(uint16_t flags);
  VolumeObject* vol_ = nullptr;
};

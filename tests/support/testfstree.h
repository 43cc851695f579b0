// Files and directories for tests: a model of the tree a volume must show
// (names, kinds, sizes, bytes, attribute bits, the label), kept in step with
// the entry points a test calls, and a reader that takes a mounted volume's
// whole tree through the entry points alone and compares it with a model.
//
// The model follows what the core shows: a directory reports 0x1000 with
// its caller's bits; a file reports its caller's bits, and the archive bit
// from the first change of its data or size on (the header store that
// records a change marks files for backup). Names are kept as the test
// gave them, which must already be in stored form (no trailing dots or
// blanks, no leading blanks). The reader checks, besides what it reads:
// every entry's path resolves back to its inode (qtGetInfoByPath), the
// label listed in the root is the one qtGetLabel gives, and every listing
// ends with 18 within the entries its directory's size can hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/qtstatus.h"

struct VolumeObject;

struct TestFsNode {
  bool directory = false;
  uint32_t attributes = 0;  // as information code 2 reports them
  std::vector<uint8_t> data;  // a file's bytes; its size is their count
  // False from a preallocation until a write covers the whole file: the
  // bytes are undefined, only the size is compared.
  bool known = true;
  std::map<std::u16string, TestFsNode> children;  // a directory's entries by name
};

// The tree a volume must show. Each change mirrors an entry point that
// succeeded; a path the model cannot follow is a test failure (the step is
// then left out). Paths are relative to the root, separated by "\".
class TestFsTree {
 public:
  TestFsTree() { root_.directory = true; root_.attributes = kDirectoryBit; }

  void MakeDir(const std::u16string& path, uint32_t flags = 0);
  void CreateFile(const std::u16string& path, uint32_t flags = 0);
  // Writes bytes at offset; a gap before offset reads as zeros.
  void Write(const std::u16string& path, uint64_t offset, std::span<const uint8_t> bytes);
  // Growth reads as zeros; an equal size changes nothing.
  void SetSize(const std::u16string& path, uint64_t size);
  // The file has size bytes, undefined until written.
  void Preallocate(const std::u16string& path, uint64_t size);
  void Rename(const std::u16string& from, const std::u16string& to);
  void Delete(const std::u16string& path);
  void RemoveDir(const std::u16string& path);
  void SetAttributes(const std::u16string& path, uint32_t bits);
  // An empty label removes it.
  void SetLabel(const std::u16string& label);

  // The node path names, or null.
  const TestFsNode* Find(const std::u16string& path) const;
  TestFsNode& root() { return root_; }
  const TestFsNode& root() const { return root_; }
  const std::optional<std::u16string>& label() const { return label_; }

  static constexpr uint32_t kDirectoryBit = 0x1000;
  static constexpr uint32_t kArchiveBit = 0x0100;
  static constexpr uint32_t kCallerBits = 0x0F00;

 private:
  // The directory holding path's last component, and that component; null
  // (with a test failure) when the model has no such directory.
  TestFsNode* Parent(const std::u16string& path, std::u16string* leaf);
  TestFsNode* FindNode(const std::u16string& path);
  TestFsNode* FindFile(const std::u16string& path);

  TestFsNode root_;
  std::optional<std::u16string> label_;
};

// How much of the bytes a comparison reads: files up to wholeUpTo bytes are
// read whole; of a longer one, its first and last window and every window
// whose index i has (i + rotation) % stride == 0 (windows of windowBytes).
// The default reads everything. A caller that compares many images moves
// the rotation on, so that every window is read at some of them.
struct TestFsReadPlan {
  uint64_t wholeUpTo = UINT64_MAX;
  uint32_t windowBytes = 4096;
  uint32_t stride = 16;
  uint32_t rotation = 0;
};

// count bytes for a file's bytes [offset, offset + count) under seed: each
// 4-byte word differs with seed and with its position in the file, so a
// block read from the wrong place or an old write never compares equal.
std::vector<uint8_t> TestFsBytes(uint32_t seed, uint64_t offset, uint32_t count);

// The volume shows exactly expected: the same names in every directory, and
// for each the kind, size, attribute bits and bytes (as plan reads them), and
// the same label. Fails with the first difference, naming the path.
::testing::AssertionResult TestFsMatches(VolumeObject* vol, const TestFsTree& expected,
                                         const TestFsReadPlan& plan = {});


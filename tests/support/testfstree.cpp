// Files and directories for tests: the model and the reader.
#include "tests/support/testfstree.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <sstream>

#include "core/qtcore.h"
#include "core/qtdir.h"
#include "core/qtname.h"
#include "tests/support/testdir.h"

namespace {

// The walk enters the root by this number; the entries below it are reached by the number listed
// and checked by path as well.
constexpr uint32_t kRootInode = 2;
// The largest count handed to a single qtRead.
constexpr uint32_t kReadChunk = 1u << 20;
// A path of at most 260 units has at most this many levels.
constexpr uint32_t kMaxLevels = 131;

std::vector<std::u16string> Components(const std::u16string& path) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!part.empty()) {
        parts.push_back(part);
      }
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) {
    parts.push_back(part);
  }
  return parts;
}

std::u16string Join(const std::u16string& dir, const std::u16string& name) {
  return (dir == u"\\" ? dir : dir + u"\\") + name;
}

// One entry of a listing.
struct Listed {
  std::u16string name;
  uint32_t inode = 0;
  bool directory = false;
  bool label = false;
};

// Walks a mounted volume's tree, comparing it with a model.
class FsWalker {
 public:
  FsWalker(VolumeObject* vol, const TestFsReadPlan& plan) : vol_(vol), plan_(plan) {}

  // The whole tree: the root, then the label.
  ::testing::AssertionResult Tree(const TestFsTree& expected) {
    // Filled while the root's entries are walked, then checked twice: against qtGetLabel and
    // against the model.
    std::optional<std::u16string> label;
    ::testing::AssertionResult r = Directory(kRootInode, u"\\", 0, expected.root(), &label);
    if (!r) {
      return r;
    }
    if (r = Label(label); !r) {
      return r;
    }
    if (expected.label() != label) {
      return ::testing::AssertionFailure() << "the label is " << Shown(label) << ", expected "
                                           << Shown(expected.label());
    }
    return ::testing::AssertionSuccess();
  }

 private:
  static std::string Shown(const std::optional<std::u16string>& label) {
    return label.has_value() ? "\"" + TestUnitsText(*label) + "\"" : "none";
  }

  ::testing::AssertionResult Fail(const std::u16string& path, const std::string& what) const {
    return ::testing::AssertionFailure() << TestUnitsText(path) << ": " << what;
  }

  static std::string Status(const char* call, CoreStatus st) {
    return std::string(call) + " gave status " + std::to_string(st);
  }

  // Every entry of a directory of size bytes, ending with 18.
  ::testing::AssertionResult List(uint32_t dir, uint64_t size, const std::u16string& path,
                                  std::vector<Listed>* out) {
    DirEnumHandle e;
    qtDirEnumOpen(&e, vol_, dir);
    // An entry takes at least one 16-byte slot, so this bound ends an enumeration that never
    // stops. A directory of 64 bytes may list 5 entries; a sixth is a failure.
    const uint64_t bound = size / 16 + 1;
    CoreStatus st = ERR_NONE;
    while ((st = qtReadDirEntry(&e)) == ERR_NONE) {
      if (out->size() >= bound) {
        return Fail(path, "the listing goes on past " + std::to_string(bound) + " entries");
      }
      out->push_back(Listed{e.name, e.inode, e.isDirectory != 0, e.isLabel != 0});
    }
    // Only the end-of-listing status counts as success; any other status means the listing broke
    // off early.
    if (st != ERR_NO_MORE_ENTRIES) {
      return Fail(path, Status("qtReadDirEntry", st));
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult Info(uint32_t inode, const std::u16string& path, uint64_t* size,
                                  uint64_t* attributes) {
    CoreStatus st = qtGetInfo(vol_, inode, INFO_SIZE, size);
    if (st == ERR_NONE) {
      st = qtGetInfo(vol_, inode, INFO_ATTRIBUTES, attributes);
    }
    return st == ERR_NONE ? ::testing::AssertionSuccess() : Fail(path, Status("qtGetInfo", st));
  }

  ::testing::AssertionResult Directory(uint32_t inode, const std::u16string& path, uint32_t level,
                                       const TestFsNode& expected, std::optional<std::u16string>* label) {
    // Bounds the recursion. The root is level 0, so levels 0 to 130 are walked.
    if (level >= kMaxLevels) {
      return Fail(path, "directories nest deeper than any path can reach");
    }
    uint64_t size = 0;
    uint64_t attributes = 0;
    ::testing::AssertionResult r = Info(inode, path, &size, &attributes);
    if (!r) {
      return r;
    }
    // The listing is finished before any entry is examined, so no enumeration is in progress while
    // the walk descends into subdirectories.
    std::vector<Listed> entries;
    if (r = List(inode, size, path, &entries); !r) {
      return r;
    }
    size_t named = 0;
    for (const Listed& entry : entries) {
      if (entry.label) {
        // Below the root label is null, so any label entry there fails; in the root a second one
        // fails because the first has already been stored.
        if (label == nullptr || label->has_value()) {
          return Fail(path, "a label entry \"" + TestUnitsText(entry.name) + "\" where none can be");
        }
        *label = entry.name;
        continue;
      }
      ++named;
      const auto it = expected.children.find(entry.name);
      if (it == expected.children.end()) {
        return Fail(Join(path, entry.name), "is on the volume but not expected");
      }
      if (r = Entry(entry, Join(path, entry.name), level, it->second); !r) {
        return r;
      }
    }
    // Each named entry was found in the model above, so a different count means a child not listed
    // or a name listed more than once. With children a and b, listing only a reports b; listing a,
    // b, b falls through to the last return.
    if (named != expected.children.size()) {
      for (const auto& child : expected.children) {
        const std::u16string& name = child.first;
        const bool listed = std::any_of(entries.begin(), entries.end(),
                                        [&](const Listed& e) { return !e.label && e.name == name; });
        if (!listed) {
          return Fail(Join(path, name), "is expected but not on the volume");
        }
      }
      return Fail(path, "lists a name twice");
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult Entry(const Listed& entry, const std::u16string& path, uint32_t level,
                                   const TestFsNode& expected) {
    uint32_t found = 0;
    uint32_t foundAttributes = 0;
    // The path lookup and the listing are two routes to the same entry; they must agree on the
    // inode here and on the attributes below.
    const CoreStatus st = qtGetInfoByPath(vol_, path.c_str(), &foundAttributes, &found);
    if (st != ERR_NONE) {
      return Fail(path, Status("qtGetInfoByPath", st));
    }
    if (found != entry.inode) {
      return Fail(path, "resolves to inode " + std::to_string(found) + ", listed as " +
                            std::to_string(entry.inode));
    }
    uint64_t size = 0;
    uint64_t attributes = 0;
    ::testing::AssertionResult r = Info(entry.inode, path, &size, &attributes);
    if (!r) {
      return r;
    }
    if (attributes != foundAttributes) {
      return Fail(path, "two different attribute values by number and by path");
    }
    // Compares the volume with itself before the model comes in, so a contradiction between entry
    // and inode is not reported as a wrong expectation.
    if (((attributes & TestFsTree::kDirectoryBit) != 0) != entry.directory) {
      return Fail(path, "the entry's kind and the inode's directory bit differ");
    }
    if (expected.directory != entry.directory) {
      return Fail(path, entry.directory ? "is a directory, expected a file" : "is a file, expected a directory");
    }
    if (attributes != expected.attributes) {
      std::ostringstream why;
      why << std::hex << "has attributes 0x" << attributes << ", expected 0x" << expected.attributes;
      return Fail(path, why.str());
    }
    // Only files have a modelled size. Bytes relies on this check: it indexes the expected data
    // with offsets taken from the volume's size.
    if (!entry.directory && size != expected.data.size()) {
      return Fail(path, "has " + std::to_string(size) + " bytes, expected " + std::to_string(expected.data.size()));
    }
    if (entry.directory) {
      // The null label forbids label entries anywhere below the root.
      return Directory(entry.inode, path, level + 1, expected, nullptr);
    }
    return Bytes(entry.inode, path, size, expected);
  }

  // Reads [offset, offset + length) of a file into out.
  ::testing::AssertionResult Read(uint32_t inode, const std::u16string& path, uint64_t offset,
                                  uint64_t length, uint8_t* out) {
    uint64_t done = 0;
    while (done < length) {
      uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(length - done, kReadChunk));
      const uint32_t asked = count;
      const CoreStatus st = qtRead(vol_, inode, static_cast<uint32_t>(offset + done), out + done, &count);
      // The range lies within the size the volume reported, so a short count is a failure even
      // when the status is good. 2.5 MiB is read as 1, 1 and 0.5 MiB.
      if (st != ERR_NONE || count != asked) {
        return Fail(path, Status("qtRead", st) + " with " + std::to_string(count) + " of " +
                              std::to_string(asked) + " bytes at " + std::to_string(offset + done));
      }
      done += count;
    }
    return ::testing::AssertionSuccess();
  }

  // The windows of a file of size bytes the plan reads, as [start, end).
  std::vector<std::pair<uint64_t, uint64_t>> Windows(uint64_t size) const {
    // An empty file is answered here for any limit of 0 or more, so size - 1 below does not
    // underflow.
    if (size <= plan_.wholeUpTo) {
      return {{0, size}};
    }
    std::vector<std::pair<uint64_t, uint64_t>> windows;
    // A window or stride of 0 is raised to 1, because both are used as divisors.
    const uint64_t w = std::max<uint32_t>(plan_.windowBytes, 1);
    const uint64_t last = (size - 1) / w;
    const uint32_t stride = std::max<uint32_t>(plan_.stride, 1);
    for (uint64_t i = 0; i <= last; ++i) {
      // The first and last windows are read under every plan, the others by stride. For 1000 bytes
      // with windows of 100, stride 4 and rotation 1, windows 0, 3, 7 and 9 are read. Stepping
      // rotation through stride consecutive values covers every window.
      if (i == 0 || i == last || (i + plan_.rotation) % stride == 0) {
        // The last window is cut to the file size and may be shorter than the rest.
        windows.emplace_back(i * w, std::min(size, (i + 1) * w));
      }
    }
    return windows;
  }

  ::testing::AssertionResult Bytes(uint32_t inode, const std::u16string& path, uint64_t size,
                                   const TestFsNode& expected) {
    // Contents the model cannot predict are left unread; the size was already compared in Entry.
    if (!expected.known) {
      return ::testing::AssertionSuccess();
    }
    std::vector<uint8_t> buffer;
    for (const auto& [start, end] : Windows(size)) {
      // An empty file yields the single window [0, 0).
      if (end == start) {
        continue;
      }
      buffer.resize(static_cast<size_t>(end - start));
      ::testing::AssertionResult r = Read(inode, path, start, end - start, buffer.data());
      if (!r) {
        return r;
      }
      // Points at the window's start, so at below is relative to the window; start is added only
      // to report the offset in the file.
      const uint8_t* want = expected.data.data() + start;
      if (std::memcmp(buffer.data(), want, buffer.size()) != 0) {
        const size_t at = static_cast<size_t>(
            std::mismatch(buffer.begin(), buffer.end(), want).first - buffer.begin());
        return Fail(path, "differs at byte " + std::to_string(start + at) + ": " +
                              std::to_string(buffer[at]) + ", expected " + std::to_string(want[at]));
      }
    }
    return ::testing::AssertionSuccess();
  }

  // qtGetLabel agrees with the listing of the root.
  ::testing::AssertionResult Label(const std::optional<std::u16string>& listed) {
    char16_t text[kNameBufferUnits] = {};
    const CoreStatus st = qtGetLabel(vol_, text, kNameBufferUnits);
    if (!listed.has_value()) {
      // With no label listed, only ERR_NOT_FOUND is accepted; a successful call would mean that
      // qtGetLabel sees a label the listing lacks.
      return st == ERR_NOT_FOUND ? ::testing::AssertionSuccess()
                                 : Fail(u"\\", Status("qtGetLabel with no label listed", st));
    }
    if (st != ERR_NONE) {
      return Fail(u"\\", Status("qtGetLabel", st));
    }
    // The buffer is compared as a string, up to its terminating zero.
    if (*listed != text) {
      return Fail(u"\\", "qtGetLabel gives \"" + TestUnitsText(text) + "\", the root lists \"" +
                             TestUnitsText(*listed) + "\"");
    }
    return ::testing::AssertionSuccess();
  }

  VolumeObject* vol_;
  TestFsReadPlan plan_;
};

}  // namespace

TestFsNode* TestFsTree::FindNode(const std::u16string& path) {
  TestFsNode* node = &root_;
  // The root path has no components and yields the root node itself. A missing name gives nullptr
  // without a test failure, so callers decide whether that is an error.
  for (const std::u16string& part : Components(path)) {
    const auto it = node->children.find(part);
    if (!node->directory || it == node->children.end()) {
      return nullptr;
    }
    node = &it->second;
  }
  return node;
}

const TestFsNode* TestFsTree::Find(const std::u16string& path) const {
  return const_cast<TestFsTree*>(this)->FindNode(path);
}

TestFsNode* TestFsTree::Parent(const std::u16string& path, std::u16string* leaf) {
  std::vector<std::u16string> parts = Components(path);
  if (parts.empty()) {
    // Marks the test as failed but lets it run on, so callers must check for nullptr; the
    // operations of the model then change nothing.
    ADD_FAILURE() << "the model has no parent for the root";
    return nullptr;
  }
  *leaf = parts.back();
  parts.pop_back();
  std::u16string parentPath;
  // Each part gets a leading separator. For \a\b this builds \a; for \a it stays empty, which
  // FindNode resolves to the root.
  for (const std::u16string& part : parts) {
    parentPath += u"\\" + part;
  }
  TestFsNode* parent = FindNode(parentPath);
  if (parent == nullptr || !parent->directory) {
    ADD_FAILURE() << "the model has no directory " << TestUnitsText(parentPath);
    return nullptr;
  }
  return parent;
}

TestFsNode* TestFsTree::FindFile(const std::u16string& path) {
  TestFsNode* node = FindNode(path);
  if (node == nullptr || node->directory) {
    ADD_FAILURE() << "the model has no file " << TestUnitsText(path);
    return nullptr;
  }
  return node;
}

void TestFsTree::MakeDir(const std::u16string& path, uint32_t flags) {
  std::u16string leaf;
  if (TestFsNode* parent = Parent(path, &leaf)) {
    TestFsNode& node = parent->children[leaf];
    // Reusing a name replaces the old node completely, including any children, contents and
    // attributes it had.
    node = TestFsNode{};
    node.directory = true;
    // The directory bit is set whatever flags holds, and other bits outside kCallerBits are
    // dropped.
    node.attributes = (flags & kCallerBits) | kDirectoryBit;
  }
}

void TestFsTree::CreateFile(const std::u16string& path, uint32_t flags) {
  std::u16string leaf;
  if (TestFsNode* parent = Parent(path, &leaf)) {
    TestFsNode& node = parent->children[leaf];
    node = TestFsNode{};
    node.attributes = flags & kCallerBits;
  }
}

void TestFsTree::Write(const std::u16string& path, uint64_t offset, std::span<const uint8_t> bytes) {
  TestFsNode* node = FindFile(path);
  // An empty write has no effect at all: it neither extends the file to offset nor sets the
  // archive bit.
  if (node == nullptr || bytes.empty()) {
    return;
  }
  const uint64_t end = offset + bytes.size();
  // Overwriting everything from the start makes unpredictable contents known again. After a
  // preallocation of 100 bytes, a write of 100 at offset 0 does so, while one of 50 does not.
  if (offset == 0 && end >= node->data.size()) {
    node->known = true;
  }
  if (end > node->data.size()) {
    // A gap before offset is expected to read as zeros: 5 bytes at 20 in a 10-byte file give 25
    // bytes, with 10 to 19 zero.
    node->data.resize(static_cast<size_t>(end), 0);
  }
  std::copy(bytes.begin(), bytes.end(), node->data.begin() + static_cast<ptrdiff_t>(offset));
  node->attributes |= kArchiveBit;
}

void TestFsTree::SetSize(const std::u16string& path, uint64_t size) {
  TestFsNode* node = FindFile(path);
  // Setting the size the file already has leaves the archive bit as it was.
  if (node != nullptr && size != node->data.size()) {
    node->data.resize(static_cast<size_t>(size), 0);
    node->attributes |= kArchiveBit;
  }
}

void TestFsTree::Preallocate(const std::u16string& path, uint64_t size) {
  TestFsNode* node = FindFile(path);
  if (node != nullptr) {
    node->data.assign(static_cast<size_t>(size), 0);
    // The zeros only stand for the size: unless size is 0 the contents are marked unknown, and the
    // walker compares the length alone.
    node->known = size == 0;
    node->attributes |= kArchiveBit;
  }
}

void TestFsTree::Rename(const std::u16string& from, const std::u16string& to) {
  std::u16string fromLeaf;
  std::u16string toLeaf;
  TestFsNode* fromParent = Parent(from, &fromLeaf);
  // Both parents are checked before anything is taken out, so a rename that fails here leaves the
  // model unchanged.
  if (fromParent == nullptr || Parent(to, &toLeaf) == nullptr) {
    return;
  }
  const auto it = fromParent->children.find(fromLeaf);
  if (it == fromParent->children.end()) {
    ADD_FAILURE() << "the model has no " << TestUnitsText(from);
    return;
  }
  // Moves the node with everything below it. This must come before the erase, which destroys the
  // element that it refers to.
  TestFsNode moved = std::move(it->second);
  fromParent->children.erase(it);
  // Found again: the move may have changed the parent it lies in.
  Parent(to, &toLeaf)->children[toLeaf] = std::move(moved);
}

void TestFsTree::Delete(const std::u16string& path) {
  std::u16string leaf;
  TestFsNode* parent = Parent(path, &leaf);
  // FindFile reports a missing name or a directory as a test failure, so only files are erased
  // here.
  if (parent != nullptr && FindFile(path) != nullptr) {
    parent->children.erase(leaf);
  }
}

void TestFsTree::RemoveDir(const std::u16string& path) {
  std::u16string leaf;
  TestFsNode* parent = Parent(path, &leaf);
  const TestFsNode* node = FindNode(path);
  // Erasing a node drops its whole subtree, so a directory that still has children is refused.
  if (parent == nullptr || node == nullptr || !node->directory || !node->children.empty()) {
    ADD_FAILURE() << "the model has no empty directory " << TestUnitsText(path);
    return;
  }
  parent->children.erase(leaf);
}

void TestFsTree::SetAttributes(const std::u16string& path, uint32_t bits) {
  TestFsNode* node = FindNode(path);
  if (node == nullptr) {
    ADD_FAILURE() << "the model has no " << TestUnitsText(path);
    return;
  }
  // The kind cannot be changed: the directory bit is removed from bits and set again from the
  // node. Bits outside 0x3F00 are ignored, so 0x4001 on a file leaves 0.
  node->attributes = (bits & 0x3F00 & ~kDirectoryBit) | (node->directory ? kDirectoryBit : 0);
}

void TestFsTree::SetLabel(const std::u16string& label) {
  // An empty label removes the current one, and the walker then expects no label entry in the
  // root.
  label_.reset();
  if (!label.empty()) {
    label_ = label;
  }
}

::testing::AssertionResult TestFsMatches(VolumeObject* vol, const TestFsTree& expected, const TestFsReadPlan& plan) {
  FsWalker walker(vol, plan);
  return walker.Tree(expected);
}

std::vector<uint8_t> TestFsBytes(uint32_t seed, uint64_t offset, uint32_t count) {
  std::vector<uint8_t> bytes(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t p = offset + i;
    // Each byte depends only on seed and its absolute position, so pieces generated separately fit
    // together: 4 bytes from offset 4 equal the second half of 8 bytes from 0. The + 1 keeps seed
    // 0 at position 0 from starting at zero, which the mixing below would leave at zero.
    uint64_t x = (p / 4) * 0x9E3779B97F4A7C15u ^ (uint64_t{seed} * 0xC2B2AE3D27D4EB4Fu + 1);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 32;
    // Four neighbouring positions share one mixed value and take its low four bytes in turn:
    // position 6 uses the value of group 1, shifted by 16.
    bytes[i] = static_cast<uint8_t>(x >> (p % 4 * 8));
  }
  return bytes;
}

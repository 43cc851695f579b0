// What the volume fuzz targets share.
#include "tests/fuzz/fuzzwalk.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "core/qtcore.h"
#include "core/qtdir.h"
#include "core/qtdisk.h"
#include "core/qtfail.h"
#include "core/qtmeta.h"
#include "core/qtname.h"
#include "core/qtvolume.h"
#include "tests/support/testimage.h"
#include "tests/support/testos.h"

namespace {

// Patches an image from the input, reseals it and drives the core over it. FuzzMountAndWalk opens
// and mounts the image, then a Walker looks at the volume, lists its tree and changes it. The
// calls made through FuzzSteps::Call share the counters below: the constructor sets the bound and
// installs the hook, Call restarts the count, and the hook adds to it from inside the core.
// Statuses only steer the walk; a step overrun, an overlong listing or a core assertion aborts the
// program.
constexpr uint32_t kRootInode = 2;
// Directories deeper than this are not entered (a cycle is caught by the
// inodes already visited, a deep chain by this).
constexpr uint32_t kWalkLevels = 12;
// Entries looked at in one directory, and files read, at most.
constexpr uint32_t kWalkEntries = 400;
constexpr uint32_t kWalkReads = 64;
// The bytes read at each place of a file.
constexpr uint32_t kReadWindow = 8192;
// The longest path the walk builds (the volume's limit is 260).
constexpr size_t kWalkPathUnits = 300;

// The hook is a plain function that gets only the fail point, so its state lives here and not in
// FuzzSteps. Two FuzzSteps alive at once would overwrite each other's bound.
uint64_t gSteps = 0;
uint64_t gBound = 0;
const char* gWhat = "";

CoreStatus FuzzCountStep(QtFailPoint) {
  if (++gSteps > gBound) {
    std::fprintf(stderr, "%s ran more than %llu steps: it does not end\n", gWhat,
                 static_cast<unsigned long long>(gBound));
    std::abort();
  }
  // Reports no failure, so the hook counts steps without injecting faults.
  return ERR_NONE;
}

// The walk's state: the volume, the bound, what it found.
class Walker {
 public:
  Walker(VolumeObject* vol, FuzzSteps& steps) : vol_(vol), steps_(steps) {}

  // Change must come last: it uses the paths that Directory records, and it alters the tree being
  // listed.
  void Run() {
    Look();
    Directory(kRootInode, u"", 0);
    Change();
  }

 private:
  CoreStatus Call(const char* what, const std::function<CoreStatus()>& call) { return steps_.Call(what, call); }

  // Statistics, requests and the label.
  void Look() {
    VolumeStats stats{};
    Call("qtVolumeStats", [&] { return qtVolumeStats(vol_, &stats); });
    TransactionCountRecord count{};
    Call("qtVolumeRequest 55", [&] { return qtVolumeRequest(vol_, VOLREQ_TRANSACTION_COUNT, &count); });
    // Asks for inodes 0 to 15 without knowing whether they exist, including 0 and 1 below the
    // root's number.
    for (uint32_t number = 0; number < 16; ++number) {
      InodeBlockRecord record{number, 0};
      Call("qtVolumeRequest 67", [&] { return qtVolumeRequest(vol_, VOLREQ_INODE_BLOCK, &record); });
    }
    char16_t label[kNameBufferUnits] = {};
    if (Call("qtGetLabel", [&] { return qtGetLabel(vol_, label, kNameBufferUnits); }) == ERR_NONE) {
      // Inode 0 makes Lookups skip the alias request, since no inode is known for the label here.
      Lookups(label, 0);
    }
  }

  // Looks name up every way a caller might.
  void Lookups(const std::u16string& path, uint32_t inode) {
    uint32_t found = 0;
    uint32_t attributes = 0;
    Call("qtGetInfoByPath", [&] { return qtGetInfoByPath(vol_, path.c_str(), &attributes, &found); });
    std::u16string upper = path;
    // Folds only a to z, for example 0x62 to 0x42; other units stay as they are.
    for (char16_t& c : upper) {
      c = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
    }
    Call("qtGetInfoByPath", [&] { return qtGetInfoByPath(vol_, upper.c_str(), &attributes, &found); });
    const std::u16string through = path + u"\\x";
    Call("qtGetInfoByPath", [&] { return qtGetInfoByPath(vol_, through.c_str(), &attributes, &found); });
    if (inode != 0) {
      const std::string digits = std::to_string(inode);
      // The digits are ASCII, so each char widens directly to one unit: inode 7 gives \.tfs7. The
      // record holds only a pointer, so alias must outlive the call.
      const std::u16string alias = u"\\.tfs" + std::u16string(digits.begin(), digits.end());
      PathToInodeRecord record{0, alias.c_str()};
      Call("qtVolumeRequest 63", [&] { return qtVolumeRequest(vol_, VOLREQ_PATH_TO_INODE, &record); });
    }
  }

  // Asks for each code from INFO_SIZE to INFO_LINK_COUNT. The size stays 0 when its query fails,
  // which leaves Directory a bound of one entry.
  void Info(uint32_t inode, uint64_t* size) {
    *size = 0;
    for (uint32_t code = INFO_SIZE; code <= INFO_LINK_COUNT; ++code) {
      uint64_t value = 0;
      if (Call("qtGetInfo", [&] { return qtGetInfo(vol_, inode, code, &value); }) == ERR_NONE && code == INFO_SIZE) {
        *size = value;
      }
    }
  }

  void Directory(uint32_t inode, const std::u16string& path, uint32_t level) {
    // The level is tested first, so a directory refused for its depth is not marked visited and
    // can still be entered by a shorter path.
    if (level > kWalkLevels || !visited_.insert(inode).second) {
      return;
    }
    uint64_t size = 0;
    Info(inode, &size);
    DirEnumHandle e;
    qtDirEnumOpen(&e, vol_, inode);
    // A directory of size bytes holds at most size / 16 runs.
    const uint64_t bound = size / 16 + 1;
    uint64_t listed = 0;
    while (Call("qtReadDirEntry", [&] { return qtReadDirEntry(&e); }) == ERR_NONE) {
      if (++listed > bound) {
        std::fprintf(stderr, "a listing of a directory of %llu bytes goes on past %llu entries\n",
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(bound));
        std::abort();
      }
      // entries_ counts over the whole walk, not per directory. Past the limit the listing still
      // runs to its end, so its bound is still checked, but its entries are not examined.
      if (entries_++ < kWalkEntries) {
        Entry(e, path, level);
      }
    }
  }

  void Entry(const DirEnumHandle& e, const std::u16string& dir, uint32_t level) {
    const std::u16string path = dir + u"\\" + e.name;
    // The cut lies above the 260 given to qtOpenVolume, so paths somewhat over the volume's limit
    // still reach the core.
    if (path.size() > kWalkPathUnits) {
      return;
    }
    Lookups(path, e.inode);
    uint64_t size = 0;
    Info(e.inode, &size);
    if (e.isLabel != 0) {
      return;
    }
    if (e.isDirectory != 0) {
      // Recorded before descending, so this is the outer directory and not one of its descendants.
      if (directory_.empty()) {
        directory_ = path;
      }
      Directory(e.inode, path, level + 1);
      return;
    }
    if (file_.empty()) {
      file_ = path;
    }
    if (reads_++ < kWalkReads) {
      Read(e.inode, size);
    }
  }

  // Reads a window at the start, the middle and the end, and one at the end.
  void Read(uint32_t inode, uint64_t size) {
    std::vector<uint8_t> buffer(kReadWindow);
    // A size of 20000 gives 0, 10000, 11808 and 20000; a size of 100 gives 0, 50, 0 and 100. The
    // last place starts exactly at the end of the file.
    const uint64_t places[] = {0, size / 2, size > kReadWindow ? size - kReadWindow : 0, size};
    for (uint64_t at : places) {
      uint32_t count = kReadWindow;
      Call("qtRead", [&] { return qtRead(vol_, inode, static_cast<uint32_t>(at), buffer.data(), &count); });
    }
  }

  // One of each change, then a commit.
  void Change() {
    // 12388 bytes: whole blocks at either block size (24 of 512 or 3 of 4096) and a partial one of
    // 100 bytes.
    std::vector<uint8_t> bytes(3 * 4096 + 100);
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    uint32_t inode = 0;
    Call("qtCreateFile", [&] { return qtCreateFile(vol_, u"\\fuzz new", 0, &inode); });
    Write(inode, 0, bytes);
    // The first write ends at 12388, so this one leaves a gap; the resize to 5000 then cuts back
    // into the first write's range.
    Write(inode, 70000, bytes);
    Call("qtSetSize", [&] { return qtSetSize(vol_, inode, 5000); });
    // With no directory found, directory_ is empty and the file is renamed within the root.
    const std::u16string moved = directory_ + u"\\fuzz moved";
    Call("qtRename", [&] { return qtRename(vol_, u"\\fuzz new", moved.c_str()); });
    Call("qtDeleteFile", [&] { return qtDeleteFile(vol_, moved.c_str()); });
    if (!file_.empty()) {
      uint32_t found = 0;
      // The walk kept only the path, so the inode is looked up again. The rename and delete below
      // are tried even if this fails.
      if (Call("qtGetInfoByPath", [&] { return qtGetInfoByPath(vol_, file_.c_str(), nullptr, &found); }) == ERR_NONE) {
        Write(found, 0, bytes);
        Call("qtSetInfo", [&] { return qtSetInfo(vol_, found, INFO_ATTRIBUTES, 0x0500); });
      }
      Call("qtRename", [&] { return qtRename(vol_, file_.c_str(), u"\\fuzz renamed"); });
      Call("qtDeleteFile", [&] { return qtDeleteFile(vol_, u"\\fuzz renamed"); });
    }
    Call("qtMakeDir", [&] { return qtMakeDir(vol_, u"\\fuzz dir", 0); });
    Call("qtRemoveDir", [&] { return qtRemoveDir(vol_, u"\\fuzz dir"); });
    if (!directory_.empty()) {
      // The directory may still hold entries; a refusal is accepted like any other status.
      Call("qtRemoveDir", [&] { return qtRemoveDir(vol_, directory_.c_str()); });
    }
    Call("qtSetLabel", [&] { return qtSetLabel(vol_, u"fuzzed"); });
    Call("qtTransact", [&] { return qtTransact(vol_); });
  }

  void Write(uint32_t inode, uint32_t offset, const std::vector<uint8_t>& bytes) {
    // qtWrite takes the count by pointer, so each write gets its own copy.
    uint32_t count = static_cast<uint32_t>(bytes.size());
    Call("qtWrite", [&] { return qtWrite(vol_, inode, offset, bytes.data(), &count); });
  }

  VolumeObject* vol_;
  FuzzSteps& steps_;
  std::set<uint32_t> visited_;
  uint32_t entries_ = 0;
  uint32_t reads_ = 0;
  std::u16string directory_;  // the first directory found below the root
  std::u16string file_;       // the first file found
};

}  // namespace

DevImage FuzzBuildImage(uint32_t blockSize, uint32_t blockCount) {
  DevImage image(static_cast<uint64_t>(blockSize) * blockCount);
  TestImageLayout layout;
  TestImageBuild(
      blockSize, blockCount,
      [&](uint32_t block, std::span<const uint8_t> bytes) {
        // Widened before multiplying, so the byte position cannot overflow 32 bits.
        image.write(static_cast<uint64_t>(block) * blockSize, bytes);
      },
      &layout);
  return image;
}

void FuzzPatch(DevImage& image, uint32_t blockSize, FuzzInput& in, const FuzzBlockPicker& pick) {
  // The pickers read one or two bytes without checking, and this test covers them. A picker that
  // reads more than four would need its own check. A tail shorter than four bytes is ignored.
  while (in.Take(4)) {
    const uint32_t block = pick(in);
    if (!in.Take(3)) {
      return;
    }
    const uint32_t offset = in.Word() % blockSize;
    uint32_t length = in.Byte();
    std::vector<uint8_t> bytes;
    // A length beyond the input's end is cut short, and the bytes that were there are still
    // applied.
    while (length-- > 0 && in.Take(1)) {
      bytes.push_back(in.Byte());
    }
    // A patch may run into the next block: with blocks of 512, block 3 and offset 500 give 2036,
    // so 20 bytes end at 2055, past the start of block 4 at 2048.
    const uint64_t at = static_cast<uint64_t>(block) * blockSize + offset;
    if (at >= image.bytes()) {
      continue;
    }
    const uint64_t room = image.bytes() - at;
    if (bytes.size() > room) {
      bytes.resize(static_cast<size_t>(room));
    }
    image.write(at, bytes);
  }
}

void FuzzReseal(DevImage& image, uint32_t blockSize, uint32_t blockCount, uint8_t flags) {
  if ((flags & 0x1) != 0) {
    // The edit changes nothing; the helper is called for the resealing it does around an edit.
    TestEditMaster(image, [](MasterRecord&) {});
  }
  if ((flags & 0x2) != 0) {
    const std::vector<uint8_t> block0 = TestImageBlock(image, blockSize, 0);
    for (uint32_t field : {kMasterSlot0, kMasterSlot1}) {
      const uint32_t slot = qtLoad32(block0.data(), field);
      // The slots come from the patched block 0, so they may hold any value; zero and numbers
      // outside the volume are skipped.
      if (slot != 0 && slot < blockCount) {
        TestEditMetaroot(image, blockSize, slot, [](uint8_t*) {});
      }
    }
  }
}

FuzzSteps::FuzzSteps(uint64_t bound) {
  gBound = bound;
  gSteps = 0;
  qtFailHook = FuzzCountStep;
}

// Also runs when an assertion unwinds the stack, so the hook never outlasts its bound.
FuzzSteps::~FuzzSteps() { qtFailHook = nullptr; }

// Keeps the pointer what for the abort message, so it must stay valid until the next Call. Core
// calls made outside Call, such as qtDirEnumOpen, add to the count of the call before them.
CoreStatus FuzzSteps::Call(const char* what, const std::function<CoreStatus()>& call) {
  gSteps = 0;
  gWhat = what;
  return call();
}

// For 14000 blocks of 512 bytes: 7168000 / 16 * 4 + 100000 = 1892000 steps. The constant leaves
// small images enough room.
uint64_t FuzzSteps::BoundFor(uint64_t mediumBytes) { return mediumBytes / 16 * 4 + 100000; }

void FuzzWalk(VolumeObject* vol, FuzzSteps& steps) {
  Walker walker(vol, steps);
  walker.Run();
}

void FuzzMountAndWalk(const DevImage& image) {
  TestDevice dev(image, kTestSectorSize);
  VolumeObject* vol = nullptr;
  try {
    // Declared inside the try, so the hook is removed before the handler runs.
    FuzzSteps steps(FuzzSteps::BoundFor(image.bytes()));
    if (qtOpenVolume(&vol, dev.identity(), 260, 260, u":") != ERR_NONE) {
      return;
    }
    if (steps.Call("qtMount", [&] { return qtMount(vol); }) == ERR_NONE) {
      FuzzWalk(vol, steps);
      steps.Call("qtUnmount", [&] { return qtUnmount(vol); });
    }
    // Reached after a failed mount too, since the open succeeded and the volume object must still
    // be closed.
    qtCloseVolume(vol);
  } catch (const TestTerminated& t) {
    // An assertion is the core's own guarantee breaking: bad input must give
    // a status instead.
    std::fprintf(stderr, "core assertion: %s line %u\n", t.module.c_str(), static_cast<unsigned>(t.line));
    std::abort();
  }
}

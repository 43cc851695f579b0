// The core's entry points: the volume requests with their checks of object,
// lock, mount, error state and range; the shared frame of every changing
// entry point (lock, arguments, mount, error state, the commit on the
// operation's events, the disk-full retry, the reserve); statistics; and the
// rows of each operation that the frame alone does not decide.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common/vslversion.h"
#include "core/qtalloc.h"
#include "core/qtcore.h"
#include "core/qtdir.h"
#include "core/qtdisk.h"
#include "core/qtfail.h"
#include "core/qtinodcm.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tests/support/testdir.h"
#include "tests/support/testguard.h"
#include "tests/support/testvolume.h"

namespace {

// Opens the volume without mounting it, so a test can look at the unmounted state first and mount
// when it needs to. With 1000 blocks the last valid number is 999, which the range rows rely on.
class VolumeRequestTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    tv_.Format(512, 1000);
    ASSERT_EQ(tv_.Open(), ERR_NONE);
  }
  VolumeObject* vol() { return tv_.vol(); }
};

struct UnmountedRow {
  const char* name;
  uint32_t code;
  CoreStatus status;
};

// Codes 49 and 52 answer ERR_UNKNOWN_CODE although nothing is mounted, so the code is judged
// before the mount.
TEST_F(VolumeRequestTest, UnmountedVolumeServesOnlyVersionAndCacheInfo) {
  std::vector<uint8_t> buffer(512);
  BlockTransferRecord blocks{0, 1, buffer.data()};
  uint8_t any[64] = {};
  const UnmountedRow rows[] = {
      {"version", VOLREQ_VERSION, ERR_NONE},
      {"cache info", VOLREQ_CACHE_INFO, ERR_NONE},
      {"transaction count", VOLREQ_TRANSACTION_COUNT, ERR_NOT_MOUNTED},
      {"read blocks", VOLREQ_READ_BLOCKS, ERR_NOT_MOUNTED},
      {"write blocks", VOLREQ_WRITE_BLOCKS, ERR_NOT_MOUNTED},
      {"inode block", VOLREQ_INODE_BLOCK, ERR_NOT_MOUNTED},
      {"unknown code 1", 49, ERR_UNKNOWN_CODE},
      {"code 52", 52, ERR_UNKNOWN_CODE},
  };
  for (const UnmountedRow& row : rows) {
    // Block requests refuse a record without a buffer, so they get a complete one here and the
    // missing mount is the only thing left to refuse.
    void* record = row.code == VOLREQ_READ_BLOCKS || row.code == VOLREQ_WRITE_BLOCKS
                       ? static_cast<void*>(&blocks)
                       : static_cast<void*>(any);
    EXPECT_EQ(qtVolumeRequest(vol(), row.code, record), row.status) << row.name;
  }
  EXPECT_TRUE(tv_.dev().writes().empty());
}

TEST_F(VolumeRequestTest, NullRecordAndForeignObject) {
  // Code 49 is unknown and 55 needs a mount, yet both answer ERR_INVALID_PARAMETER here: the null
  // record is noticed before the code and before the mount.
  for (uint32_t code : {48u, 49u, 55u, 65u}) {
    EXPECT_EQ(qtVolumeRequest(vol(), code, nullptr), ERR_INVALID_PARAMETER) << code;
  }
  // As large as a real object, so a check that reads its fields stays inside the buffer and finds
  // only 0x5A bytes.
  std::vector<uint8_t> foreign(sizeof(VolumeObject), 0x5A);
  VersionRecord version{};
  EXPECT_EQ(qtVolumeRequest(reinterpret_cast<VolumeObject*>(foreign.data()), VOLREQ_VERSION, &version),
            ERR_BAD_VOLUME);
  EXPECT_EQ(qtVolumeRequest(nullptr, VOLREQ_VERSION, &version), ERR_BAD_VOLUME);
}

TEST_F(VolumeRequestTest, LockFailureIs57) {
  VersionRecord version{};
  // The armed failure hits the next acquire once. It is armed again for qtTransact, and the
  // request at the end succeeds, so a failed lock leaves nothing behind.
  TestOsFailNth(TestOsOp::kMutexAcquire, 1);
  EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_VERSION, &version), ERR_LOCK);
  TestOsFailNth(TestOsOp::kMutexAcquire, 1);
  EXPECT_EQ(qtTransact(vol()), ERR_LOCK);
  EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_VERSION, &version), ERR_NONE);
}

TEST_F(VolumeRequestTest, VersionRecordLayout) {
  VersionRecord version;
  // The fill makes bytes the request does not write visible, both in the reserved word and behind
  // the end of the label.
  std::memset(&version, 0xEE, sizeof(version));
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_VERSION, &version), ERR_NONE);
  EXPECT_EQ(sizeof(VersionRecord), 28u);
  EXPECT_EQ(version.productVersion, PRODUCT_VERSION_WORD);
  EXPECT_EQ(version.layoutVersion, 267u);
  EXPECT_EQ(version.reserved, 0u);
  // The field holds 16 bytes, so a longer label is cut to 15 characters and the last byte stays
  // the terminator. The loop below also wants zeros from the end of a shorter label on.
  EXPECT_EQ(std::string(version.buildLabel), std::string(BUILD_LABEL).substr(0, 15));
  EXPECT_EQ(version.buildLabel[15], 0);
  for (size_t i = std::strlen(version.buildLabel); i < 16; ++i) {
    EXPECT_EQ(version.buildLabel[i], 0) << "byte " << i;
  }
}

TEST_F(VolumeRequestTest, CacheInfoReportsTheRealArea) {
  ASSERT_EQ(tv_.Mount(), ERR_NONE);
  CacheInfoRecord info{};
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_CACHE_INFO, &info), ERR_NONE);
  EXPECT_EQ(info.bufferSize, 512u);
  // The data area is the same for the smallest and the largest buffers: 2048 * 512 and 16 * 65536
  // are both 1048576 bytes.
  EXPECT_EQ(info.bufferCount, 2048u);
#if defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER
  EXPECT_EQ(info.stagingKb, 32u);
#else
  EXPECT_EQ(info.stagingKb, 16u);
#endif
  // At least the data of 16 largest buffers plus, for each of the 2048
  // smallest ones, an index pointer and a header of three pointers and three
  // words on this host: 1080 KB with 4-byte pointers, more with 8-byte ones.
  const uint32_t slot = 4 * static_cast<uint32_t>(sizeof(void*)) + 12;
  EXPECT_GE(info.areaKb, (16u * 65536u + 2048u * slot + 1023u) / 1024u);
}

TEST_F(VolumeRequestTest, TransactionCountIsTheCommittedState) {
  ASSERT_EQ(tv_.Mount(), ERR_NONE);
  TransactionCountRecord count{};
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_TRANSACTION_COUNT, &count), ERR_NONE);
  EXPECT_EQ(count.sequence, 0u);
  uint32_t block = 0;
  // One allocation is enough to open a transaction, and the request must still report the last
  // committed number until qtTransact moves it to 1.
  ASSERT_EQ(qtBlockAllocOne(vol(), &block, kAllocData), ERR_NONE);
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_TRANSACTION_COUNT, &count), ERR_NONE);
  EXPECT_EQ(count.sequence, 0u) << "dirty: the working state is sequence 1";
  ASSERT_EQ(qtTransact(vol()), ERR_NONE);
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_TRANSACTION_COUNT, &count), ERR_NONE);
  EXPECT_EQ(count.sequence, 1u);
}

struct RangeRow {
  const char* name;
  uint32_t first;
  uint32_t count;
  bool buffer;
  CoreStatus status;
};

TEST_F(VolumeRequestTest, RawBlockRangesAreBoundedByTheVolume) {
  ASSERT_EQ(tv_.Mount(), ERR_NONE);
  std::vector<uint8_t> buffer(4 * 512, 0);
  // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which a plain test of first + count against 1000 would
  // accept. Block 999 with a count of 1 ends exactly at 1000 and is allowed.
  const RangeRow rows[] = {
      {"first blocks", 0, 2, true, ERR_NONE},
      {"last block", 999, 1, true, ERR_NONE},
      {"past the end", 999, 2, true, ERR_INVALID_PARAMETER},
      {"at N", 1000, 1, true, ERR_INVALID_PARAMETER},
      {"wrapping range", 0xFFFFFFFF, 2, true, ERR_INVALID_PARAMETER},
      {"no blocks", 5, 0, true, ERR_INVALID_PARAMETER},
      {"no buffer", 5, 1, false, ERR_INVALID_PARAMETER},
  };
  for (const RangeRow& row : rows) {
    BlockTransferRecord r{row.first, row.count, row.buffer ? buffer.data() : nullptr};
    // The read comes before the write on purpose: an accepted row writes back the bytes it has
    // just read, so the master record in block 0 survives for the signature check at the end.
    EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_READ_BLOCKS, &r), row.status) << row.name << " read";
    EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_WRITE_BLOCKS, &r), row.status) << row.name << " write";
  }
  BlockTransferRecord r{0, 1, buffer.data()};
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_READ_BLOCKS, &r), ERR_NONE);
  EXPECT_EQ(qtLoad32(buffer.data(), kMasterSignature), kSigMast);
}

TEST_F(VolumeRequestTest, RawWriteReachesTheDeviceAndIsRefusedInTheErrorState) {
  ASSERT_EQ(tv_.Mount(), ERR_NONE);
  std::vector<uint8_t> block0(512);
  BlockTransferRecord r{0, 1, block0.data()};
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_READ_BLOCKS, &r), ERR_NONE);
  block0[10] = 0xEB;  // boot code around the master record
  // The flag is up only around the one request that may write over committed blocks; the armed
  // guard must then count no violation.
  tv_.dev().setRawWrites(true);
  CommittedGuard guard(tv_.dev());
  guard.Arm();
  ASSERT_EQ(qtVolumeRequest(vol(), VOLREQ_WRITE_BLOCKS, &r), ERR_NONE);
  tv_.dev().setRawWrites(false);
  EXPECT_EQ(guard.violations(), 0u) << "raw writes are outside the promise";
  // No commit happened in between, so a raw write has to be on the device when the request
  // returns.
  EXPECT_EQ(TestImageBlock(tv_.dev().durableImage(), 512, 0), block0);
  // Set by hand, so the refusal is tested without having to produce a real failure first.
  vol()->errorState = 1;
  EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_WRITE_BLOCKS, &r), ERR_READ_ONLY);
  EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_READ_BLOCKS, &r), ERR_NONE) << "reads go on";
  ASSERT_EQ(tv_.Remount(), ERR_NONE) << "the boot code did not disturb the master record";
}

TEST_F(VolumeRequestTest, InodeBlockComesFromTheInodeMap) {
  ASSERT_EQ(tv_.Mount(), ERR_NONE);
  struct Row {
    const char* name;
    uint32_t inode;
    CoreStatus status;
    uint32_t block;
  };
  // Three outcomes are kept apart: a mapped number gives its block, number 3 has a place in the
  // map but is unused (ERR_BAD_HANDLE), and numbers from 4 on lie past the end of a fresh map.
  // With four-byte entries 0x40000002 * 4 wraps to 8, the offset of the root's entry, so an
  // unchecked product would return the root's block.
  const Row rows[] = {
      {"root", 2, ERR_NONE, tv_.layout().rootBlock},
      {"the map itself", 1, ERR_NONE, tv_.layout().imapBlock},
      {"no bad-block file", 3, ERR_BAD_HANDLE, 0},
      {"label pseudo-inode, beyond a fresh map", 4, ERR_END_OF_FILE, 0},
      {"past the end of the map", 5, ERR_END_OF_FILE, 0},
      {"a number that would wrap", 0x40000002, ERR_END_OF_FILE, 0},
  };
  for (const Row& row : rows) {
    InodeBlockRecord r{row.inode, 0};
    EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_INODE_BLOCK, &r), row.status) << row.name;
    if (row.status == ERR_NONE) {
      EXPECT_EQ(r.block, row.block) << row.name;
    }
  }
}

// ---- The entry points over a mounted volume ---------------------------------

std::string Narrow(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) {
    // Units outside ASCII become '?', so two different names can look alike in the result. The
    // tests therefore use it on ASCII names and for messages.
    out += u < 0x80 ? static_cast<char>(u) : '?';
  }
  return out;
}

// Each char becomes one unit with no decoding, which is right for ASCII text only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The same tag gives the same bytes at the same offsets whatever the count, so a shorter result is
// a prefix of a longer one. i * 31 repeats every 256 bytes, so without i >> 9 all blocks of 512
// would look alike and a swapped block would go unnoticed. With tag 1, byte 0 is 7, byte 1 is 38
// and byte 512 is 8.
std::vector<uint8_t> Bytes(uint32_t count, uint32_t tag) {
  std::vector<uint8_t> data(count);
  for (uint32_t i = 0; i < count; ++i) {
    data[i] = static_cast<uint8_t>(i * 31u + tag * 7u + (i >> 9));
  }
  return data;
}

// A mounted volume of 2000 blocks of 512 bytes and the steps the rows repeat.
class EntryTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    Fresh(2000);
  }
  // Discards the volume and formats a new one, so inode numbers taken earlier mean nothing
  // afterwards. Loops call it to give each pass the same start.
  void Fresh(uint32_t blocks) {
    tv_.Close();
    tv_.Format(512, blocks);
    ASSERT_EQ(tv_.OpenAndMount(), ERR_NONE);
  }
  VolumeObject* vol() { return tv_.vol(); }

  // The number of the committed state (request 55).
  uint32_t Committed() {
    TransactionCountRecord r{};
    EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_TRANSACTION_COUNT, &r), ERR_NONE);
    return r.sequence;
  }
  // Whether a device write since the last clearLog reached a metaroot slot.
  bool MetarootWritten() {
    // A commit writes one of the two metaroot slots, and both are looked at because the caller
    // does not know which one is next. The caller has to clear the log first, or an older commit
    // is found.
    for (const DevLogEntry& w : tv_.dev().writes()) {
      if (w.covers(tv_.layout().slot[0], 512) || w.covers(tv_.layout().slot[1], 512)) {
        return true;
      }
    }
    return false;
  }
  uint32_t Inode(const std::string& path) {
    uint32_t inode = 0;
    // A failure is recorded but does not stop the test, and the caller then goes on with 0, which
    // is no usable inode.
    EXPECT_EQ(qtGetInfoByPath(vol(), Wide(path).c_str(), nullptr, &inode), ERR_NONE) << path;
    return inode;
  }
  uint64_t Info(uint32_t inode, uint32_t code) {
    uint64_t value = 0;
    EXPECT_EQ(qtGetInfo(vol(), inode, code, &value), ERR_NONE) << inode << " code " << code;
    return value;
  }
  // A new file holding data; its inode.
  uint32_t File(const std::string& path, const std::vector<uint8_t>& data) {
    uint32_t inode = 0;
    EXPECT_EQ(qtCreateFile(vol(), Wide(path).c_str(), 0, &inode), ERR_NONE) << path;
    uint32_t count = static_cast<uint32_t>(data.size());
    // An empty vector may have a null data pointer, so an empty file is created and not written.
    if (count != 0) {
      EXPECT_EQ(qtWrite(vol(), inode, 0, data.data(), &count), ERR_NONE) << path;
    }
    return inode;
  }
  void Dir(const std::string& path) { EXPECT_EQ(qtMakeDir(vol(), Wide(path).c_str(), 0), ERR_NONE) << path; }
  std::vector<uint8_t> Contents(uint32_t inode) {
    std::vector<uint8_t> data(static_cast<size_t>(Info(inode, INFO_SIZE)));
    uint32_t count = static_cast<uint32_t>(data.size());
    uint8_t none = 0;
    // qtRead refuses a null buffer even for zero bytes, so an empty file is read into the address
    // of a dummy byte. count goes in as the room available and comes back as the bytes read.
    EXPECT_EQ(qtRead(vol(), inode, 0, data.empty() ? &none : data.data(), &count), ERR_NONE);
    EXPECT_EQ(count, data.size());
    return data;
  }
  // Every entry below the directory inode, one line each (kind, path, inode,
  // size, attributes), directories followed by their contents.
  void Walk(uint32_t dir, const std::string& prefix, std::string* out) {
    DirEnumHandle e;
    // Each level of the recursion has its own handle, so going down into a directory does not move
    // the position in its parent.
    qtDirEnumOpen(&e, vol(), dir);
    CoreStatus st;
    while ((st = qtReadDirEntry(&e)) == ERR_NONE) {
      const std::string path = prefix + "\\" + Narrow(e.name);
      *out += (e.isLabel != 0 ? "label " : e.isDirectory != 0 ? "dir " : "file ") + path + " #" +
              std::to_string(e.inode) + " " + std::to_string(Info(e.inode, INFO_SIZE)) + " " +
              std::to_string(Info(e.inode, INFO_ATTRIBUTES)) + "\n";
      // A label is never entered, whatever its directory flag says; otherwise the walk would read
      // the label's inode as a directory.
      if (e.isDirectory != 0 && e.isLabel == 0) {
        Walk(e.inode, path, out);
      }
    }
    // The loop stops on any status but success, so this tells the regular end of a directory from
    // a failure that cut the listing short.
    EXPECT_EQ(st, ERR_NO_MORE_ENTRIES) << prefix;
  }
  // Two equal results mean the same names, inode numbers, sizes and attributes in the same order.
  // File contents are not part of it, so tests that care compare Contents as well.
  std::string Tree() {
    std::string out;
    Walk(kDirRootInode, "", &out);
    return out;
  }
  std::string Label() {
    char16_t text[kNameBufferUnits];
    const CoreStatus st = qtGetLabel(vol(), text, kNameBufferUnits);
    // A failure comes back as its status in angle brackets, so one string comparison covers both
    // cases; "<11>" is the answer when the volume has no label.
    return st == ERR_NONE ? Narrow(text) : "<" + std::to_string(st) + ">";
  }
};

// Every changing entry point, with the arguments that make its work succeed
// on the tree of FrameTest, and (where it takes pointers) with one missing.
struct FrameRow {
  const char* name;
  std::function<CoreStatus(VolumeObject*)> call;
  std::function<CoreStatus(VolumeObject*)> nullCall;  // empty: no pointer to leave out
};

class FrameTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    Dir("d");
    file_ = File("f", Bytes(700, 1));
    // Committed, so the volume starts with nothing pending and a remount brings this tree back.
    ASSERT_EQ(tv_.Commit(), ERR_NONE);
  }
  std::vector<FrameRow> Rows() {
    // Static, so the lambdas can use it without a capture and it outlives this call; the inode is
    // copied into f for the same reason.
    static const uint8_t data[4] = {1, 2, 3, 4};
    const uint32_t f = file_;
    return {
        {"qtMakeDir", [](VolumeObject* v) { return qtMakeDir(v, u"n", 0); },
         [](VolumeObject* v) { return qtMakeDir(v, nullptr, 0); }},
        {"qtRemoveDir", [](VolumeObject* v) { return qtRemoveDir(v, u"d"); },
         [](VolumeObject* v) { return qtRemoveDir(v, nullptr); }},
        {"qtCreateFile",
         [](VolumeObject* v) {
           uint32_t inode = 0;
           return qtCreateFile(v, u"g", 0, &inode);
         },
         [](VolumeObject* v) { return qtCreateFile(v, u"g", 0, nullptr); }},
        {"qtDeleteFile", [](VolumeObject* v) { return qtDeleteFile(v, u"f"); },
         [](VolumeObject* v) { return qtDeleteFile(v, nullptr); }},
        {"qtRename", [](VolumeObject* v) { return qtRename(v, u"f", u"d\\h"); },
         [](VolumeObject* v) { return qtRename(v, u"f", nullptr); }},
        {"qtWrite",
         [f](VolumeObject* v) {
           uint32_t count = 4;
           return qtWrite(v, f, 10, data, &count);
         },
         [f](VolumeObject* v) { return qtWrite(v, f, 10, data, nullptr); }},
        {"qtWriteEx",
         [f](VolumeObject* v) {
           uint32_t count = 4;
           uint32_t end = 0;
           // The sixth argument makes this an append, so the offset 0 is not where the bytes go;
           // the end of the file comes back in the last argument.
           return qtWriteEx(v, f, 0, data, &count, 1, &end);
         },
         [f](VolumeObject* v) {
           uint32_t count = 4;
           return qtWriteEx(v, f, 0, data, &count, 1, nullptr);
         }},
        {"qtSetSize", [f](VolumeObject* v) { return qtSetSize(v, f, 100); }, {}},
        {"qtSetSizeEx", [f](VolumeObject* v) { return qtSetSizeEx(v, f, 100, 0); }, {}},
        {"qtSetInfo", [f](VolumeObject* v) { return qtSetInfo(v, f, INFO_ATTRIBUTES, kInodeHidden); }, {}},
        {"qtSetLabel", [](VolumeObject* v) { return qtSetLabel(v, u"LBL"); },
         [](VolumeObject* v) { return qtSetLabel(v, nullptr); }},
    };
  }
  uint32_t file_ = 0;
};

// The loop never lets a call succeed, so each row meets the same committed tree and the rows need
// no fresh volume between them.
TEST_F(FrameTest, EveryChangingEntryPointChecksObjectLockArgumentsAndMount) {
  std::vector<uint8_t> foreign(sizeof(VolumeObject), 0x5A);
  auto* notVolume = reinterpret_cast<VolumeObject*>(foreign.data());
  const std::string tree = Tree();
  for (const FrameRow& row : Rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(notVolume), ERR_BAD_VOLUME);
    // A null volume is refused as no volume, except by the label, which
    // refuses null arguments before it looks at the volume.
    EXPECT_EQ(row.call(nullptr), std::string(row.name) == "qtSetLabel" ? ERR_NULL_ARGUMENT : ERR_BAD_VOLUME);
    // This single failure is used up by the call right after it, so the null-argument call below
    // gets its lock again.
    TestOsFailNth(TestOsOp::kMutexAcquire, 1);
    EXPECT_EQ(row.call(vol()), ERR_LOCK);
    if (row.nullCall) {
      EXPECT_EQ(row.nullCall(vol()), ERR_NULL_ARGUMENT);
    }
    EXPECT_EQ(vol()->dirty, 0u) << "a refused call changed nothing";
    EXPECT_EQ(Tree(), tree);
    ASSERT_EQ(tv_.Unmount(), ERR_NONE);
    // Cleared after the unmount, so that writes of the unmount itself are not blamed on the
    // refused call.
    tv_.dev().clearLog();
    EXPECT_EQ(row.call(vol()), ERR_NOT_MOUNTED);
    EXPECT_TRUE(tv_.dev().writes().empty());
    ASSERT_EQ(tv_.Mount(), ERR_NONE);
  }
}

TEST_F(FrameTest, InTheErrorStateEveryChangeIsRefusedWithoutAWrite) {
  const std::string tree = Tree();
  for (const FrameRow& row : Rows()) {
    SCOPED_TRACE(row.name);
    vol()->errorState = 1;
    tv_.dev().clearLog();
    EXPECT_EQ(row.call(vol()), ERR_READ_ONLY);
    EXPECT_EQ(vol()->dirty, 0u) << "no transaction began";
    EXPECT_TRUE(tv_.dev().writes().empty());
    // A refusal must also give back any buffer it took on the way, or the cache would run short
    // after enough refused calls.
    EXPECT_EQ(TestHeldBuffers(vol()), 0u);
    // Reads go on in the error state.
    EXPECT_EQ(Tree(), tree);
    EXPECT_EQ(Contents(file_), Bytes(700, 1));
    // The state set by hand ends with the remount, as the next line checks, so the next row again
    // starts without an error.
    ASSERT_EQ(tv_.Remount(), ERR_NONE);
    EXPECT_EQ(vol()->errorState, 0u);
  }
}

TEST_F(FrameTest, TheLabelDoesItsWorkInTheErrorStateAndItsCommitFails) {
  // Two entries, the first then removed: the label fits its free run, in
  // blocks this transaction already owns, so the work needs no allocation.
  File("aaaaaaaa", {});
  File("b", {});
  ASSERT_EQ(qtDeleteFile(vol(), u"aaaaaaaa"), ERR_NONE);
  vol()->errorState = 1;
  EXPECT_EQ(qtSetLabel(vol(), u"VOL"), ERR_NONE);
  EXPECT_EQ(Label(), "VOL");
  // The same call now answers differently because of the mask alone: without TX_EVENT_LABEL it
  // returned after its work, with it the call also tries to commit, and the commit is what the
  // error state refuses.
  qtSetTransactionMask(vol(), TX_EVENT_LABEL);
  EXPECT_EQ(qtSetLabel(vol(), u"VOL"), ERR_READ_ONLY) << "its commit fails";
  EXPECT_EQ(qtTransact(vol()), ERR_READ_ONLY);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  // The remount goes back to the commit made in SetUp, when there was no label.
  EXPECT_EQ(Label(), "<11>") << "nothing of it was committed";
}

TEST_F(FrameTest, ReadingEntryPointsCheckTheirArguments) {
  uint64_t value = 0;
  uint32_t inode = 0;
  uint32_t count = 1;
  uint8_t byte = 0;
  VolumeStats stats{};
  EXPECT_EQ(qtVolumeStats(vol(), nullptr), ERR_NULL_ARGUMENT);
  EXPECT_EQ(qtVolumeStats(nullptr, &stats), ERR_BAD_VOLUME);
  EXPECT_EQ(qtRead(vol(), file_, 0, nullptr, &count), ERR_NULL_ARGUMENT);
  EXPECT_EQ(qtRead(vol(), file_, 0, &byte, nullptr), ERR_NULL_ARGUMENT);
  EXPECT_EQ(qtGetInfoByPath(vol(), nullptr, nullptr, &inode), ERR_NULL_ARGUMENT);
  EXPECT_EQ(qtGetInfoByPath(vol(), u"f", nullptr, nullptr), ERR_NULL_ARGUMENT);
  char16_t text[kNameBufferUnits];
  // A null volume counts as a null argument here, while qtVolumeStats above calls it a bad volume;
  // callers that test for one status must know which entry point they use.
  EXPECT_EQ(qtGetLabel(nullptr, text, kNameBufferUnits), ERR_NULL_ARGUMENT);
  EXPECT_EQ(qtGetLabel(vol(), nullptr, kNameBufferUnits), ERR_NULL_ARGUMENT);
  EXPECT_EQ(qtGetLabel(vol(), text, kNameAliasMinCapacity - 1), ERR_INVALID_PARAMETER);
  // The shared lock: a mutex of one unit in the driver's build, a unit of a
  // semaphore in the console build.
#if defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER
  TestOsFailNth(TestOsOp::kMutexAcquire, 1);
#else
  TestOsFailNth(TestOsOp::kSemAcquire, 1);
#endif
  EXPECT_EQ(qtGetInfo(vol(), file_, INFO_SIZE, &value), ERR_LOCK);
  EXPECT_EQ(qtGetInfo(vol(), file_, 7, &value), ERR_INVALID_PARAMETER);
  // A null result pointer is treated as a programming error, not as a status: the assertion
  // arrives as a thrown TestTerminated that names its module and line.
  try {
    qtGetInfo(vol(), file_, INFO_SIZE, nullptr);
    FAIL() << "no assertion";
  } catch (const TestTerminated& t) {
    EXPECT_EQ(t.module, "qtcore");
    EXPECT_EQ(t.line, 3547u);
  }
  ASSERT_EQ(tv_.Unmount(), ERR_NONE);
  EXPECT_EQ(qtGetInfo(vol(), file_, INFO_SIZE, &value), ERR_NOT_MOUNTED);
  EXPECT_EQ(qtVolumeStats(vol(), &stats), ERR_NOT_MOUNTED);
  EXPECT_EQ(qtGetLabel(vol(), text, kNameBufferUnits), ERR_NOT_MOUNTED);
}

TEST_F(FrameTest, ReadDirEntryChecksItsRecord) {
  DirEnumHandle e;
  EXPECT_EQ(qtReadDirEntry(nullptr), ERR_NULL_ARGUMENT);
  qtDirEnumOpen(&e, vol(), kDirRootInode);
  e.signature = 0;
  EXPECT_EQ(qtReadDirEntry(&e), ERR_BAD_HANDLE);
  qtDirEnumOpen(&e, vol(), kDirRootInode);
  // Position 8 is no place where the enumeration can continue, and the refusal must leave the
  // number alone instead of moving it to a valid entry.
  e.position = 8;
  EXPECT_EQ(qtReadDirEntry(&e), ERR_BAD_HANDLE);
  EXPECT_EQ(e.position, 8u) << "the record is as it was";
  std::vector<uint8_t> foreign(sizeof(VolumeObject), 0x5A);
  qtDirEnumOpen(&e, reinterpret_cast<VolumeObject*>(foreign.data()), kDirRootInode);
  EXPECT_EQ(qtReadDirEntry(&e), ERR_BAD_VOLUME);
  qtDirEnumOpen(&e, vol(), kDirRootInode);
  ASSERT_EQ(qtReadDirEntry(&e), ERR_NONE);
  EXPECT_EQ(Narrow(e.name), "d");
  EXPECT_EQ(e.isDirectory, 1u);
  ASSERT_EQ(qtReadDirEntry(&e), ERR_NONE);
  EXPECT_EQ(Narrow(e.name), "f");
  EXPECT_EQ(e.inode, file_);
  // Reaching the end does not move the position, so asking again gives the same answer instead of
  // running past the directory.
  const uint32_t end = e.position;
  EXPECT_EQ(qtReadDirEntry(&e), ERR_NO_MORE_ENTRIES);
  EXPECT_EQ(e.position, end);
  ASSERT_EQ(tv_.Unmount(), ERR_NONE);
  // Opening this way returns nothing and so cannot refuse an unmounted volume; the first read is
  // where it shows.
  qtDirEnumOpen(&e, vol(), kDirRootInode);
  EXPECT_EQ(qtReadDirEntry(&e), ERR_NOT_MOUNTED);
}

// ---- Events -----------------------------------------------------------------

struct EventRow {
  const char* name;
  // A rename answers to two bits, 0x4 and 0x100, and either alone must bring the commit, so it has
  // a row for each. The opposite test has to take both bits out, which is what event is for.
  uint32_t bits;   // the bits that select the operation's commit
  uint32_t event;  // all of the operation's bits
  std::function<CoreStatus(VolumeObject*, uint32_t file)> call;
};

TEST_F(EntryTest, ACommitFollowsExactlyTheOperationsWhoseBitIsInTheMask) {
  static const uint8_t data[3] = {7, 8, 9};
  const EventRow rows[] = {
      {"mkdir", TX_EVENT_MAKE_DIR, TX_EVENT_MAKE_DIR, [](VolumeObject* v, uint32_t) { return qtMakeDir(v, u"n", 0); }},
      {"rmdir", TX_EVENT_REMOVE_DIR, TX_EVENT_REMOVE_DIR, [](VolumeObject* v, uint32_t) { return qtRemoveDir(v, u"d"); }},
      {"rename by 0x4", 0x4, TX_EVENT_RENAME, [](VolumeObject* v, uint32_t) { return qtRename(v, u"f", u"d\\f"); }},
      {"rename by 0x100", 0x100, TX_EVENT_RENAME,
       [](VolumeObject* v, uint32_t) { return qtRename(v, u"d", u"e"); }},
      {"create", TX_EVENT_CREATE, TX_EVENT_CREATE,
       [](VolumeObject* v, uint32_t) {
         uint32_t inode = 0;
         return qtCreateFile(v, u"g", 0, &inode);
       }},
      {"write", TX_EVENT_WRITE, TX_EVENT_WRITE,
       [](VolumeObject* v, uint32_t f) {
         uint32_t count = 3;
         return qtWrite(v, f, 600, data, &count);
       }},
      {"write appending", TX_EVENT_WRITE, TX_EVENT_WRITE,
       [](VolumeObject* v, uint32_t f) {
         uint32_t count = 3;
         uint32_t end = 0;
         return qtWriteEx(v, f, 0, data, &count, 1, &end);
       }},
      {"set size", TX_EVENT_SET_SIZE, TX_EVENT_SET_SIZE, [](VolumeObject* v, uint32_t f) { return qtSetSize(v, f, 5); }},
      {"set size, growth not allowed", TX_EVENT_SET_SIZE, TX_EVENT_SET_SIZE,
       [](VolumeObject* v, uint32_t f) { return qtSetSizeEx(v, f, 5, 0); }},
      {"delete", TX_EVENT_DELETE, TX_EVENT_DELETE, [](VolumeObject* v, uint32_t) { return qtDeleteFile(v, u"f"); }},
      {"set info", TX_EVENT_SET_INFO, TX_EVENT_SET_INFO,
       [](VolumeObject* v, uint32_t f) { return qtSetInfo(v, f, INFO_WRITE_TIME, 12345); }},
      {"label", TX_EVENT_LABEL, TX_EVENT_LABEL, [](VolumeObject* v, uint32_t) { return qtSetLabel(v, u"VOL"); }},
  };
  for (const EventRow& row : rows) {
    // Each row runs twice, once with only its own bit and once with every bit except its own. The
    // second pass catches an operation that commits on the bit of another one.
    for (const bool selected : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (selected ? ", bit in the mask" : ", every other bit"));
      Fresh(2000);
      Dir("d");
      const uint32_t f = File("f", Bytes(600, 2));
      ASSERT_EQ(tv_.Commit(), ERR_NONE);
      const uint32_t before = Committed();
      // Set after the tree is built and committed; with the mask already in place, Dir and File
      // would make commits of their own and spoil the count.
      qtSetTransactionMask(vol(), selected ? row.bits : kTxMaskBits & ~row.event);
      // The commit just above wrote a metaroot slot, so its entry has to leave the log before the
      // call.
      tv_.dev().clearLog();
      ASSERT_EQ(row.call(vol(), f), ERR_NONE);
      EXPECT_EQ(Committed(), selected ? before + 1 : before);
      EXPECT_EQ(MetarootWritten(), selected);
      // The work is never lost: it is either committed, with nothing pending, or still waiting in
      // an open transaction.
      EXPECT_EQ(vol()->dirty, selected ? 0u : 1u);
    }
  }
}

TEST_F(EntryTest, AFailedOperationCommitsNothingAndAnEqualSizeStillCommits) {
  const uint32_t f = File("f", Bytes(100, 3));
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  const uint32_t before = Committed();
  qtSetTransactionMask(vol(), TX_EVENT_CREATE | TX_EVENT_SET_SIZE);
  uint32_t inode = 0;
  // TX_EVENT_CREATE is in the mask, so only the failure itself keeps the commit from happening.
  EXPECT_EQ(qtCreateFile(vol(), u"f", 0, &inode), ERR_NOT_DIRECTORY);
  EXPECT_EQ(Committed(), before) << "the refused create made no commit";
  // The size is already 100, so nothing changes in the file, yet the operation counts as
  // successful and its event commits.
  EXPECT_EQ(qtSetSize(vol(), f, 100), ERR_NONE);
  EXPECT_EQ(Committed(), before + 1) << "the equal size commits what was pending";
}

// ---- Disk full --------------------------------------------------------------

// A committed file of 200 blocks on a volume whose free blocks hold fewer
// than that: overwriting it needs a new block for each of its blocks (the
// committed ones are kept), and the blocks it leaves behind are free only
// after a commit.
class DiskFullTest : public EntryTest {
 protected:
  // Leaves the volume with about 140 free blocks and a committed file of 200. The filler first
  // takes all the space there is, whatever the volume uses for itself, and then gives back a known
  // amount, so the result does not depend on the overhead.
  void Fill() {
    Fresh(600);
    old_ = Bytes(200 * 512, 4);
    file_ = File("f", old_);
    ASSERT_EQ(tv_.Commit(), ERR_NONE);
    const uint32_t filler = File("g", {});
    const std::vector<uint8_t> chunk = Bytes(4096, 5);
    for (;;) {
      uint32_t count = static_cast<uint32_t>(chunk.size());
      uint32_t end = 0;
      const CoreStatus st = qtWriteEx(vol(), filler, 0, chunk.data(), &count, 1, &end);
      // Disk full is the expected way out; any other failure ends the fill.
      if (st == ERR_DISK_FULL) {
        break;
      }
      ASSERT_EQ(st, ERR_NONE);
    }
    ASSERT_EQ(tv_.Commit(), ERR_NONE);
    const uint64_t size = Info(filler, INFO_SIZE);
    // Makes sure the filler is large enough for 140 blocks to be cut off; with a smaller one the
    // subtraction below would wrap to a huge size.
    ASSERT_GT(size, 150u * 512);
    ASSERT_EQ(qtSetSize(vol(), filler, static_cast<uint32_t>(size) - 140 * 512), ERR_NONE);
    // The blocks cut off only become free with this commit. Without it the tests would start with
    // almost no space.
    ASSERT_EQ(tv_.Commit(), ERR_NONE);
  }
  std::vector<uint8_t> old_;
  uint32_t file_ = 0;
};

// The first pass uses up the free blocks, the commit then releases the old blocks already
// replaced, and the second pass writes the rest into those.
TEST_F(DiskFullTest, AWriteCommitsOnceAndContinuesWhenTheMaskHoldsDiskFull) {
  Fill();
  const std::vector<uint8_t> data = Bytes(200 * 512, 6);
  const uint32_t before = Committed();
  qtSetTransactionMask(vol(), TX_EVENT_DISK_FULL);
  uint32_t count = static_cast<uint32_t>(data.size());
  uint32_t end = 0;
  EXPECT_EQ(qtWriteEx(vol(), file_, 0, data.data(), &count, 0, &end), ERR_NONE);
  EXPECT_EQ(count, data.size()) << "the count covers both passes";
  EXPECT_EQ(end, data.size());
  EXPECT_EQ(Committed(), before + 1) << "one disk-full commit";
  EXPECT_EQ(Contents(file_), data);
  // The mask holds only the disk-full event, so the second pass is still pending and needs this
  // commit to survive the remount.
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  EXPECT_EQ(Contents(file_), data);
}

TEST_F(DiskFullTest, WithoutDiskFullInTheMaskTheWriteStopsWithAPartialCount) {
  Fill();
  const std::vector<uint8_t> data = Bytes(200 * 512, 6);
  const uint32_t before = Committed();
  uint32_t count = static_cast<uint32_t>(data.size());
  EXPECT_EQ(qtWrite(vol(), file_, 0, data.data(), &count), ERR_DISK_FULL);
  // Both bounds matter: a count of 0 would mean nothing was tried, and the full size would mean
  // that the volume was not really short of space.
  ASSERT_GT(count, 0u);
  ASSERT_LT(count, data.size());
  std::vector<uint8_t> expected(data.begin(), data.begin() + count);
  // Blocks are replaced from the front and the size does not change, so behind the first count
  // bytes the file still shows its old content.
  expected.insert(expected.end(), old_.begin() + count, old_.end());
  EXPECT_EQ(Contents(file_), expected) << "the bytes written, then the old ones";
  EXPECT_EQ(Committed(), before);
}

TEST_F(DiskFullTest, AnAppendThatCannotGrowCommitsAndGrowsOnTheRetry) {
  Fill();
  // The deletion stays uncommitted, so the first try to grow by 200 blocks finds only the 140 or
  // so that Fill left. The commit made for disk full frees the blocks of g, and the retry then
  // fits.
  ASSERT_EQ(qtDeleteFile(vol(), u"g"), ERR_NONE);  // its blocks are free after a commit
  const std::vector<uint8_t> tail = Bytes(200 * 512, 7);
  qtSetTransactionMask(vol(), TX_EVENT_DISK_FULL);
  uint32_t count = static_cast<uint32_t>(tail.size());
  uint32_t end = 0;
  EXPECT_EQ(qtWriteEx(vol(), file_, 0, tail.data(), &count, 1, &end), ERR_NONE);
  EXPECT_EQ(count, tail.size());
  // Both parts are 102400 bytes long, so the end is 204800; the offset 0 passed in has no
  // influence on an append.
  EXPECT_EQ(end, old_.size() + tail.size());
  std::vector<uint8_t> both = old_;
  both.insert(both.end(), tail.begin(), tail.end());
  EXPECT_EQ(Contents(file_), both);
}

// ---- Statistics -------------------------------------------------------------

TEST_F(EntryTest, StatisticsCountFreeBlocksAboveTheReserve) {
  struct Row {
    const char* name;
    uint32_t count0;
    uint32_t count1;
    uint32_t reserve;
    uint32_t mask;
    uint32_t free;
  };
  // The free number is the count, plus the freed blocks if the mask has TX_EVENT_DISK_FULL, minus
  // the reserve, and never below 0: 30 + 5 - 21 = 14 with the bit, 30 - 21 = 9 without it, and 10
  // - 21 gives 0 instead of wrapping.
  const Row rows[] = {
      {"30 free, reserve 21", 30, 0, 21, 0, 9},
      {"10 free, reserve 21: none", 10, 0, 21, 0, 0},
      {"freed blocks count with 0x1000", 30, 5, 21, TX_EVENT_DISK_FULL, 14},
      {"and not without it", 30, 5, 21, kTxMaskBits & ~TX_EVENT_DISK_FULL, 9},
      {"no reserve", 30, 0, 0, 0, 30},
  };
  // The rows overwrite the volume's own counters, so the real values are kept and put back before
  // anything else uses them.
  const uint32_t savedCount0 = qtLoad32(vol()->metaroot, kMetaFreeCount);
  const uint32_t savedCount1 = vol()->count1;
  const uint32_t savedReserve = vol()->reserve;
  for (const Row& row : rows) {
    // The count is patched in the metaroot in memory, which sets an exact number without
    // allocating blocks.
    qtStore32(vol()->metaroot, kMetaFreeCount, row.count0);
    vol()->count1 = row.count1;
    vol()->reserve = row.reserve;
    qtSetTransactionMask(vol(), row.mask);
    VolumeStats stats;
    std::memset(&stats, 0xEE, sizeof(stats));
    ASSERT_EQ(qtVolumeStats(vol(), &stats), ERR_NONE) << row.name;
    EXPECT_EQ(stats.freeBlocks, row.free) << row.name;
    // Used is what is left of the total, so the reserve shows up as used: with 9 free, 1991 of the
    // 2000 blocks.
    EXPECT_EQ(stats.usedBlocks, 2000u - row.free) << row.name;
  }
  qtStore32(vol()->metaroot, kMetaFreeCount, savedCount0);
  vol()->count1 = savedCount1;
  vol()->reserve = savedReserve;
  VolumeStats stats{};
  ASSERT_EQ(qtVolumeStats(vol(), &stats), ERR_NONE);
  EXPECT_EQ(sizeof(VolumeStats), 40u);
  EXPECT_EQ(stats.blockSize, 512u);
  EXPECT_EQ(stats.totalBlocks, 2000u);
  EXPECT_EQ(stats.formatTime, tv_.layout().formatTime);
  EXPECT_EQ(stats.inlineCapacity, 512u - 64);
  EXPECT_EQ(stats.limit1, vol()->limit1);
  EXPECT_EQ(stats.limit2, vol()->limit2);
  EXPECT_EQ(stats.limit3, vol()->limit3);
  vol()->errorState = 1;
  EXPECT_EQ(qtVolumeStats(vol(), &stats), ERR_NONE) << "statistics work in the error state";
}

// ---- Requests 63 and 64, and opening a file by path ------------------------------

// Request 63 resolves a path of any kind; qtOpenFile only an existing file
// (its out number 0xFFFFFFFF until found). Both are reads: the error state
// does not matter.
TEST_F(EntryTest, PathToInodeResolvesAnyKindAndOpenFileOnlyAFile) {
  Dir("a");
  const uint32_t b = File("a\\b", {});
  ASSERT_EQ(qtSetLabel(vol(), u"VOL"), ERR_NONE);
  constexpr uint32_t kNone = 0xFFFFFFFF;
  struct Row {
    const char16_t* path;
    CoreStatus status;  // request 63
    uint32_t inode;
    CoreStatus open;  // qtOpenFile
    uint32_t opened;
  };
  // An inode of 0 means the number is not compared. The label and its alias .tfs0004 are not found
  // by path, even though the root holds an entry for them. With a null path the out number keeps
  // its 0xDEAD, so the pointers are checked before it is set to 0xFFFFFFFF.
  const Row rows[] = {
      {u"\\", ERR_NONE, kDirRootInode, ERR_IS_DIRECTORY, kNone},
      {u"", ERR_NONE, kDirRootInode, ERR_IS_DIRECTORY, kNone},
      {u"a", ERR_NONE, 0, ERR_IS_DIRECTORY, kNone},
      {u"a\\b", ERR_NONE, b, ERR_NONE, b},
      {u"\\A\\B", ERR_NONE, b, ERR_NONE, b},
      {u"a\\x", ERR_NOT_FOUND, 0, ERR_NOT_FOUND, kNone},
      {u"x\\b", ERR_BAD_PATH, 0, ERR_BAD_PATH, kNone},
      {u"a\\b\\c", ERR_BAD_PATH, 0, ERR_BAD_PATH, kNone},
      {u"VOL", ERR_NOT_FOUND, 0, ERR_NOT_FOUND, kNone},
      {u".tfs0004", ERR_NOT_FOUND, 0, ERR_NOT_FOUND, kNone},
      {nullptr, ERR_NULL_ARGUMENT, 0, ERR_NULL_ARGUMENT, 0xDEAD},
  };
  for (const Row& row : rows) {
    const std::string name = row.path != nullptr ? Narrow(row.path) : "null";
    PathToInodeRecord r{0xDEAD, row.path};
    EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_PATH_TO_INODE, &r), row.status) << name;
    if (row.status == ERR_NONE && row.inode != 0) {
      EXPECT_EQ(r.inode, row.inode) << name;
    }
    uint32_t opened = 0xDEAD;
    EXPECT_EQ(qtOpenFile(vol(), row.path, &opened), row.open) << name;
    EXPECT_EQ(opened, row.opened) << name;
  }
  uint32_t opened = 0xDEAD;
  // Unlike most entry points, qtOpenFile counts a null volume among the null arguments and leaves
  // the out number untouched.
  EXPECT_EQ(qtOpenFile(nullptr, u"a\\b", &opened), ERR_NULL_ARGUMENT);
  EXPECT_EQ(opened, 0xDEADu);
  EXPECT_EQ(qtOpenFile(vol(), u"a\\b", nullptr), ERR_NULL_ARGUMENT);
  vol()->errorState = 1;
  PathToInodeRecord r{0, u"a\\b"};
  EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_PATH_TO_INODE, &r), ERR_NONE) << "a read";
  EXPECT_EQ(qtOpenFile(vol(), u"a\\b", &opened), ERR_NONE) << "a read";
  EXPECT_EQ(opened, b);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  ASSERT_EQ(tv_.Unmount(), ERR_NONE);
  EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_PATH_TO_INODE, &r), ERR_NOT_MOUNTED);
  EXPECT_EQ(qtOpenFile(vol(), u"a\\b", &opened), ERR_NOT_MOUNTED);
  // The number held b from the call before, so it is reset even when the volume turns out not to
  // be mounted.
  EXPECT_EQ(opened, kNone);
}

TEST_F(EntryTest, PreallocateGivesAFileOneRunAndRefusesTheRest) {
  Dir("d");
  const uint32_t f = File("f", Bytes(3000, 9));
  struct Row {
    const char* name;
    uint32_t inode;
    uint32_t size;
    CoreStatus status;
  };
  // The refused rows come first because the last one changes the file. limit3 + 1 is the smallest
  // size that is too large.
  const Row rows[] = {
      {"the inode map", 1, 2000, ERR_INVALID_PARAMETER},
      {"the root", kDirRootInode, 2000, ERR_INVALID_PARAMETER},
      {"a directory", Inode("d"), 2000, ERR_INVALID_PARAMETER},
      {"the bad-block file", 3, 2000, ERR_INVALID_PARAMETER},
      {"the label", 4, 2000, ERR_INVALID_PARAMETER},
      {"beyond the largest file", f, vol()->limit3 + 1, ERR_TOO_LARGE},
      {"a file", f, 2000, ERR_NONE},
  };
  for (const Row& row : rows) {
    PreallocateRecord r{row.inode, row.size, 0, 0, 0};
    EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_PREALLOCATE, &r), row.status) << row.name;
    if (row.status == ERR_NONE) {
      // 2000 bytes need 4 blocks of 512. The file held 3000 bytes before, so the request also sets
      // a smaller size and does not only add space.
      EXPECT_EQ(r.blockCount, 4u) << row.name;
      EXPECT_EQ(r.word, kSigInod) << row.name;
      EXPECT_EQ(Info(f, INFO_SIZE), 2000u);
    }
  }
  PreallocateRecord r{f, 2000, 0, 0, 0};
  vol()->errorState = 1;
  EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_PREALLOCATE, &r), ERR_READ_ONLY);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  ASSERT_EQ(tv_.Unmount(), ERR_NONE);
  EXPECT_EQ(qtVolumeRequest(vol(), VOLREQ_PREALLOCATE, &r), ERR_NOT_MOUNTED);
}

// ---- Operation rows ---------------------------------------------------------

// The tree the rows run on: \d and \d\e directories, \f a file of 1000
// bytes, \g a directory holding \g\x, and the label "VOL".
class OperationTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    Dir("d");
    Dir("d\\e");
    f_ = File("f", Bytes(1000, 10));
    Dir("g");
    File("g\\x", Bytes(10, 11));
    ASSERT_EQ(qtSetLabel(vol(), u"VOL"), ERR_NONE);
    // The rows depend on this commit: they remount after each refusal and expect this very tree
    // back.
    ASSERT_EQ(tv_.Commit(), ERR_NONE);
  }
  uint32_t f_ = 0;
};

struct RefusalRow {
  const char* name;
  std::function<CoreStatus(VolumeObject*, uint32_t file)> call;
  CoreStatus status;
};

// One unit more than the 259 that the label test accepts. It lives at namespace scope because the
// rows keep only a pointer to its text.
const std::u16string kName260(260, u'n');

TEST_F(OperationTest, RefusedOperationsLeaveTheTreeAsItWas) {
  static const uint8_t data[2] = {1, 2};
  // The number is captured by copy, since the parameter is gone by the time a row runs.
  auto writeTo = [](uint32_t inode) {
    return [inode](VolumeObject* v, uint32_t) {
      uint32_t count = 2;
      return qtWrite(v, inode, 0, data, &count);
    };
  };
  auto create = [](const char16_t* path) {
    return [path](VolumeObject* v, uint32_t) {
      uint32_t inode = 0;
      return qtCreateFile(v, path, 0, &inode);
    };
  };
  // Some rows fix which refusal wins. Renaming the root below itself is ERR_ROOT, so the root is
  // noticed before the descendant. The label cannot be found for deleting, removing or renaming,
  // yet its name is taken when something new wants it, in any case of letters. Size 1001 is one
  // byte more than f has, the least growth there is.
  const RefusalRow rows[] = {
      {"rmdir of the root", [](VolumeObject* v, uint32_t) { return qtRemoveDir(v, u"\\"); }, ERR_ROOT},
      {"rmdir of the empty path", [](VolumeObject* v, uint32_t) { return qtRemoveDir(v, u""); }, ERR_ROOT},
      {"rmdir of a directory with one entry", [](VolumeObject* v, uint32_t) { return qtRemoveDir(v, u"g"); },
       ERR_DIR_NOT_EMPTY},
      {"rmdir of a file", [](VolumeObject* v, uint32_t) { return qtRemoveDir(v, u"f"); }, ERR_NOT_DIRECTORY},
      {"rmdir of the label", [](VolumeObject* v, uint32_t) { return qtRemoveDir(v, u"VOL"); }, ERR_NOT_FOUND},
      {"delete of a directory", [](VolumeObject* v, uint32_t) { return qtDeleteFile(v, u"d"); }, ERR_IS_DIRECTORY},
      {"delete of a missing name", [](VolumeObject* v, uint32_t) { return qtDeleteFile(v, u"nope"); },
       ERR_NOT_FOUND},
      {"delete through a missing parent", [](VolumeObject* v, uint32_t) { return qtDeleteFile(v, u"nope\\x"); },
       ERR_BAD_PATH},
      {"delete of the label", [](VolumeObject* v, uint32_t) { return qtDeleteFile(v, u"VOL"); }, ERR_NOT_FOUND},
      {"rename into a descendant", [](VolumeObject* v, uint32_t) { return qtRename(v, u"d", u"d\\e\\x"); },
       ERR_BAD_PATH},
      {"rename into itself", [](VolumeObject* v, uint32_t) { return qtRename(v, u"d", u"d\\x"); }, ERR_BAD_PATH},
      {"rename of the root", [](VolumeObject* v, uint32_t) { return qtRename(v, u"\\", u"x"); }, ERR_ROOT},
      {"rename of the root below itself", [](VolumeObject* v, uint32_t) { return qtRename(v, u"\\", u"d\\x"); },
       ERR_ROOT},
      {"rename onto another entry", [](VolumeObject* v, uint32_t) { return qtRename(v, u"f", u"g"); }, ERR_EXISTS},
      {"rename onto the label", [](VolumeObject* v, uint32_t) { return qtRename(v, u"f", u"VOL"); }, ERR_EXISTS},
      {"rename of a missing name", [](VolumeObject* v, uint32_t) { return qtRename(v, u"nope", u"x"); },
       ERR_NOT_FOUND},
      {"rename of the label", [](VolumeObject* v, uint32_t) { return qtRename(v, u"VOL", u"x"); }, ERR_NOT_FOUND},
      {"rename to a refused character", [](VolumeObject* v, uint32_t) { return qtRename(v, u"f", u"a:b"); },
       ERR_BAD_PATH},
      {"mkdir over a file", [](VolumeObject* v, uint32_t) { return qtMakeDir(v, u"f", 0); }, ERR_NOT_DIRECTORY},
      {"mkdir over a directory", [](VolumeObject* v, uint32_t) { return qtMakeDir(v, u"d", 0); }, ERR_IS_DIRECTORY},
      {"mkdir over the label", [](VolumeObject* v, uint32_t) { return qtMakeDir(v, u"vol", 0); },
       ERR_NOT_DIRECTORY},
      {"mkdir in a missing parent", [](VolumeObject* v, uint32_t) { return qtMakeDir(v, u"nope\\x", 0); },
       ERR_BAD_PATH},
      {"mkdir through a file", [](VolumeObject* v, uint32_t) { return qtMakeDir(v, u"f\\x", 0); }, ERR_BAD_PATH},
      {"mkdir of the root", [](VolumeObject* v, uint32_t) { return qtMakeDir(v, u"\\", 0); }, ERR_BAD_PATH},
      {"create with a refused character", create(u"x:y"), ERR_BAD_PATH},
      {"create of an alias name", create(u".tfs12"), ERR_BAD_PATH},
      {"create of a name of 260 units", create(kName260.c_str()), ERR_BAD_PATH},
      {"write to inode 0", writeTo(0), ERR_INVALID_PARAMETER},
      {"write to the inode map", writeTo(1), ERR_INVALID_PARAMETER},
      {"write to the bad-block file", writeTo(3), ERR_INVALID_PARAMETER},
      {"write to the label", writeTo(4), ERR_INVALID_PARAMETER},
      {"write to a directory", writeTo(kDirRootInode), ERR_ACCESS},
      {"set size of the inode map", [](VolumeObject* v, uint32_t) { return qtSetSize(v, 1, 0); },
       ERR_INVALID_PARAMETER},
      {"set size beyond the largest file",
       [](VolumeObject* v, uint32_t f) { return qtSetSizeEx(v, f, v->limit3 + 1, 1); }, ERR_TOO_LARGE},
      {"growth not allowed", [](VolumeObject* v, uint32_t f) { return qtSetSizeEx(v, f, 1001, 0); }, ERR_NO_GROWTH},
      {"a directory cut by size", [](VolumeObject* v, uint32_t) { return qtSetSize(v, kDirRootInode, 16); },
       ERR_ACCESS},
      {"set info of code 1", [](VolumeObject* v, uint32_t f) { return qtSetInfo(v, f, INFO_SIZE, 5); },
       ERR_INVALID_PARAMETER},
      {"set info of code 6", [](VolumeObject* v, uint32_t f) { return qtSetInfo(v, f, INFO_LINK_COUNT, 2); },
       ERR_INVALID_PARAMETER},
      {"set info of an unknown code", [](VolumeObject* v, uint32_t f) { return qtSetInfo(v, f, 9, 0); },
       ERR_UNKNOWN_CODE},
      {"set info of the label inode",
       [](VolumeObject* v, uint32_t) { return qtSetInfo(v, 4, INFO_ATTRIBUTES, kInodeHidden); },
       ERR_INVALID_PARAMETER},
      {"set info of the bad-block file",
       [](VolumeObject* v, uint32_t) { return qtSetInfo(v, 3, INFO_ATTRIBUTES, kInodeHidden); },
       ERR_INVALID_PARAMETER},
      {"set info of inode 0", [](VolumeObject* v, uint32_t) { return qtSetInfo(v, 0, INFO_CREATION_TIME, 1); },
       ERR_INVALID_PARAMETER},
      {"set the label bit", [](VolumeObject* v, uint32_t f) { return qtSetInfo(v, f, INFO_ATTRIBUTES, kInodeLabel); },
       ERR_INVALID_PARAMETER},
      {"a label with a separator", [](VolumeObject* v, uint32_t) { return qtSetLabel(v, u"d\\x"); }, ERR_BAD_PATH},
      {"a label of a lone separator", [](VolumeObject* v, uint32_t) { return qtSetLabel(v, u"\\"); }, ERR_BAD_PATH},
      {"a label of 260 units",
       [](VolumeObject* v, uint32_t) { return qtSetLabel(v, std::u16string(260, u'L').c_str()); }, ERR_BAD_PATH},
      {"a label with a refused character", [](VolumeObject* v, uint32_t) { return qtSetLabel(v, u"a:b"); },
       ERR_BAD_PATH},
      {"a label naming a file", [](VolumeObject* v, uint32_t) { return qtSetLabel(v, u"F"); }, ERR_EXISTS},
  };
  const std::string tree = Tree();
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(vol(), f_), row.status);
    EXPECT_EQ(Tree(), tree);
    EXPECT_EQ(Label(), "VOL");
    EXPECT_EQ(Contents(f_), Bytes(1000, 10));
    // A refusal is an ordinary answer and must not put the volume into the error state.
    EXPECT_EQ(vol()->errorState, 0u);
    // Remounting drops whatever was pending and reads the committed state again, so the last check
    // covers the device and not only memory.
    ASSERT_EQ(tv_.Remount(), ERR_NONE);
    EXPECT_EQ(Tree(), tree) << "after a remount";
  }
}

TEST_F(EntryTest, EntriesNamingFixedInodesAreNeverChangedThrough) {
  // Crafted root entries for the inode map (1), the bad-block file (3) and
  // the label (4), as files and as a directory.
  std::vector<uint8_t> root;
  // Ordinary creation does not hand out these inode numbers, so the entry bytes are built by hand
  // and put into the root directly.
  for (const auto& [name, inode, kind] : {std::tuple<const char16_t*, uint32_t, uint8_t>{u"m", 1, kDirKindFile},
                                          {u"b", 3, kDirKindFile},
                                          {u"l", 4, kDirKindFile},
                                          {u"n", 1, kDirKindDirectory}}) {
    const std::vector<uint8_t> entry = TestDirEntryBytes(name, inode, kind);
    root.insert(root.end(), entry.begin(), entry.end());
  }
  ASSERT_EQ(TestDirInstall(vol(), kDirRootInode, root), ERR_NONE);
  // Committed first, so that dirty being 0 after each call shows that the call itself began
  // nothing.
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  const struct {
    const char* name;
    std::function<CoreStatus()> call;
  } rows[] = {
      {"delete through an entry for the map", [&] { return qtDeleteFile(vol(), u"m"); }},
      {"delete through an entry for the bad-block file", [&] { return qtDeleteFile(vol(), u"b"); }},
      {"delete through an entry for the label", [&] { return qtDeleteFile(vol(), u"l"); }},
      {"rename of an entry for the map", [&] { return qtRename(vol(), u"m", u"x"); }},
      {"rename of an entry for the label", [&] { return qtRename(vol(), u"l", u"x"); }},
      {"rmdir through a directory entry for the map", [&] { return qtRemoveDir(vol(), u"n"); }},
  };
  for (const auto& row : rows) {
    tv_.dev().clearLog();
    EXPECT_EQ(row.call(), ERR_INVALID_PARAMETER) << row.name;
    EXPECT_EQ(vol()->dirty, 0u) << row.name;
    std::vector<uint8_t> now;
    ASSERT_EQ(TestDirBytes(vol(), kDirRootInode, &now), ERR_NONE);
    // The raw bytes of the root are compared because Tree would follow the entry n and read the
    // inode map as a directory.
    EXPECT_EQ(now, root) << row.name;
  }
  uint8_t head[4] = {};
  uint32_t count = sizeof head;
  // The ban is on changes only: a read through the entry m reaches the start of the inode map.
  EXPECT_EQ(qtRead(vol(), Inode("m"), 0, head, &count), ERR_NONE) << "reads of the map stay allowed";
  EXPECT_EQ(qtLoad32(head, 0), kSigIndx);
}

TEST_F(OperationTest, LabelsAreSetReplacedAndRemoved) {
  struct Row {
    const char16_t* text;
    std::string label;  // what qtGetLabel gives afterwards
  };
  // Spaces in front and spaces and dots at the end are cut off, and what is left decides: "Data"
  // is set, while three spaces count as empty text and remove the label. Removing a label that is
  // not there succeeds too. The rows build on each other, so their order matters.
  const Row rows[] = {
      {u"Vol", "Vol"},  // the same name in other case: a new entry for inode 4
      {u"  Data  ..", "Data"},
      {u"", "<11>"},
      {u"Again", "Again"},
      {u"   ", "<11>"},
      {u"", "<11>"},  // no label to remove
  };
  for (const Row& row : rows) {
    EXPECT_EQ(qtSetLabel(vol(), row.text), ERR_NONE) << Narrow(row.text);
    EXPECT_EQ(Label(), row.label) << Narrow(row.text);
  }
  const std::u16string longest(259, u'L');
  EXPECT_EQ(qtSetLabel(vol(), longest.c_str()), ERR_NONE);
  EXPECT_EQ(Label(), Narrow(longest));
  // The smallest buffer qtGetLabel accepts, far too short for 259 units.
  char16_t small[kNameAliasMinCapacity];
  EXPECT_EQ(qtGetLabel(vol(), small, kNameAliasMinCapacity), ERR_NONE);
  EXPECT_EQ(Narrow(small), ".tfs0004") << "a label that does not fit is shown by its alias";
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  EXPECT_EQ(Label(), Narrow(longest));
  uint32_t labels = 0;
  DirEnumHandle e;
  qtDirEnumOpen(&e, vol(), kDirRootInode);
  while (qtReadDirEntry(&e) == ERR_NONE) {
    labels += e.isLabel;
  }
  // After all these replacements just one label entry may be left, so setting a label has to take
  // the old entry away.
  EXPECT_EQ(labels, 1u);
}

// A move changes only where an entry hangs: the inode number stays, and g takes its file x along.
// A new name that differs only in case, or not at all, must not be refused as existing, since the
// entry it meets is the one being renamed.
TEST_F(OperationTest, RenameMovesEntriesAcrossDirectories) {
  ASSERT_EQ(qtRename(vol(), u"f", u"d\\e\\moved"), ERR_NONE);
  EXPECT_EQ(Inode("d\\e\\moved"), f_);
  ASSERT_EQ(qtRename(vol(), u"g", u"d\\g2"), ERR_NONE);
  EXPECT_EQ(Contents(Inode("d\\g2\\x")), Bytes(10, 11));
  ASSERT_EQ(qtRename(vol(), u"d\\e\\moved", u"d\\e\\MOVED"), ERR_NONE) << "a change of case";
  ASSERT_EQ(qtRename(vol(), u"d\\e\\MOVED", u"d\\e\\MOVED"), ERR_NONE) << "onto itself";
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  const uint32_t d = Inode("d");
  const uint32_t e = Inode("d\\e");
  const uint32_t g2 = Inode("d\\g2");
  // Directory sizes are asked for instead of written down, since they depend on the form of the
  // entries and not on what the test is about.
  const std::string sizes = std::to_string(Info(d, INFO_SIZE)) + " ";
  EXPECT_EQ(Tree(), "dir \\d #" + std::to_string(d) + " " + sizes + "4096\n" +                           //
                        "dir \\d\\e #" + std::to_string(e) + " " + std::to_string(Info(e, INFO_SIZE)) + " 4096\n" +                              //
                        "file \\d\\e\\MOVED #" + std::to_string(f_) + " 1000 256\n" +                  //
                        "dir \\d\\g2 #" + std::to_string(g2) + " " + std::to_string(Info(g2, INFO_SIZE)) + " 4096\n" +                            //
                        "file \\d\\g2\\x #" + std::to_string(Inode("d\\g2\\x")) + " 10 256\n" +     //
                        "label \\VOL #4 0 8192\n");
}

TEST_F(OperationTest, NewInodesKeepOnlyTheAttributeBits) {
  uint32_t inode = 0;
  ASSERT_EQ(qtCreateFile(vol(), u"n", 0xFFFF, &inode), ERR_NONE);
  // Of the 0xFFFF asked for, only 0x0F00 is kept. The directory bit 0x1000 and the label bit
  // 0x2000 are dropped, so a caller cannot turn a file into something else; qtMakeDir adds 0x1000
  // itself, which gives 0x1F00.
  EXPECT_EQ(Info(inode, INFO_ATTRIBUTES), 0x0F00u);
  ASSERT_EQ(qtMakeDir(vol(), u"m", 0xFFFF), ERR_NONE);
  EXPECT_EQ(Info(Inode("m"), INFO_ATTRIBUTES), 0x1F00u);
  File("m\\inside", Bytes(600, 12));  // a directory of depth 0 grows normally
  EXPECT_EQ(Contents(Inode("m\\inside")), Bytes(600, 12));
}

TEST_F(OperationTest, InformationValuesAreSixtyFourBits) {
  // The two halves differ and neither is zero, so a value cut to 32 bits or with its halves
  // swapped would not compare equal.
  const uint64_t when = 0x0123456789ABCDEFull;
  ASSERT_EQ(qtSetInfo(vol(), f_, INFO_CREATION_TIME, when), ERR_NONE);
  EXPECT_EQ(Info(f_, INFO_CREATION_TIME), when);
  ASSERT_EQ(qtSetInfo(vol(), f_, INFO_ATTRIBUTES, kInodeReadOnly | kInodeArchive), ERR_NONE);
  EXPECT_EQ(Info(f_, INFO_ATTRIBUTES), 0x0900u);
  EXPECT_EQ(Info(f_, INFO_LINK_COUNT), 1u);
  // The label's inode can be asked by number although no path leads to it.
  EXPECT_EQ(Info(4, INFO_ATTRIBUTES), kInodeLabel);
  uint32_t attributes = 0;
  uint32_t inode = 0;
  ASSERT_EQ(qtGetInfoByPath(vol(), u"\\", &attributes, &inode), ERR_NONE);
  EXPECT_EQ(inode, kDirRootInode);
  EXPECT_EQ(attributes, kInodeDirectory);
  // Reads of the inode map stay allowed.
  uint8_t head[8] = {};
  uint32_t count = sizeof head;
  EXPECT_EQ(qtRead(vol(), 1, 0, head, &count), ERR_NONE);
  EXPECT_EQ(qtLoad32(head, 0), kSigIndx);
}

TEST_F(OperationTest, GrowthBySizeReadsAsZeros) {
  // Byte 600 lies inside the second block, so the cut leaves old bytes behind it in the same
  // block. After growing again, bytes 600 to 999 must read as zeros and not as the earlier
  // content.
  ASSERT_EQ(qtSetSize(vol(), f_, 600), ERR_NONE);
  ASSERT_EQ(qtSetSize(vol(), f_, 5000), ERR_NONE);
  std::vector<uint8_t> expected = Bytes(1000, 10);
  expected.resize(600);
  expected.resize(5000, 0);
  EXPECT_EQ(Contents(f_), expected);
  ASSERT_EQ(qtSetSize(vol(), f_, 0), ERR_NONE);
  // 100 bytes fit into the 448 that an inode of this block size can hold itself, so the file goes
  // back from blocks to inline data, with zeros there too.
  ASSERT_EQ(qtSetSize(vol(), f_, 100), ERR_NONE) << "inline again";
  EXPECT_EQ(Contents(f_), std::vector<uint8_t>(100, 0));
  EXPECT_EQ(qtSetSize(vol(), Inode("d"), 5000), ERR_ACCESS) << "a directory does not grow by size";
}

TEST_F(OperationTest, DeleteAndRemoveFreeEverything) {
  VolumeStats before{};
  ASSERT_EQ(qtVolumeStats(vol(), &before), ERR_NONE);
  // 300000 bytes fill 586 blocks, so the file also needs blocks to find its data, and those must
  // come back as well for the free counts to match.
  const uint32_t big = File("big", Bytes(300000, 13));
  Dir("d\\e\\deep");
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  ASSERT_EQ(qtDeleteFile(vol(), u"big"), ERR_NONE);
  ASSERT_EQ(qtRemoveDir(vol(), u"d\\e\\deep"), ERR_NONE);
  // Freed blocks count as free only after a commit, so the second statistics have to wait for it.
  ASSERT_EQ(tv_.Commit(), ERR_NONE);
  VolumeStats after{};
  ASSERT_EQ(qtVolumeStats(vol(), &after), ERR_NONE);
  EXPECT_EQ(after.freeBlocks, before.freeBlocks);
  uint64_t value = 0;
  EXPECT_EQ(qtGetInfo(vol(), big, INFO_SIZE, &value), ERR_BAD_HANDLE) << "the inode is gone";
  // From here the tree is taken down from the inside out, because a directory that still has an
  // entry cannot be removed.
  ASSERT_EQ(qtDeleteFile(vol(), u"g\\x"), ERR_NONE);
  ASSERT_EQ(qtRemoveDir(vol(), u"g"), ERR_NONE);
  ASSERT_EQ(qtRemoveDir(vol(), u"d\\e"), ERR_NONE);
  ASSERT_EQ(qtRemoveDir(vol(), u"d"), ERR_NONE);
  ASSERT_EQ(qtDeleteFile(vol(), u"f"), ERR_NONE);
  EXPECT_EQ(Tree(), "label \\VOL #4 0 8192\n");
}

// ---- Rename undo ------------------------------------------------------------

// From the k-th fail-point call on, every call fails (k = 0: none), so that
// an operation and its undo both meet the failure.
uint32_t gFailFrom = 0;
// Counts the calls even when none is to fail, which is how the test learns how many fail points a
// rename passes. It has to be set back to 0 before each run.
uint32_t gFailCalls = 0;
CoreStatus FailFromHook(QtFailPoint point) {
  ++gFailCalls;
  if (gFailFrom == 0 || gFailCalls < gFailFrom) {
    return ERR_NONE;
  }
  // Each point fails with a status that suits it: the two block points report a full disk, the
  // others a failed read.
  return point == kFailBlockAlloc || point == kFailBlockBranch ? ERR_DISK_FULL : ERR_DEVICE_READ;
}

TEST_F(OperationTest, ARenameThatFailsEitherUndoesOrEntersTheErrorState) {
  const std::string tree = Tree();
  // A first run without failures counts the fail points, so the loop below covers them all and
  // needs no fixed number.
  gFailFrom = 0;
  gFailCalls = 0;
  qtFailHook = FailFromHook;
  ASSERT_EQ(qtRename(vol(), u"d\\e", u"g\\e2"), ERR_NONE);
  // The hook is taken out before anything else runs; otherwise the remount and the tree listing
  // would fail as well.
  qtFailHook = nullptr;
  const uint32_t calls = gFailCalls;
  ASSERT_GT(calls, 0u);
  // The rename was not committed, so the remount takes it back and the loop starts from the
  // original tree.
  ASSERT_EQ(tv_.Remount(), ERR_NONE);
  uint32_t undoFailures = 0;
  for (uint32_t k = 1; k <= calls; ++k) {
    SCOPED_TRACE("every fail point from call " + std::to_string(k));
    gFailFrom = k;
    gFailCalls = 0;
    qtFailHook = FailFromHook;
    const CoreStatus st = qtRename(vol(), u"d\\e", u"g\\e2");
    qtFailHook = nullptr;
    // With k no larger than the number of calls at least one fail point is hit, and a success here
    // would mean that a failure was swallowed.
    EXPECT_NE(st, ERR_NONE);
    // Two endings are allowed. If the undo worked, the tree must be exactly the old one at once;
    // if it failed too, the tree in memory may be half changed, so it is not compared until the
    // remount has brought back the committed state.
    if (vol()->errorState != 0) {
      undoFailures += st == ERR_CORRUPT ? 1 : 0;
    } else {
      EXPECT_EQ(Tree(), tree) << "status " << st;
    }
    ASSERT_EQ(tv_.Remount(), ERR_NONE);
    EXPECT_EQ(Tree(), tree);
  }
  // Guards the test itself: if no k made the undo fail, the branch for the error state would never
  // have been tried and the loop would prove less than it seems to.
  EXPECT_GT(undoFailures, 0u) << "some failure reached the undo of the new entry";
}

}  // namespace

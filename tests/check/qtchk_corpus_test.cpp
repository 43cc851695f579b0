// The checker's corpus: damaged volumes, each a row of data (its base
// fixture, a patch found through the volume's own structures, the switches,
// the exit status and a golden file of the whole standard output written
// from what the checker is to print). Static rows run qntcheck itself on an
// image file; fault rows run the checker in-process over the
// fault-injecting device, with the fault armed once the volume is mounted.
// Every row also shows that the check changed nothing: the image file is
// byte for byte the same, and in-process the device saw no write.
//
// Golden files (tests/check/corpus/<name>.out) hold the bytes printed, with
// {T} for the title and sign-on, {K} for the core's banner and sign-on (in
// process it was printed by an earlier open), and {NAME} for a value the
// row's patch names (a block or number it chose).
#define _FILE_OFFSET_BITS 64

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/vslassert.h"
#include "core/qtdir.h"
#include "core/qtdisk.h"
#include "core/qtinodcm.h"
#include "core/qtvolume.h"
#include "tests/check/checkfixture.h"
#include "tests/support/testcheck.h"
#include "tests/support/testos.h"
#include "tests/support/testpatch.h"
#include "tests/support/testprog.h"
#include "tests/support/testvolume.h"

#ifndef QT_CORPUS_DIR
#error "QT_CORPUS_DIR names the folder of the golden files"
#endif

namespace {

using Values = std::map<std::string, std::string>;
using Patch = std::function<void(TestPatcher& p, Values& v)>;

// A fault row's fault: armed on the device before the open, or once the
// volume is mounted (poke alters the medium under the core's cache).
struct Fault {
  // Takes no Values, so only an after hook can supply a value for the golden text.
  std::function<void(TestDevice& dev, const TestPatcher& p)> before;
  std::function<void(TestDevice& dev, const TestPatcher& p, Values& v)> after;
};

// The golden name is kept apart from the id so that several rows can expect the same output: all
// six X2 rows, and X3 as well, compare with X2.out.
struct CorpusRow {
  // The defaults let a static row end at its exit status. The arguments are positional, so a row
  // with a fault has to spell out its switches first, even when they are the usual -i.
  CorpusRow(std::string id_, std::string golden_, CheckBase base_, Patch patch_, int exit_,
            std::vector<std::string> switches_ = {"-i"}, Fault fault_ = {})
      : id(std::move(id_)), golden(std::move(golden_)), base(base_), patch(std::move(patch_)), exit(exit_),
        switches(std::move(switches_)), fault(std::move(fault_)) {}
  std::string id;
  std::string golden;
  CheckBase base;
  Patch patch;
  int exit;
  std::vector<std::string> switches;
  Fault fault;  // a fault row when either is set

  // An empty std::function converts to false, so a row built with the default Fault runs the
  // program on an image file. One armed hook of the two is enough to move the row in-process.
  bool inProcess() const { return fault.before || fault.after; }
};

// googletest finds this by argument-dependent lookup and prints the id for a failing parameter.
// Without it the report would show the raw bytes of the row.
void PrintTo(const CorpusRow& row, std::ostream* os) { *os << row.id; }

// "%lX" as the library prints it: "0x" and eight digits.
std::string Hex(uint32_t value) {
  // The text needs 11 bytes: "0x", eight digits and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Each char becomes one UTF-16 unit with no decoding, which is right for ASCII only. The paths in
// the table keep to that.
std::u16string Path(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

const char kS[] = "\\A\\B\\s";
const char kF1[] = "\\f1";
const char kF2[] = "\\f2";
const char kBig[] = "\\big";

// The four lookups below ask the patcher for a number by path instead of fixing it as a constant,
// so the rows hold whatever order the fixture made its files in.
uint32_t S(const TestPatcher& p) { return p.InodeOf(Path(kS)); }
uint32_t F1(const TestPatcher& p) { return p.InodeOf(Path(kF1)); }
uint32_t F2(const TestPatcher& p) { return p.InodeOf(Path(kF2)); }
uint32_t Big(const TestPatcher& p) { return p.InodeOf(Path(kBig)); }

// Passes on the size and nothing else, so a row can make an inode's size disagree with the blocks
// it still names.
void SetInodeSize(TestPatcher& p, uint32_t number, uint32_t size) { p.SetInodeField32(number, kInodeSize, size); }

// The verbose lines of the index pass the patched image gives: every used
// entry from 1 on, entry 1 being the chosen metaroot's inode-map block.
std::string IndexLines(const TestPatcher& p) {
  // Works from the index entries in the patcher's image, so the caller decides by the moment of
  // the call whether a patch is reflected. An entry takes four bytes: a map of 448 bytes has 112
  // entries, and entries 1 to 111 are visited.
  std::string lines;
  const uint32_t count = p.MapSize() / 4;
  for (uint32_t n = 1; n < count; ++n) {
    const uint32_t block = p.Block(n);
    // Block 0 marks an unused entry; such an entry has no line.
    if (block != 0) {
      lines += "IndexFile: Meta Block @ " + Hex(block) + " from Index entry " + Hex(n) + ".\n";
    }
  }
  return lines;
}

// The byte size of the last extent-table allocation the sizing makes when
// no allocation above limit bytes succeeds: half the block count to begin
// with, a tenth less each time, while the capacity holds the map's runs
// and the sentinel and is at least 2.
uint32_t LastTableAttempt(const TestPatcher& p, uint32_t limit) {
  // A run begins at an allocated block whose predecessor is not allocated. Bit 2 decides, so
  // states 2 and 3 count as allocated and states 0 and 1 as free: the states 2, 2, 0, 3 make two
  // runs.
  uint32_t runs = 0;
  bool previous = false;
  for (uint32_t b = 0; b < p.blockCount(); ++b) {
    const bool allocated = (p.view().states[b] & 2u) != 0;
    runs += allocated && !previous ? 1u : 0u;
    previous = allocated;
  }
  uint32_t bytes = 0;
  // An entry of the table takes 8 bytes and one entry more than the runs is needed for the
  // sentinel. With 2048 blocks and three runs the capacities go 1024, 921, 828 and so on down to 5
  // and 4; the next would be 3, below the 4 required, so the result is 4 * 8 = 32 bytes.
  for (uint32_t capacity = p.blockCount() / 2; capacity >= runs + 1 && capacity >= 2;) {
    bytes = capacity * 8;
    // An attempt within the limit would be granted, and the row's expected failure would never
    // come. The helper fails the test here, because the size it returns would then describe an
    // attempt that succeeded.
    if (bytes <= limit) {
      ADD_FAILURE() << "an allocation of " << bytes << " bytes would succeed";
      break;
    }
    // Multiplying before dividing keeps the integer steps close to nine tenths, rounded down. The
    // result is smaller than the capacity it came from, so the loop ends.
    capacity = capacity * 9 / 10;
  }
  return bytes;
}

// Fields of the directory entry path names.
PatchSpot Field(const TestPatcher& p, const char* path, uint32_t offset) {
  // Starts from the entry's header and moves by a byte offset. An offset of kDirSlotBytes or more
  // goes past the header slot into the name slot behind it, which is how Rename and row D27 reach
  // their fields.
  PatchSpot spot = p.Entry(Path(path)).header;
  spot.offset += offset;
  return spot;
}
PatchSpot Inode(const TestPatcher& p, const char* path) { return Field(p, path, kDirInode); }
PatchSpot Flags(const TestPatcher& p, const char* path) { return Field(p, path, kDirFlags); }

// B's stored name becomes "B" and unit: two units in its one name slot.
void Rename(TestPatcher& p, char16_t unit) {
  // The offset skips the header slot, then goes to the name units of the next slot, and the last 2
  // bytes step over the stored "B". The length below counts bytes, so two 16-bit units make 4.
  p.Store16(Field(p, "\\A\\B", kDirSlotBytes + kDirNameUnits + 2), unit);
  p.Store16(Field(p, "\\A\\B", kDirNameLength), 4);
}

// A free block marked allocated below a block in use marked free.
void LostBelowMissing(TestPatcher& p, Values* v) {
  // Both block numbers are chosen before either state is changed, so the search for a free block
  // cannot come upon the block that is about to be marked free.
  const uint32_t missing = p.Leaf(F2(p), 5);
  const uint32_t lost = p.FindState(0, 20);
  // The order is the point of the rows using this: the lower block is the first difference, so the
  // outcome is the 211 of a lost block and not the 212 of a missing one. The assertion leaves only
  // this helper; the test body then stops on HasFatalFailure.
  ASSERT_LT(lost, missing);
  p.SetState(lost, 2);
  p.SetState(missing, 0);
  // Row A3 passes null because it shares the golden file of A1 and names no blocks. Row A3 -v
  // passes its map to fill in both values.
  if (v != nullptr) {
    (*v)["LOST"] = Hex(lost);
    (*v)["MISSING"] = Hex(missing);
  }
}

// Block 2100, past the volume's 2048 blocks, allocated in map block 1.
void PastEnd(TestPatcher& p) {
  // The number of states a map block holds is read from the image. The quotient of 2100 by it
  // picks the map block and the remainder the entry inside that block.
  const uint32_t entries = p.view().mapEntries;
  p.EditBlock(p.MapBlock(2100 / entries), [&](uint8_t* d) { qtMapEntryPut(d, 2100 % entries, 2); });
}

// Rewrites block 0 on the medium under the mounted core, resealed.
void PokeMaster(TestDevice& dev, const TestPatcher& p, const std::function<void(MasterRecord&)>& fn) {
  // Edits a copy of the medium and puts back block 0 alone, so the other blocks stay as they are.
  // The row still expects a device write count of 0, so the change has to go in through poke and
  // not through an ordinary write.
  DevImage medium = dev.durableImage();
  TestEditMaster(medium, fn);
  const std::vector<uint8_t> block0 = TestImageBlock(medium, p.blockSize(), 0);
  ASSERT_TRUE(dev.poke(0, block0));
}

// K18: every allocation above this many bytes fails once the set-up is done.
// The sizing tries tables down to the map's runs plus the sentinel (three
// runs on V1: 32 bytes), so the bound lies below that.
constexpr uint32_t kTableAllocLimit = 16;

// For rows whose damage comes from the base fixture or from a fault, and for those that expect a
// sound volume. The patch is called for every row without a test for emptiness, so it must hold a
// function.
void Nothing(TestPatcher&, Values&) {}

// A function-local static is built at the first call, so the table does not depend on the order in
// which globals of different source files are initialised.
const std::vector<CorpusRow>& Rows() {
  using B = CheckBase;
  // The columns are id, golden file, base, patch, expected status, then switches and fault where
  // they differ from the defaults. The status is the program's exit status for a static row and
  // the core status the checker returns for a fault row.
  static const std::vector<CorpusRow> rows = {
      // Refused by the mount.
      {"M1", "M30", B::kV0, [](TestPatcher& p, Values&) { p.EditBlock(0, [](uint8_t* d) { d[kMasterSignature] ^= 1; }); }, 30},
      {"M2", "M30", B::kV0, [](TestPatcher& p, Values&) { p.EditMaster([](MasterRecord& m) { m.build ^= 1; }, false); }, 30},
      {"M3", "M31", B::kV0, [](TestPatcher& p, Values&) { p.EditMaster([](MasterRecord& m) { m.version = 268; }); }, 31},
      {"M4", "M34", B::kV0, [](TestPatcher& p, Values&) { p.EditMaster([](MasterRecord& m) { m.blockSize = 768; }); }, 34},
      {"M5", "M34", B::kV0, [](TestPatcher& p, Values&) { p.EditMaster([](MasterRecord& m) { m.totalBlocks = 4096; }); }, 34},
      {"M6", "M61", B::kV1,
       [](TestPatcher& p, Values&) {
         // Both slot numbers are fetched before the first edit, so finding the second does not
         // depend on a volume whose first metaroot is already damaged. With both checksums wrong
         // no metaroot is left to mount from; K1 and K1b spoil one each and still expect status 0.
         const uint32_t slots[2] = {p.SlotBlock(0), p.SlotBlock(1)};
         for (uint32_t block : slots) {
           p.EditBlock(block, [](uint8_t* d) { d[kMetaChecksum] ^= 1; });
         }
       },
       61},
      {"M7", "M34", B::kV1, [](TestPatcher& p, Values&) { p.EditMaster([](MasterRecord& m) { m.mapBlocks = 3; }); }, 34},
      {"M8", "M34", B::kV1, [](TestPatcher& p, Values&) { p.EditMaster([](MasterRecord& m) { m.slot0 = m.slot1; }); }, 34},
      {"M9", "M3", B::kV1, [](TestPatcher& p, Values&) { p.SetInodeField32(1, kInodeSignature, kSigIndi); }, 3},
      {"M10", "M3", B::kV1, [](TestPatcher& p, Values&) { p.SetInodeField32(1, kInodeNumber, 5); }, 3},
      {"M11 size 452", "M3", B::kV1, [](TestPatcher& p, Values&) { SetInodeSize(p, 1, 452); }, 3},
      {"M11 size 446", "M3", B::kV1, [](TestPatcher& p, Values&) { SetInodeSize(p, 1, 446); }, 3},

      // Critical pass.
      {"K1", "K1", B::kV1, [](TestPatcher& p, Values&) { p.EditBlock(p.SlotBlock(0), [](uint8_t* d) { d[kMetaChecksum] ^= 1; }); }, 0},
      {"K1b", "K1b", B::kV1, [](TestPatcher& p, Values&) { p.EditBlock(p.SlotBlock(1), [](uint8_t* d) { d[kMetaChecksum] ^= 1; }); }, 0},
      {"K2", "K1b", B::kV1,
       [](TestPatcher& p, Values&) { p.EditMetaroot(1, [](uint8_t* m) { qtStore32(m, kMetaMapStart1, qtLoad32(m, kMetaMapStart0)); }); },
       0},
      {"K2b", "K1b", B::kV1, [](TestPatcher& p, Values&) { p.EditMetaroot(1, [](uint8_t* m) { qtStore32(m, kMetaImapBlock, 3000); }); }, 0},
      {"K3", "K3", B::kV1,
       [](TestPatcher& p, Values&) { p.EditMetaroot(1, [](uint8_t* m) { qtSelectorPut(m, 0, qtSelectorGet(m, 0) | 2u); }); },
       208},
      {"K4", "K4", B::kV1, [](TestPatcher& p, Values&) { p.EditBlock(p.MapBlock(1), [](uint8_t* d) { qtStore32(d, 0, kSigInod); }); }, 204},
      {"K10", "K10", B::kV1, [](TestPatcher& p, Values&) { p.SetMapEntry(2, 0); }, 213},
      {"K11", "K11", B::kV1, [](TestPatcher& p, Values&) { p.SetMapEntry(2, p.SlotBlock(0)); }, 214},
      {"K12", "K12", B::kV1, [](TestPatcher& p, Values&) { p.SetInodeField32(2, kInodeSignature, kSigIndi); }, 209},
      {"K22", "K22", B::kV1, [](TestPatcher& p, Values&) { SetInodeSize(p, 1, 0); }, 16},

      // Index pass.
      {"X1", "X1", B::kV1, [](TestPatcher& p, Values&) { p.SetMapEntry(F1(p), p.Block(S(p))); }, 15},
      {"X1 -p", "X1p", B::kV1,
       [](TestPatcher& p, Values& v) {
         // Both numbers and the shared block are taken before the patch, since afterwards the two
         // index entries name the same block.
         const uint32_t s = S(p);
         const uint32_t f1 = F1(p);
         v["BB"] = Hex(p.Block(s));
         // The reference found to be a duplicate is the second one met while going up the index,
         // hence the larger number. With S at 6 and F1 at 4 the value would be that of 6, although
         // the patch altered entry 4.
         v["NN"] = Hex(s > f1 ? s : f1);
         p.SetMapEntry(f1, p.Block(s));
       },
       15, {"-i", "-p"}},
      {"X2 slot 0", "X2", B::kV1, [](TestPatcher& p, Values&) { p.SetMapEntry(F1(p), p.SlotBlock(0)); }, 214},
      {"X2 slot 1", "X2", B::kV1, [](TestPatcher& p, Values&) { p.SetMapEntry(F1(p), p.SlotBlock(1)); }, 214},
      {"X2 copy 0 first", "X2", B::kV1, [](TestPatcher& p, Values&) { p.SetMapEntry(F1(p), p.view().mapStart(0)); }, 214},
      {"X2 copy 0 last", "X2", B::kV1, [](TestPatcher& p, Values&) { p.SetMapEntry(F1(p), p.view().mapStart(0) + 1); }, 214},
      {"X2 copy 1 first", "X2", B::kV1, [](TestPatcher& p, Values&) { p.SetMapEntry(F1(p), p.view().mapStart(1)); }, 214},
      {"X2 copy 1 last", "X2", B::kV1, [](TestPatcher& p, Values&) { p.SetMapEntry(F1(p), p.view().mapStart(1) + 1); }, 214},
      {"X3", "X2", B::kV1, [](TestPatcher& p, Values&) { p.SetMapEntry(F1(p), 5000); }, 214},

      // The bad-block file.
      {"BB1", "BB209", B::kV3a, [](TestPatcher& p, Values&) { p.SetInodeField32(3, kInodeSignature, kSigIndi); }, 209},
      {"BB1 -v", "BB1v", B::kV3a,
       [](TestPatcher& p, Values& v) {
         // The changed signature lies in the inode, not in the index entry that points to it, so
         // the expected lines are those of the undamaged base.
         v["IndexLines"] = IndexLines(p);
         p.SetInodeField32(3, kInodeSignature, kSigIndi);
       },
       209, {"-i", "-v"}},
      {"BB2", "BB203", B::kV3b, [](TestPatcher& p, Values&) { p.SetInodeField32(p.Node(3, 1, 0), kIndirectNumber, 999); }, 203},
      {"BB3", "BB3", B::kV3a, [](TestPatcher& p, Values&) { p.Store32(p.LeafSpot(F1(p), 0), p.Leaf(3, 0)); }, 15},

      // Directory pass.
      {"D1", "D1", B::kV1, [](TestPatcher& p, Values&) { p.SetInodeField32(F1(p), kInodeSignature, kSigIndi); }, 209},
      {"D2", "D2", B::kV1, [](TestPatcher& p, Values&) { p.SetInodeField32(F1(p), kInodeNumber, S(p)); }, 203},
      {"D3 448", "D3", B::kV1, [](TestPatcher& p, Values&) { SetInodeSize(p, F1(p), 448); }, 206},
      {"D3 57345", "D3", B::kV1, [](TestPatcher& p, Values&) { SetInodeSize(p, F1(p), 57345); }, 206},
      {"D4", "D4", B::kV1, [](TestPatcher& p, Values&) { p.SetEntry(F1(p), 3, p.Leaf(F1(p), 0)); }, 8},
      {"D5", "D4", B::kV1, [](TestPatcher& p, Values&) { p.SetEntry(p.Node(F2(p), 1, 1), 1, 77); }, 8},
      {"D6", "D6", B::kV2, [](TestPatcher& p, Values&) { p.SetEntry(p.Node(Big(p), 1, 1), 1, 77); }, 8},
      {"D7", "D7", B::kV1, [](TestPatcher& p, Values&) { p.Store32(p.LeafSpot(F1(p), 0), p.Leaf(F2(p), 5)); }, 15},
      {"D8 block 0", "D7", B::kV1, [](TestPatcher& p, Values&) { p.Store32(p.LeafSpot(F1(p), 0), 0); }, 15},
      {"D8 an inode block", "D7", B::kV1, [](TestPatcher& p, Values&) { p.Store32(p.LeafSpot(F1(p), 0), p.Block(S(p))); }, 15},
      {"D9 5000", "D9", B::kV1, [](TestPatcher& p, Values&) { p.Store32(p.LeafSpot(F1(p), 0), 5000); }, 214},
      {"D9 0xFFFFFFFF", "D9", B::kV1, [](TestPatcher& p, Values&) { p.Store32(p.LeafSpot(F1(p), 0), 0xFFFFFFFF); }, 214},
      {"D10", "D10", B::kV1, [](TestPatcher& p, Values&) { p.SetEntry(F2(p), 1, p.Node(F2(p), 1, 0)); }, 217},
      {"D11", "D11", B::kV1, [](TestPatcher& p, Values&) { p.SetInodeField32(p.Node(F2(p), 1, 0), kIndirectSignature, kSigDbli); }, 209},
      {"D12", "D12", B::kV2, [](TestPatcher& p, Values&) { p.SetInodeField32(p.Node(Big(p), 1, 0), kIndirectSignature, kSigIndi); }, 209},
      {"D13", "D13", B::kV1, [](TestPatcher& p, Values&) { p.SetInodeField32(p.Node(F2(p), 1, 0), kIndirectNumber, S(p)); }, 203},
      {"D14", "D14", B::kV1, [](TestPatcher& p, Values&) { p.SetEntry(F2(p), 0, p.UnusedNumber()); }, 213},
      {"D15", "D15", B::kV1, [](TestPatcher& p, Values&) { p.SetEntry(F2(p), 0, p.MapSize() / 4 + 10); }, 16},
      {"D16", "D16", B::kV1, [](TestPatcher& p, Values&) { p.Store32(Inode(p, kF1), p.UnusedNumber()); }, 213},
      {"D17", "D17", B::kV1, [](TestPatcher& p, Values&) { p.Store32(Inode(p, kF1), p.MapSize() / 4 + 10); }, 16},
      {"D18", "D18", B::kV1, [](TestPatcher& p, Values&) { p.Store32(Inode(p, kF1), S(p)); }, 217},
      {"D19", "D10", B::kV1, [](TestPatcher& p, Values&) { p.Store32(Inode(p, kF2), F1(p)); }, 217},
      {"D20", "D20", B::kV1, [](TestPatcher& p, Values&) { p.SetInodeField16(S(p), kInodeLinkCount, 2); }, 213},
      {"D21", "D18", B::kV1, [](TestPatcher& p, Values&) { p.SetInodeField16(S(p), kInodeLinkCount, 0); }, 217},
      {"D22", "D22", B::kV1, [](TestPatcher& p, Values&) { p.SetInodeField16(F1(p), kInodeLinkCount, 0); }, 217},
      {"D23", "D20", B::kV1, [](TestPatcher& p, Values&) { p.Store8(Flags(p, kS), 0); }, 213},
      {"D24", "D24", B::kV1, [](TestPatcher& p, Values&) { p.Store8(Flags(p, kF1), 0); }, 213},
      {"D25", "D18", B::kV1,
       [](TestPatcher& p, Values&) {
         // The file entry becomes a directory and then gets the inode of \A, its own ancestor, so
         // the tree loops back on itself. Both changes are needed: the kind makes the entry one to
         // descend into, and the number closes the loop. The expected output is that of D18, an
         // ordinary second reference to a number.
         p.Store8(Flags(p, kS), kDirInUse | kDirKindDirectory);
         p.Store32(Inode(p, kS), p.InodeOf(u"\\A"));
       },
       217},
      {"D26", "D26", B::kV1, [](TestPatcher& p, Values&) { p.Store32(Field(p, kF1, kDirRunLength), 0x100); }, 10},
      {"D27", "D27", B::kV1, [](TestPatcher& p, Values&) { p.Store8(Field(p, kF1, kDirSlotBytes + kDirCountdown), 5); }, 3},
      {"D28", "D18", B::kV1, [](TestPatcher& p, Values&) { p.AppendEntry(2, kDirKindLabel, 4, u"VOL2"); }, 217},
      {"D29 B.", "D29", B::kV1, [](TestPatcher& p, Values&) { Rename(p, u'.'); }, 0},
      {"D29 B\\s", "D29", B::kV1, [](TestPatcher& p, Values&) { Rename(p, u'\\'); }, 0},
      {"D30", "D30", B::kV1, [](TestPatcher& p, Values&) { p.Store8(Flags(p, kF1), kDirInUse | kDirKindDirectory); }, 70},
      {"D31", "D31", B::kD31, Nothing, 17},

      // The allocation map and stranded blocks.
      {"A1 state 2", "A1", B::kV1, [](TestPatcher& p, Values&) { p.SetState(p.FindState(0, 1000), 2); }, 211},
      {"A1 state 3", "A1", B::kV1, [](TestPatcher& p, Values&) { p.SetState(p.FindState(0, 1000), 3); }, 211},
      {"A2 state 0", "A2", B::kV1, [](TestPatcher& p, Values&) { p.SetState(p.Leaf(F1(p), 1), 0); }, 212},
      {"A2 state 1", "A2", B::kV1, [](TestPatcher& p, Values&) { p.SetState(p.Leaf(F1(p), 1), 1); }, 212},
      {"A3", "A1", B::kV1, [](TestPatcher& p, Values&) { LostBelowMissing(p, nullptr); }, 211},
      {"A3 -v", "A3v", B::kV1,
       [](TestPatcher& p, Values& v) {
         // The patch that follows changes allocation states only, so the index lines hold for the
         // damaged volume too.
         v["IndexLines"] = IndexLines(p);
         LostBelowMissing(p, &v);
       },
       211, {"-i", "-v"}},
      {"A4", "A4", B::kV1, [](TestPatcher& p, Values&) { PastEnd(p); }, 204},
      {"A5", "A5", B::kV1,
       [](TestPatcher& p, Values&) {
         // Block 2040 lies inside the volume's 2048 blocks, so this row adds a mark within the
         // volume to the one past its end. The expected status stays the 204 of A4 and does not
         // become the 211 of a lost block.
         PastEnd(p);
         p.SetState(2040, 2);
       },
       204},
      {"L1", "L1", B::kV0Label, Nothing, 0},
      {"R1", "R1", B::kV1,
       [](TestPatcher& p, Values&) {
         // Adding 1 to 0xFFFFFFFF wraps to 0 in 32 bits, so the two slots still hold successive
         // sequence numbers. A plain comparison would take slot 0 for the newer one.
         p.EditMetaroot(0, [](uint8_t* m) { qtStore32(m, kMetaSequence, 0xFFFFFFFF); });
         p.EditMetaroot(1, [](uint8_t* m) { qtStore32(m, kMetaSequence, 0); });
       },
       0},
      {"R2", "R2", B::kV3a, Nothing, 0},

      // Fault rows, in-process.
      {"K13", "K13", B::kV1, Nothing, 0, {"-i"},
       {[](TestDevice& d, const TestPatcher& p) { d.failBlock(DevOp::Read, p.SlotBlock(0), p.blockSize(), ERR_DEVICE_READ); }, {}}},
      {"K14", "K14", B::kV1, Nothing, 205, {"-i"},
       {{}, [](TestDevice& d, const TestPatcher& p, Values&) { d.failBlock(DevOp::Read, p.MapBlock(1), p.blockSize(), ERR_DEVICE_READ); }}},
      {"K15", "K15", B::kV1, Nothing, 45, {"-i"},
       {{}, [](TestDevice& d, const TestPatcher& p, Values&) { d.failBlock(DevOp::Read, 0, p.blockSize(), ERR_DEVICE_READ); }}},
      {"K16", "K16", B::kV1, Nothing, 31, {"-i"},
       {{}, [](TestDevice& d, const TestPatcher& p, Values&) {
          // The same version as in M3, with the same status 31. There the mount refuses the
          // volume; here the mount has already succeeded and the checker meets the value when it
          // reads the block itself.
          PokeMaster(d, p, [](MasterRecord& m) { m.version = 268; });
        }}},
      {"K17 signature", "K17", B::kV1, Nothing, 200, {"-i"},
       {{}, [](TestDevice& d, const TestPatcher& p, Values&) {
          // The block is sealed again after the edit, so the signature is what is wrong with it
          // and not the checksum.
          PokeMaster(d, p, [](MasterRecord& m) { m.signature = kSigMeta; });
        }}},
      {"K17 another N", "K17", B::kV1, Nothing, 200, {"-i"},
       {{}, [](TestDevice& d, const TestPatcher& p, Values&) {
          // The mounted volume has 2048 blocks, so a total of 2000 contradicts what the mount read
          // earlier. The result is 200, where a wrong total present before the mount (M5) gives
          // 34.
          PokeMaster(d, p, [](MasterRecord& m) { m.totalBlocks = 2000; });
        }}},
      {"K18", "K18", B::kV1, Nothing, 4, {"-i"},
       {{}, [](TestDevice&, const TestPatcher& p, Values& v) {
          // Worked out from the map instead of written into the golden file, so the expected text
          // follows the fixture if its number of runs changes.
          v["BYTES"] = std::to_string(LastTableAttempt(p, kTableAllocLimit));
          // The set-up's six buffers come first.
          TestOsFailAllocAbove(true, kTableAllocLimit, 6);
        }}},
      {"K19", "K19", B::kV1, Nothing, 4, {"-i"},
       {{}, [](TestDevice&, const TestPatcher&, Values&) { TestOsFailNth(TestOsOp::kMemAlloc, 1); }}},
      {"K20", "K20", B::kV2, Nothing, 16, {"-i"},
       {{}, [](TestDevice& d, const TestPatcher& p, Values&) { d.failBlock(DevOp::Read, p.Leaf(1, 0), p.blockSize(), ERR_DEVICE_READ); }}},
      {"K21", "K21", B::kV2, Nothing, 45, {"-i"},
       {{}, [](TestDevice& d, const TestPatcher& p, Values&) {
          // Node gives an index number, which Block turns into the block to fail. K20 needs no
          // such step because Leaf already gives a block.
          d.failBlock(DevOp::Read, p.Block(p.Node(Big(p), 2, 7)), p.blockSize(), ERR_DEVICE_READ);
        }}},
  };
  return rows;
}

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(QT_CORPUS_DIR) + "/" + name + ".out", std::ios::binary);
  // A non-fatal check, because a fatal one cannot be used in a function that returns a value. If
  // the file is missing, the empty text goes on to the comparison.
  EXPECT_TRUE(in) << "no golden file " << name;
  std::ostringstream text;
  // Inserting an empty buffer sets the stream's fail bit, but str() still returns the empty
  // string, so an empty golden file reads correctly.
  text << in.rdbuf();
  return text.str();
}

// The golden text with its placeholders replaced.
std::string Expand(const std::string& golden, Values v) {
  // One pass from left to right. For "{T}x" the brace at 0 closes at 2, the key is "T", its value
  // is appended and the scan goes on at 3. An inserted value is not scanned again, so braces
  // inside it stay as they are.
  std::string out;
  for (size_t i = 0; i < golden.size();) {
    // A brace that is never closed gives npos and is copied like any other character.
    const size_t close = golden[i] == '{' ? golden.find('}', i) : std::string::npos;
    if (close != std::string::npos) {
      const std::string key = golden.substr(i + 1, close - i - 1);
      const auto it = v.find(key);
      if (it != v.end()) {
        out += it->second;
        i = close + 1;
        continue;
      }
      // The test fails, but the scan continues and copies the brace, so the later comparison shows
      // the unknown placeholder in its place.
      ADD_FAILURE() << "no value for {" << key << "}";
    }
    out.push_back(golden[i++]);
  }
  return out;
}

// Does for the in-process rows what the command line does for the others. An argument not listed
// here is ignored without a failure, so a new switch in a fault row has to be added to this loop.
CheckSwitches SwitchesOf(const std::vector<std::string>& args) {
  CheckSwitches s{0, 0, 0, 0, 0, 1};
  for (const std::string& a : args) {
    s.verbose |= a == "-v" ? 1u : 0u;
    s.quiet |= a == "-q" ? 1u : 0u;
    s.indexReport |= a == "-p" ? 1u : 0u;
    // Unlike the other switches, -i turns something off. The other arguments leave the bit as it
    // is, so the order of the switches does not matter.
    s.progress &= a == "-i" ? 0u : 1u;
  }
  return s;
}

// googletest accepts only letters, digits and underscores in a parameter name, and names must be
// unique. "M11 size 452" becomes "M11_size_452"; two ids that differ only in punctuation would
// collide. The result also names the image file of a static row.
std::string TestName(const std::string& id) {
  std::string name;
  for (char c : id) {
    // The cast is needed because isalnum is undefined for a negative char other than EOF.
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_');
  }
  return name;
}

class CorpusTest : public TestOsTest, public ::testing::WithParamInterface<CorpusRow> {
 protected:
  // Captures the sign-on text by printing it once, so the golden files need not repeat it. The
  // output is cleared afterwards, or the text would appear in front of what a fault row prints.
  void SetUp() override {
    TestOsTest::SetUp();
    VslSignOn();
    signOn_ = TestOsOutput();
    TestOsClearOutput();
  }
  std::string signOn_;
};

TEST_P(CorpusTest, PrintsItsGoldenOutputAndChangesNothing) {
  const CorpusRow& row = GetParam();
  // Each row gets an image of its own to damage. The check that follows is needed because a fatal
  // failure inside the fixture code returns only from the function it occurred in.
  DevImage image = CheckFixture(row.base);
  ASSERT_FALSE(HasFatalFailure());
  Values values = {{"T", "Quintara File System Integrity Checker\n" + signOn_},
                   {"K", "Quintara File System Driver\n" + signOn_}};
  // The patcher works on this image, so from the patch on it is the damaged volume. That is the
  // state the file is compared with after the run, and the one the in-process checker is given.
  TestPatcher patcher(image);
  row.patch(patcher, values);
  ASSERT_FALSE(HasFatalFailure());
  if (!row.inProcess()) {
    const std::string file = CheckTempDir() + "/" + TestName(row.id) + ".img";
    ASSERT_TRUE(WriteImageFile(file, image));
    std::vector<std::string> args = {"E:"};
    args.insert(args.end(), row.switches.begin(), row.switches.end());
    const ProgramRun run = RunProgram(CheckProgramPaths().qntcheck, args, CheckEnvironment(file));
    EXPECT_EQ(run.status, row.exit) << run.err;
    EXPECT_EQ(run.out, Expand(Golden(row.golden), values));
    EXPECT_TRUE(ReadImageFile(file) == image) << "the image changed";
    return;
  }
  // The core's banner went with the process's first open, before the run.
  TestVolume warm;
  warm.Format(512, 200);
  ASSERT_EQ(warm.Open(), ERR_NONE);
  warm.Close();
  // Empty and not removed: Expand fails on an unknown key, and a golden file may hold {K} in
  // either kind of row.
  values["K"] = "";
  TestOsClearOutput();
  TestCheckArgs args;
  args.switches = SwitchesOf(row.switches);
  // Hooks are installed only where the row has them, since calling an empty std::function throws.
  if (row.fault.before) {
    args.beforeMount = [&](TestDevice& dev) { row.fault.before(dev, patcher); };
  }
  if (row.fault.after) {
    // The values are captured by reference because a hook may add one while the checker runs, as
    // K18 does with BYTES. They are therefore expanded only after TestRunChecker has returned.
    args.afterMount = [&](TestDevice& dev, VolumeObject*) { row.fault.after(dev, patcher, values); };
  }
  const TestCheckOutcome o = TestRunChecker(image, args);
  EXPECT_EQ(o.status, static_cast<CoreStatus>(row.exit));
  EXPECT_EQ(o.out, Expand(Golden(row.golden), values));
  // The count covers the whole run, so a write that put back the same bytes would fail here too,
  // which a comparison of images could not show. The check below it wants all memory released even
  // when a fault ended the run early.
  EXPECT_EQ(o.deviceWrites, 0u);
  EXPECT_EQ(o.allocationsLeft, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, CorpusTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<CorpusRow>& info) { return TestName(info.param.id); });

}  // namespace

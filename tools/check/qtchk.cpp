// The checker's run record and shared services (see qtchk.h).
#include "tools/check/qtchk.h"

#include <cstdarg>

#include "common/vslassert.h"
#include "common/vslmem.h"
#include "common/vslprint.h"

namespace {

// How a summary row prints.
enum class ChkLine : uint8_t {
  kText,            // the row's text as it stands
  kUnable,          // "Unable to read %s.\n"
  kInvalid,         // "Invalid %s Encountered.\n"
  kLayout,          // the found and the expected layout version
  kNotInstalled,    // the program that is not installed
  kMapDiffers,      // the kind of the first map difference
  kBlockSizeLarge,  // the block size and the largest the checker handles
};

// Picks which of the context's two error words a row tests: metadataErrors for kMetadata,
// runErrors for kRun. The two words reuse the same low bit values, so a bit means nothing without
// its word.
enum class ChkWord : uint8_t { kMetadata, kRun };

// One summary line and the flag that triggers it. The text is null for the kinds that build their
// message from the context alone (kLayout, kMapDiffers, kBlockSizeLarge), so a row of any other
// kind must supply one.
struct ChkSummaryRow {
  ChkWord word;
  uint32_t bit;
  ChkLine line;
  const char* text;
};

// The summary's rows in the order they print.
constexpr ChkSummaryRow kSummaryRows[] = {
    {ChkWord::kMetadata, CHK_MD_LAYOUT, ChkLine::kLayout, nullptr},
    {ChkWord::kRun, CHK_RUN_VERSION, ChkLine::kNotInstalled, "qntcheck"},
    {ChkWord::kRun, CHK_RUN_MEMORY, ChkLine::kText, "Unable to allocate memory.\n"},
    {ChkWord::kRun, CHK_RUN_EXTENT_TABLE, ChkLine::kText, "Unable to allocate in-memory allocation map.\n"},
    {ChkWord::kRun, CHK_RUN_TRANSACTION, ChkLine::kText, "Failure attempting transaction point.\n"},
    {ChkWord::kRun, CHK_RUN_UNREACHED, ChkLine::kText, "Stranded Index blocks.\n"},
    {ChkWord::kRun, CHK_RUN_BAD_REFERENCE, ChkLine::kText, "Duplicate/Invalid Index references.\n"},
    {ChkWord::kMetadata, CHK_MD_STRANDED_META, ChkLine::kText, "Located Stranded Meta Block(s) in Index.\n"},
    {ChkWord::kMetadata, CHK_MD_MASTER_READ, ChkLine::kUnable, "Master Block"},
    {ChkWord::kMetadata, CHK_MD_MASTER, ChkLine::kInvalid, "Master Block"},
    {ChkWord::kMetadata, CHK_MD_METAROOT_READ, ChkLine::kUnable, "Meta Root"},
    {ChkWord::kMetadata, CHK_MD_METAROOT, ChkLine::kInvalid, "Meta Root"},
    {ChkWord::kMetadata, CHK_MD_MAP_READ, ChkLine::kUnable, "Allocation Map"},
    {ChkWord::kMetadata, CHK_MD_MAP, ChkLine::kInvalid, "Allocation Map"},
    {ChkWord::kMetadata, CHK_MD_INDEX_FILE, ChkLine::kInvalid, "Index File Handle (unable to access)"},
    {ChkWord::kMetadata, CHK_MD_INODE_READ, ChkLine::kUnable, "Inode Meta Block"},
    {ChkWord::kMetadata, CHK_MD_INODE_SIGNATURE, ChkLine::kInvalid, "Inode Meta Block"},
    {ChkWord::kMetadata, CHK_MD_INDEX_NUMBER, ChkLine::kInvalid, "Meta Block Index Number"},
    {ChkWord::kMetadata, CHK_MD_FILE_SIZE, ChkLine::kInvalid, "File size"},
    {ChkWord::kMetadata, CHK_MD_ENTRY_NOT_UNUSED, ChkLine::kInvalid,
     "Entry (Expected Unused) in Inode Meta Block"},
    {ChkWord::kMetadata, CHK_MD_INDEX_ADDRESS, ChkLine::kInvalid, "Block Address in Index"},
    {ChkWord::kMetadata, CHK_MD_GEOMETRY, ChkLine::kInvalid, "volume geometry"},
    {ChkWord::kMetadata, CHK_MD_DATA_DUPLICATE, ChkLine::kInvalid, "Data Block Duplicate Address"},
    {ChkWord::kMetadata, CHK_MD_DATA_ADDRESS, ChkLine::kInvalid, "Data Block Address"},
    {ChkWord::kMetadata, CHK_MD_NESTING, ChkLine::kInvalid, "Directory Nesting"},
    {ChkWord::kMetadata, CHK_MD_META_DUPLICATE, ChkLine::kInvalid, "Meta Block Duplicate Address"},
    {ChkWord::kMetadata, CHK_MD_BLOCK_COUNT, ChkLine::kInvalid, "Inode Data Block Count"},
    {ChkWord::kMetadata, CHK_MD_MAP_DIFFERS, ChkLine::kMapDiffers, nullptr},
    {ChkWord::kMetadata, CHK_MD_PAST_END, ChkLine::kInvalid,
     "allocation in last Imap (beyond end of volume)"},
    {ChkWord::kMetadata, CHK_MD_BLOCK_SIZE_SMALL, ChkLine::kInvalid, "Block Size"},
    {ChkWord::kMetadata, CHK_MD_WRONG_NUMBER, ChkLine::kInvalid,
     "Inode Meta Block with wrong index reference"},
    {ChkWord::kMetadata, CHK_MD_BLOCK_SIZE_LARGE, ChkLine::kBlockSizeLarge, nullptr},
};

void ChkPrintSummaryRow(const CheckContext* context, const ChkSummaryRow& row) {
  switch (row.line) {
    case ChkLine::kText:
      // The text goes in as an argument, not as the format, so a percent sign in a row would print
      // unchanged.
      VslPrintf("%s", row.text);
      break;
    case ChkLine::kUnable:
      VslPrintf("Unable to read %s.\n", row.text);
      break;
    case ChkLine::kInvalid:
      VslPrintf("Invalid %s Encountered.\n", row.text);
      break;
    case ChkLine::kLayout:
      // Both versions print in hexadecimal, high byte before the dot and low byte after it. A
      // found value of 0x010A shows as v1.0a, and the expected 1 and 11 show as v1.0b.
      VslPrintf("Incompatible volume layout version. Found v%x.%02x. Expected v%x.%02x.\n",
                (context->foundLayoutVersion >> 8) & 0xFFu, context->foundLayoutVersion & 0xFFu,
                kChkExpectedLayoutHigh, kChkExpectedLayoutLow);
      break;
    case ChkLine::kNotInstalled:
      VslPrintf("Unable to access volume.  %s not installed.\n", row.text);
      break;
    case ChkLine::kMapDiffers:
      // Anything other than kChkDifferenceLost, including a 0 that was never set, takes the second
      // message.
      VslPrintf("%s", context->mapDifference == kChkDifferenceLost
                          ? "Lost Block(s) found in allocation map.\n"
                          : "Block(s) in use not in allocation map.\n");
      break;
    case ChkLine::kBlockSizeLarge:
      VslPrintf("Block size reported is %lu. Checker built for %lu byte blocks or smaller.\n",
                context->geometry.unitSize, kChkMaxBlockSize);
      break;
  }
}

// The percent the units done give within the phase, at most its end.
uint32_t ChkProgressPercent(const CheckProgressState& p) {
  // Below this total units done x 100 stays within 32 bits.
  constexpr uint32_t kExactBelow = 42949672;
  // Multiplying first keeps precision for small totals; for large ones the total is divided first
  // so that nothing overflows. The total must not be 0, which CheckProgress tests before calling.
  const uint32_t share =
      p.unitTotal < kExactBelow ? p.unitsDone * 100 / p.unitTotal : p.unitsDone / (p.unitTotal / 100);
  // With a phase from 10 to 60 percent and 30 of 120 units done, share is 25 and the result is 10
  // + 25 * 50 / 100 = 22.
  const uint32_t percent = p.startPercent + share * p.span / 100;
  return percent < p.endPercent ? percent : p.endPercent;
}

// Prints the current percent, then one backspace per character printed.
void ChkProgressPrint(const CheckProgressState& p) {
  static constexpr char kBackspaces[] = "\b\b\b\b\b\b\b\b\b\b\b";
  const int32_t printed = VslPrintf("%d", static_cast<int32_t>(p.currentPercent));
  // The string holds 11 backspaces, enough for the longest 32-bit decimal. Printing starts far
  // enough in to leave one per character: after "42", the offset is 12 - 1 - 2 = 9, leaving two. A
  // failed or empty print moves nothing back.
  if (printed > 0 && static_cast<uint32_t>(printed) < sizeof(kBackspaces)) {
    VslPrintf("%s", &kBackspaces[sizeof(kBackspaces) - 1 - static_cast<uint32_t>(printed)]);
  }
}

// Takes the pointer's address so that it can be nulled after the free, which makes a repeated
// release harmless.
void ChkFree(uint8_t** buffer) {
  if (*buffer != nullptr) {
    VslMemFree(*buffer);
    *buffer = nullptr;
  }
}

}  // namespace

// The zero fill matters: the release code reads null as never allocated, the error words start
// clear, and the percentage display starts off.
CheckContext* CheckContextCreate() {
  return static_cast<CheckContext*>(VslMemAllocZero(sizeof(CheckContext)));
}

void CheckContextReleaseBuffers(CheckContext* context) {
  for (uint8_t*& buffer : context->buffer) {
    ChkFree(&buffer);
  }
  ChkFree(&context->metarootBlock);
  ChkFree(&context->metarootRecord);
  if (context->path != nullptr) {
    VslMemFree(context->path);
    context->path = nullptr;
  }
  // Cleared rather than freed: the context keeps the indirect blocks in its own buffers, already
  // released by the loop above, so an address left here would dangle.
  context->indirect[0].buffer = nullptr;
  context->indirect[1].buffer = nullptr;
  ExtentTableDestroy(context);
}

void CheckContextFree(CheckContext* context) {
  if (context == nullptr) {
    return;
  }
  // The context itself goes last, because the two releases before it still reach their data
  // through it.
  CheckContextReleaseBuffers(context);
  IndexRefListDestroy(&context->references);
  VslMemFree(context);
}

void PrintErrorSummary(const CheckContext* context) {
  VslPrintf("\nErrors Detected:\n");
  for (const ChkSummaryRow& row : kSummaryRows) {
    const uint32_t word = row.word == ChkWord::kMetadata ? context->metadataErrors : context->runErrors;
    if ((word & row.bit) != 0) {
      ChkPrintSummaryRow(context, row);
    }
  }
}

void CheckProgress(CheckContext* context, uint32_t start, uint32_t end, uint32_t total, uint32_t step) {
  if (context->progressOn == 0) {
    return;
  }
  VSL_ASSERT(start <= 100, kChkModule, kChkAssertProgressStart);
  CheckProgressState& p = context->progress;
  // An end of 0 means the current phase continues. Dropping the old total keeps units of the
  // previous phase out of this one, so only the start percent prints until a total arrives.
  if (end != 0) {
    p.startPercent = start;
    p.currentPercent = start;
    p.endPercent = end;
    p.unitTotal = 0;
  }
  // Also guarantees that the start is not above the end when the span is subtracted below, so the
  // unsigned result cannot wrap.
  if (p.currentPercent > p.endPercent) {
    return;
  }
  if (total != 0) {
    p.unitsDone = 0;
    p.unitTotal = total;
    p.span = p.endPercent - p.startPercent;
  }
  if (p.unitTotal != 0) {
    p.previousPercent = p.currentPercent;
    // Added in 64 bits: the units done never pass the total, whatever the step.
    if (uint64_t{p.unitsDone} + step >= p.unitTotal) {
      // Reaching the total sets the end percent directly, so rounding down never leaves a phase
      // short of it.
      p.unitsDone = p.unitTotal;
      p.currentPercent = p.endPercent;
    } else {
      p.unitsDone += step;
      p.currentPercent = ChkProgressPercent(p);
    }
    // Over 1000 units in a 0 to 100 phase, single steps print only at every tenth unit. A call
    // that opens a phase prints regardless.
    if (end == 0 && p.currentPercent == p.previousPercent) {
      return;
    }
  }
  ChkProgressPrint(p);
}

int32_t CheckVerbosePrint(const CheckContext* context, const char* format, ...) {
  if ((context->runFlags & CHK_FLAG_VERBOSE) == 0) {
    return 0;
  }
  va_list args;
  va_start(args, format);
  const int32_t printed = VslVPrintf(format, args);
  va_end(args);
  return printed;
}

// Only the first failure is stored, yet each caller gets its own status back, so a later failure
// is still visible where it happened.
CoreStatus CheckKeepIndexResult(CheckContext* context, CoreStatus status) {
  if (context->results.index == ERR_NONE) {
    context->results.index = status;
  }
  return status;
}

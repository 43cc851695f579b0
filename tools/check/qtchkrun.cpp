// The checker's run and pass sequence (see qtchkrun.h).
#include "tools/check/qtchkrun.h"

#include <initializer_list>

#include "common/vslassert.h"
#include "common/vslmem.h"
#include "common/vslprint.h"
#include "core/qtcore.h"
#include "core/qtdisk.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"
#include "tools/check/qtchk.h"
#include "tools/check/qtchkcrit.h"
#include "tools/check/qtchkdir.h"
#include "tools/check/qtchkidx.h"
#include "tools/check/qtchkino.h"
#include "tools/check/qtchkmap.h"
#include "tools/common/qtnumtxt.h"
#include "tools/common/qtvolrpt.h"

namespace {

// Runs a whole check, from opening the volume to the final report. CheckVolume carries one
// CheckVolumeRun through an open step and a finish step; the finish step calls RunCheckPasses on a
// mounted volume, then unmounts, closes and frees. The passes share the CheckContext and depend on
// their order: the earlier ones enter blocks into the extent table and tick off index references,
// and the last two compare that table with the allocation map and the inode map. Each pass leaves
// its status in the context's results, from which one overall status is chosen.
constexpr const char kTitle[] = "Quintara File System Integrity Checker\n";
constexpr const char kOk[] = "OK  \n";
constexpr const char kError[] = "ERROR\n";
constexpr uint32_t kBadBlockFile = 3;
constexpr uint32_t kLabelNumber = 4;

// The volume's limits as the checker opens it.
constexpr uint32_t kCheckMaxPath = 260;
constexpr uint32_t kCheckMaxName = 260;
constexpr char16_t kCheckRefused[] = u":";

// Prints the pass's end of line and passes its status on.
CoreStatus ChkEndPass(CoreStatus status) {
  VslPrintf("%s", status == ERR_NONE ? kOk : kError);
  return status;
}

// Prints a title, runs a pass and ends its line.
CoreStatus ChkRunPass(CheckContext* context, const char* title, CoreStatus (*pass)(CheckContext*)) {
  // The title has no newline, so that OK or ERROR ends the same line when the pass prints nothing
  // itself.
  VslPrintf("%s", title);
  return ChkEndPass(pass(context));
}

// Allocates one buffer of the run; false (run flag 0x2) when memory is out.
bool ChkAllocate(CheckContext* context, uint8_t** buffer, uint32_t bytes) {
  *buffer = static_cast<uint8_t*>(VslMemAllocZero(bytes));
  if (*buffer == nullptr) {
    context->runErrors |= CHK_RUN_MEMORY;
    return false;
  }
  return true;
}

// Needs geometry.unitSize to be set and checked against the maximum, since the block buffers are
// sized from it. On failure the buffers already obtained stay in the context, and CheckCleanUp
// releases them, because RunCheckPasses reaches it after a failed set-up as well.
CoreStatus ChkAllocateBuffers(CheckContext* context) {
  const uint32_t b = context->geometry.unitSize;
  if (!ChkAllocate(context, &context->metarootBlock, b) || !ChkAllocate(context, &context->metarootRecord, b + 4)) {
    return ERR_NO_MEMORY;
  }
  for (uint8_t*& buffer : context->buffer) {
    if (!ChkAllocate(context, &buffer, b)) {
      return ERR_NO_MEMORY;
    }
  }
  context->path = static_cast<char16_t*>(VslMemAllocZero(kChkPathUnits * sizeof(char16_t)));
  if (context->path == nullptr) {
    context->runErrors |= CHK_RUN_MEMORY;
    return ERR_NO_MEMORY;
  }
  // The indirect records borrow these buffers and do not own them. A tree walk therefore
  // overwrites buffer[1] and buffer[2], and CheckAllocationMap reuses buffer[1] once the walks are
  // over.
  context->indirect[0].buffer = context->buffer[1];
  context->indirect[1].buffer = context->buffer[2];
  return ERR_NONE;
}

// The bad-block file (inode 3) and the label's number: steps between the
// index and the directory pass that print no title of their own.
CoreStatus ChkCheckBadBlockFile(CheckContext* context) {
  // This walk also enters the file's blocks into the extent table, so it has to come before the
  // allocation map is compared.
  const CoreStatus st = CheckInode(context, kBadBlockFile);
  if (st != ERR_NONE) {
    CheckVerbosePrint(context, "\nError found in inode tree of the bad block file\n");
  }
  return st;
}

// On a volume without a label, number 4 is ticked off here; otherwise it could remain in the
// reference list and be counted as unreached at the end of the passes. Other answers from
// qtGetLabel leave the list alone.
void ChkAccountLabel(CheckContext* context) {
  char16_t label[kChkPathUnits];
  if (qtGetLabel(context->volume, label, kChkPathUnits) == ERR_NOT_FOUND) {
    CheckKeepIndexResult(context, IndexRefListMark(kLabelNumber, context, 1));
  }
}

// Verbose output from the pass would separate the title from its OK or ERROR, so verbose mode
// moves to a new line first and prints a second title for the outcome to end.
CoreStatus ChkDirectoryPass(CheckContext* context) {
  VslPrintf("Checking all directory contents and inodes....................");
  CheckVerbosePrint(context, "\n");
  const CoreStatus st = CheckAllDirectories(context);
  CheckVerbosePrint(context, "Results of check on all directory contents and inodes.........");
  return ChkEndPass(st);
}

// The first non-zero result of the passes in their order, else the set-up's.
CoreStatus ChkResult(const CheckContext* context, CoreStatus setUp) {
  // Pass order decides, not severity: if the allocation map gave 212 and the stranded pass 211,
  // the result is 212. Passes that did not run still hold the zero set before the sequence and are
  // skipped.
  const CheckPassResults& r = context->results;
  for (CoreStatus st : {r.critical, r.index, r.directories, r.allocationMap, r.stranded}) {
    if (st != ERR_NONE) {
      return st;
    }
  }
  return setUp;
}

// Steps 4 to 10 of the sequence. Returns false for the bad-block file's
// early return, with its status in *early.
bool ChkRunPasses(CheckContext* context, CoreStatus* early) {
  CheckPassResults& r = context->results;
  r.critical = ChkRunPass(context, "Checking critical meta blocks.................................",
                          CheckCriticalMetadata);
  // Returning true after a failed pass still leads to the error summary and the outcome; it only
  // keeps the later passes from running on metadata that failed its check.
  if (r.critical != ERR_NONE) {
    return true;
  }
  // A bad reference met during the critical pass is replaced by the index
  // pass's own status.
  r.index = ChkRunPass(context, "Checking indices..............................................", CheckIndices);
  if (r.index != ERR_NONE) {
    return true;
  }
  *early = ChkCheckBadBlockFile(context);
  if (*early != ERR_NONE) {
    return false;
  }
  ChkAccountLabel(context);
  r.directories = ChkDirectoryPass(context);
  // A directory pass that stopped early leaves the extent table incomplete. Comparing the map with
  // it would report blocks as stranded that are in use, so both remaining passes are skipped.
  if (r.directories != ERR_NONE) {
    return true;
  }
  r.allocationMap = ChkRunPass(context, "Checking allocation map.......................................",
                               CheckAllocationMap);
  // Runs even when the allocation map differed, since it relies on the extent table and the inode
  // map and not on the map comparison.
  r.stranded = ChkRunPass(context, "Checking for stranded blocks..................................",
                          CheckStrandedMetaBlocks);
  // Numbers still in the list were never ticked off by a walk. They are recorded as an index
  // result, which ChkResult looks at before those of the directory and map passes.
  if (context->references != nullptr && context->references->head != nullptr) {
    context->runErrors |= CHK_RUN_UNREACHED;
    CheckKeepIndexResult(context, CHK_ERR_UNUSED);
  }
  IndexRefListDestroy(&context->references);
  return true;
}

}  // namespace

// The finish step is called even when the open step failed, because it closes the volume, frees
// the context and prints the error. Its return value is the status kept in run.
CoreStatus CheckVolume(const char16_t* program, DevIdentity identity, const CheckSwitches& switches) {
  CheckVolumeRun run{program, identity, switches, nullptr, nullptr, ERR_NONE};
  CheckVolumeOpen(&run);
  return CheckVolumeFinish(&run);
}

void CheckVolumeOpen(CheckVolumeRun* run) {
  if (run->switches.quiet == 0) {
    VslPrintf("%s", kTitle);
    VslSignOn();
  }
  run->context = CheckContextCreate();
  if (run->context == nullptr) {
    run->status = ERR_NO_MEMORY;
    return;
  }
  CheckContext* c = run->context;
  c->programName = run->program;
  c->runFlags = (run->switches.verbose != 0 ? CHK_FLAG_VERBOSE : 0) |
                (run->switches.indexReport != 0 ? CHK_FLAG_INDEX_REPORT : 0);
  run->status = qtOpenVolume(&run->volume, run->identity, kCheckMaxPath, kCheckMaxName, kCheckRefused);
  if (run->status == ERR_NONE) {
    // The passes reach the volume through the context, so it is stored there as soon as the open
    // succeeds, before the mount.
    c->volume = run->volume;
    run->status = qtMount(run->volume);
  }
}

// The status on entry tells how far the open step came. Zero means the volume is mounted, so it is
// unmounted here even if reading the statistics or a pass fails; non-zero with a volume means it
// is only closed. The context is freed last, after everything that uses it.
CoreStatus CheckVolumeFinish(CheckVolumeRun* run) {
  CheckContext* c = run->context;
  if (run->volume != nullptr) {
    if (run->status == ERR_NONE) {
      VolumeStats stats{};
      run->status = qtVolumeStats(run->volume, &stats);
      if (run->status == ERR_NONE) {
        // CheckSetUp reads the geometry again from the device. Filling it here first gives
        // PrintCheckOutcome a block size and count to show when set-up fails before that point, as
        // with a wrong layout version.
        c->geometry = DevGeometry{stats.blockSize, stats.totalBlocks};
        if (run->switches.quiet == 0) {
          PrintDriveSize(stats.blockSize, stats.totalBlocks);
        }
        run->status = RunCheckPasses(c, run->switches.progress);
      }
      // The checker changed nothing, so the unmount has nothing to commit.
      qtUnmount(run->volume);
    }
    qtCloseVolume(run->volume);
    run->volume = nullptr;
  }
  CheckContextFree(c);
  run->context = nullptr;
  if (run->status != ERR_NONE && run->switches.quiet == 0) {
    VslPrintf("\nError (%lU) checking the media\n", static_cast<uint32_t>(run->status));
  }
  return run->status;
}

void PrintDriveSize(uint32_t blockSize, uint32_t count) {
  char16_t size[SIZE_TEXT_SIZE];
  SizeToText(size, blockSize, count);
  VslPrintf("Checking %W Byte drive\n\n", size);
}

// A missing or invalid volume is refused before anything is allocated. A failed set-up skips the
// passes but still goes through the summary, the outcome and the clean-up, with its own status as
// the result because no pass has left one.
CoreStatus RunCheckPasses(CheckContext* context, uint32_t progress) {
  if (context->volume == nullptr || qtVolumeCheckObject(context->volume) != ERR_NONE) {
    return ERR_BAD_VOLUME;
  }
  context->progressOn = progress;
  // Clearing the results matters because ChkResult reads all five, including those of passes that
  // never ran.
  context->results = CheckPassResults{};
  const CoreStatus setUp = CheckSetUp(context);
  if (setUp == ERR_NONE) {
    CoreStatus early = ERR_NONE;
    if (!ChkRunPasses(context, &early)) {
      return early;
    }
  }
  // The flags are tested apart from the result, since they carry the details that the summary
  // prints.
  if (context->metadataErrors != 0 || context->runErrors != 0) {
    PrintErrorSummary(context);
  }
  const CoreStatus result = ChkResult(context, setUp);
  PrintCheckOutcome(context, result);
  if (result == ERR_NONE) {
    ReportVolume(context);
  }
  CheckCleanUp(context);
  return result;
}

// Clears both flag words first, so that the summary shows only this run's errors. The layout
// version is checked before the geometry and the buffers, so a volume of another layout is refused
// before any pass interprets its blocks.
CoreStatus CheckSetUp(CheckContext* context) {
  context->metadataErrors = 0;
  context->runErrors = 0;
  VersionRecord version{};
  if (qtVolumeRequest(context->volume, VOLREQ_VERSION, &version) != ERR_NONE) {
    context->runErrors |= CHK_RUN_VERSION;
    return ERR_BAD_VOLUME;
  }
  if (version.layoutVersion != kLayoutVersion) {
    context->metadataErrors |= CHK_MD_LAYOUT;
    context->foundLayoutVersion = version.layoutVersion;
    return ERR_LAYOUT_VERSION;
  }
  const CoreStatus st = DevGetGeometry(context->volume->device, &context->geometry);
  if (st != ERR_NONE) {
    return st;
  }
  // Must precede the allocation, which takes its sizes from unitSize.
  if (context->geometry.unitSize > kChkMaxBlockSize) {
    context->metadataErrors |= CHK_MD_BLOCK_SIZE_LARGE;
    return CHK_ERR_BLOCK_SIZE;
  }
  if (ChkAllocateBuffers(context) != ERR_NONE) {
    return ERR_NO_MEMORY;
  }
  context->imapNumber = 1;
  if (qtTransact(context->volume) != ERR_NONE) {
    context->runErrors |= CHK_RUN_TRANSACTION;
    return ERR_BAD_VOLUME;
  }
  return ERR_NONE;
}

void CheckCleanUp(CheckContext* context) {
  CheckContextReleaseBuffers(context);
  qtTransact(context->volume);
}

// On failure it prints the geometry and the signed status instead of the full report, since the
// counters ReportVolume uses may be incomplete when a pass stopped early.
void PrintCheckOutcome(const CheckContext* context, CoreStatus result) {
  if (result == ERR_NONE) {
    VslPrintf("%W completed.\n", context->programName);
    return;
  }
  char16_t text[GROUPED_NUMBER_SIZE];
  VslPrintf("\nVolume Information:\n");
  NumberToGroupedText(text, context->geometry.unitSize);
  VslPrintf("%13W bytes per block.\n", text);
  NumberToGroupedText(text, context->geometry.unitCount);
  VslPrintf("%13W total blocks in volume.\n", text);
  VslPrintf("%W Error = %d.\n", context->programName, static_cast<int32_t>(result));
}

void ReportVolume(const CheckContext* context) {
  const uint32_t total = context->geometry.unitCount;
  // The sum is taken in 64 bits so that two large counts cannot wrap. With 1000 blocks, 900
  // allocated and 20 bad, 80 are free; if the sum reaches or exceeds the total, free is reported
  // as 0 instead of wrapping below zero.
  const uint64_t used = uint64_t{context->allocatedCount} + context->badCount;
  VolumeReport report{};
  report.blockSize = context->geometry.unitSize;
  report.totalBlocks = total;
  report.freeBlocks = used < total ? static_cast<uint32_t>(total - used) : 0;
  report.fileBlocks = context->fileBlocks;
  report.directoryBlocks = context->directoryBlocks;
  report.overheadBlocks = context->overheadBlocks;
  report.badBlocks = 0;
  report.directoryCount = context->directoryCount;
  report.fileCount = context->fileCount;
  PrintVolumeInformation(&report);
}

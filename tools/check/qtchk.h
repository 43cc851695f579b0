// The integrity checker's run record and its shared services: the
// CheckContext that every pass receives, the checker's result codes, the two
// error-flag words the passes set and the error summary that prints them,
// the in-place percentage display and the verbose-only print.
//
// State: one CheckContext per volume check, created zero-filled when the
// check starts and freed by CheckContextFree at its end; it owns its buffers,
// its extent table and its index-reference list. The checker is
// single-threaded, so nothing here is locked; the core's calls take the
// volume lock themselves.
#pragma once

#include <cstdint>

#include "core/qtdev.h"
#include "core/qtinodcm.h"
#include "core/qtstatus.h"
#include "tools/check/qtchktab.h"

struct VolumeObject;

// The module name of the checker's assertions, and their lines. A console
// program ends with the line's low byte as its exit status, so every line's
// low byte differs from the others and from every status the checker exits
// with, and none is 0.
constexpr const char* kChkModule = "qtchk";
constexpr uint32_t kChkAssertProgressStart = 5105;  // a progress phase starting above 100
constexpr uint32_t kChkAssertTableExists = 5106;    // a second extent table in one run
constexpr uint32_t kChkAssertNoTable = 5107;        // the extent table used before it exists
constexpr uint32_t kChkAssertListExists = 5108;     // a second index-reference list in one run
constexpr uint32_t kChkAssertNoList = 5109;         // the index-reference list used before it exists
constexpr uint32_t kChkAssertTreeLevel = 5110;      // an indirect level other than 1 or 2

// The checker's own result codes. Besides these a pass may return any core
// or device status.
constexpr CoreStatus ChkStatus(uint32_t code) { return static_cast<CoreStatus>(code); }
constexpr CoreStatus CHK_ERR_MASTER = ChkStatus(200);         // master record invalid
constexpr CoreStatus CHK_ERR_METAROOT_READ = ChkStatus(201);  // a metaroot unreadable
constexpr CoreStatus CHK_ERR_METAROOT = ChkStatus(202);       // metaroot invalid, none valid, bad geometry
constexpr CoreStatus CHK_ERR_WRONG_NUMBER = ChkStatus(203);   // a block names another inode-map number
constexpr CoreStatus CHK_ERR_MAP = ChkStatus(204);            // map block invalid, allocation past the end
constexpr CoreStatus CHK_ERR_MAP_READ = ChkStatus(205);       // a map block unreadable
constexpr CoreStatus CHK_ERR_SIZE = ChkStatus(206);           // size outside its depth, bad block count
constexpr CoreStatus CHK_ERR_SELECTOR = ChkStatus(208);       // a map block copied in a transaction
constexpr CoreStatus CHK_ERR_SIGNATURE = ChkStatus(209);      // a block without its signature
constexpr CoreStatus CHK_ERR_LOST = ChkStatus(211);           // allocated but not in use, stranded
constexpr CoreStatus CHK_ERR_MISSING = ChkStatus(212);        // in use but not allocated
constexpr CoreStatus CHK_ERR_UNUSED = ChkStatus(213);         // unused entry, numbers never reached
constexpr CoreStatus CHK_ERR_ADDRESS = ChkStatus(214);        // a block beyond the volume or reserved
constexpr CoreStatus CHK_ERR_BLOCK_SIZE = ChkStatus(216);     // block size above 65536
constexpr CoreStatus CHK_ERR_REFERENCE = ChkStatus(217);      // an inode-map number referenced wrongly

// Run flags: what the command line asked of the run.
constexpr uint32_t CHK_FLAG_INDEX_REPORT = 0x2000;  // report each bad index entry
constexpr uint32_t CHK_FLAG_VERBOSE = 0x8000;

// Metadata error flags: what the passes found wrong on the volume.
constexpr uint32_t CHK_MD_MASTER_READ = 0x1;
constexpr uint32_t CHK_MD_MASTER = 0x2;
constexpr uint32_t CHK_MD_METAROOT_READ = 0x4;
constexpr uint32_t CHK_MD_METAROOT = 0x8;
constexpr uint32_t CHK_MD_MAP_READ = 0x10;
constexpr uint32_t CHK_MD_MAP = 0x20;
constexpr uint32_t CHK_MD_NESTING = 0x80;  // directories nested too deep to walk
constexpr uint32_t CHK_MD_INDEX_FILE = 0x200;
constexpr uint32_t CHK_MD_INODE_READ = 0x1000;
constexpr uint32_t CHK_MD_INODE_SIGNATURE = 0x2000;
constexpr uint32_t CHK_MD_INDEX_NUMBER = 0x4000;
constexpr uint32_t CHK_MD_FILE_SIZE = 0x8000;
constexpr uint32_t CHK_MD_ENTRY_NOT_UNUSED = 0x10000;
constexpr uint32_t CHK_MD_GEOMETRY = 0x20000;
constexpr uint32_t CHK_MD_DATA_ADDRESS = 0x40000;  // a data-block entry beyond the volume
constexpr uint32_t CHK_MD_DATA_DUPLICATE = 0x80000;
constexpr uint32_t CHK_MD_META_DUPLICATE = 0x100000;
constexpr uint32_t CHK_MD_BLOCK_COUNT = 0x400000;
constexpr uint32_t CHK_MD_LAYOUT = 0x800000;
constexpr uint32_t CHK_MD_MAP_DIFFERS = 0x1000000;
constexpr uint32_t CHK_MD_BLOCK_SIZE_SMALL = 0x2000000;
constexpr uint32_t CHK_MD_BLOCK_SIZE_LARGE = 0x4000000;
constexpr uint32_t CHK_MD_PAST_END = 0x8000000;
constexpr uint32_t CHK_MD_WRONG_NUMBER = 0x10000000;
constexpr uint32_t CHK_MD_INDEX_ADDRESS = 0x20000000;
constexpr uint32_t CHK_MD_STRANDED_META = 0x40000000;

// Run error flags: what kept the run itself from working.
constexpr uint32_t CHK_RUN_VERSION = 0x1;  // the version request failed
constexpr uint32_t CHK_RUN_MEMORY = 0x2;
constexpr uint32_t CHK_RUN_EXTENT_TABLE = 0x4;  // the extent table not allocated, or full
constexpr uint32_t CHK_RUN_TRANSACTION = 0x10;  // the opening transaction point failed
constexpr uint32_t CHK_RUN_UNREACHED = 0x100;   // inode-map numbers never referenced
constexpr uint32_t CHK_RUN_BAD_REFERENCE = 0x200;

// The largest block size the checker handles.
constexpr uint32_t kChkMaxBlockSize = 65536;
// The layout version the summary names as expected: 1.11.
constexpr uint32_t kChkExpectedLayoutHigh = 1;
constexpr uint32_t kChkExpectedLayoutLow = 11;
// Wide characters of the path buffer: a 260-character path and its terminator.
constexpr uint32_t kChkPathUnits = 261;
// Kinds of the first difference between the allocation map and the blocks in use.
constexpr int32_t kChkDifferenceLost = 1;      // allocated but not in use
constexpr int32_t kChkDifferenceMissing = -1;  // in use but not allocated

// The percentage display, shared by every phase of a run.
struct CheckProgressState {
  uint32_t startPercent;
  uint32_t endPercent;
  uint32_t currentPercent;
  uint32_t unitTotal;
  uint32_t unitsDone;
  uint32_t span;  // end percent - start percent
  uint32_t previousPercent;
};

// The results of the passes. index also takes the first failed reference
// mark after the index pass (see CheckKeepIndexResult).
struct CheckPassResults {
  CoreStatus critical;
  CoreStatus index;
  CoreStatus directories;
  CoreStatus stranded;
  CoreStatus allocationMap;
};

// Everything about one check run. Block numbers and counters are u32.
struct CheckContext {
  VolumeObject* volume;
  // Block size and total blocks: first from the volume's statistics, then
  // from the device in the set-up.
  DevGeometry geometry;
  const char16_t* programName;  // printed by the closing lines
  uint8_t* metarootBlock;       // one block: the raw metaroot read from disk
  uint8_t* metarootRecord;      // one block plus 4 bytes: the decoded metaroot
  IndirectRecord indirect[2];   // the indirect blocks of tree levels 1 and 2
  // Buffer 1 (index 0): inode blocks and block 0; buffer 2: level-1 indirect
  // blocks and allocation-map blocks; buffer 3: level-2 indirect blocks.
  uint8_t* buffer[3];
  uint32_t masterMapBlocks;  // ceil(total / (4 x block size - 32)), from the master
  uint32_t runFlags;         // CHK_FLAG_*
  uint32_t metadataErrors;   // CHK_MD_*
  uint32_t runErrors;        // CHK_RUN_*
  uint32_t progressOn;       // 1 when the percentage display is on
  char16_t* path;            // kChkPathUnits: the full path of the entry being checked
  uint32_t imapNumber;       // 1, the inode map's own inode
  uint32_t masterBlockSize;
  uint32_t masterTotalBlocks;
  uint32_t slotBlock[2];       // the metaroot blocks of slots 0 and 1, from the master
  uint32_t mapStart[2];        // the first blocks of map copies 0 and 1, from the metaroot read last
  uint32_t previousAllocated;  // carried between map blocks while runs are counted
  uint32_t volumeMapBlocks;    // the volume's own map blocks per copy
  uint32_t chosenBlock;        // the chosen metaroot's block
  uint32_t chosenSlot;
  uint32_t chosenSequence;
  uint32_t imapBlock;        // the block of inode 1 that the chosen metaroot names
  uint32_t allocatedCount;   // the chosen metaroot's count of blocks in state 2
  uint32_t badCount;         // the chosen metaroot's count of bad blocks
  uint32_t imapSize;         // bytes of the inode map, read once the critical pass knows it
  uint32_t indexUnreadable;  // the index pass could not read the inode map
  // The inode being checked: its depth minus one, its meta and data blocks,
  // and the last and current positions of its top, middle and leaf level.
  uint32_t depthBase;
  uint32_t metaBlocks;
  uint32_t dataBlocks;
  uint32_t lastPosition[3];
  uint32_t currentPosition[3];
  // The counters of the volume report.
  uint32_t directoryBlocks;
  uint32_t directoryCount;
  uint32_t fileBlocks;
  uint32_t fileCount;
  uint32_t overheadBlocks;
  CheckPassResults results;
  ExtentTable extents;
  // The kind of the first difference the allocation-map pass found
  // (kChkDifferenceLost or kChkDifferenceMissing), 0 while none.
  int32_t mapDifference;
  uint32_t foundLayoutVersion;  // the version a failed layout test found
  IndexRefList* references;
  CheckProgressState progress;
};

// A zero-filled context, or null when memory ran out. Free it with
// CheckContextFree.
CheckContext* CheckContextCreate();

// Frees the run's block buffers, metaroot buffers, path buffer and extent
// table, each once (what was never allocated is skipped).
void CheckContextReleaseBuffers(CheckContext* context);

// Frees the context and whatever the run still holds: the block buffers,
// the metaroot buffers, the path buffer, the extent table and the
// index-reference list. Safe on a context whose run ended early at any
// point; a null context is fine.
void CheckContextFree(CheckContext* context);

// Prints "\nErrors Detected:\n" and one line for every error flag set in
// either word, in the summary's fixed order. Expects at least one flag set
// (the caller tests). The allocation-map line says which kind of difference
// came first.
void PrintErrorSummary(const CheckContext* context);

// The percentage display (nothing while progressOn is 0). A non-zero end
// starts a phase from start to end percent; a non-zero total sets its unit
// total; a non-zero step adds units done. Prints the current percent
// followed by as many backspaces, so the next print overwrites it; a step
// that leaves the percent unchanged prints nothing. A start above 100 is an
// internal error (assertion).
void CheckProgress(CheckContext* context, uint32_t start, uint32_t end, uint32_t total, uint32_t step);

// VslPrintf, only when the verbose run flag is set. Returns the print's
// result, 0 when nothing was printed.
int32_t CheckVerbosePrint(const CheckContext* context, const char* format, ...);

// Keeps status as the index result when that is still 0, so that the first
// bad reference met after the index pass decides it. Returns status.
CoreStatus CheckKeepIndexResult(CheckContext* context, CoreStatus status);

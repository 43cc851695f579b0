// The formatter program (see qtfmtmain.h).
#include "tools/format/qtfmtmain.h"

#include "common/vslassert.h"
#include "common/vslmem.h"
#include "common/vslprint.h"
#include "tools/common/qtucmdln.h"
#include "tools/common/qtw32dev.h"

namespace {

constexpr const char kUsage[] =
    " {device}\n-b:{blocksize}\n-t:{totalblocks} (Unused on some ports)\n"
    "-q  Quiet mode (displays nothing)\n-s  Hide summary\n-p  Hide progress\n"
    "-k  Don't scan for bad blocks\n";
constexpr const char16_t kProgramName[] = u"qntfmt.exe";
// The progress word while nothing has been shown since the last reset.
constexpr uint32_t kProgressNone = 101;

CoreStatus FormatOpenDevice(const char16_t* name, DevHandle* out) { return DevOpen(name, out); }
// Fills a slot of kConsoleDeviceOps with a call that succeeds and touches nothing, so a caller
// testing its status carries on.
CoreStatus FormatUnusedSlot(DevHandle) { return ERR_NONE; }

// The run, then the partition type of the device it formatted.
CoreStatus FormatRunAndSetType(const char16_t* program, uint32_t count, const char16_t* const* arguments) {
  char16_t formatted[kFormatDeviceMax + 1] = {};
  const CoreStatus status = FormatRun(program, count, arguments, formatted);
  // FormatRun fills the name only on success, so after a failure there is no device to reopen
  // here.
  if (status == ERR_NONE) {
    // Best effort: a device without a partition table keeps the format.
    FormatSetPartitionType(formatted);
  }
  return status;
}

}  // namespace

// The entries are positional and must stay in the member order of DeviceOpsTable.
const DeviceOpsTable kConsoleDeviceOps = {
    DevMapName,     FormatOpenDevice, DevGetGeometry, DevSetGeometry, FormatUnusedSlot, DevVerify,
    DevWrite,       DevFormatBegin,   DevFlush,       DevFormatEnd,   DevClose,
};

CoreStatus FormatMain(int argc, const char* const* argv) {
  return ParseRunWidened(argc, argv, kProgramName, FormatRunAndSetType);
}

CoreStatus FormatRun(const char16_t* program, uint32_t count, const char16_t* const* arguments,
                     char16_t* formatted) {
  // Zeroed memory gives every option not on the command line the value 0 and leaves the device
  // name terminated.
  auto* options = static_cast<FormatOptions*>(VslMemAllocZero(sizeof(FormatOptions)));
  if (options == nullptr) {
    return ERR_NO_MEMORY;
  }
  CoreStatus status = FormatParseArgs(options, program, count, arguments);
  if (status == ERR_NONE) {
    // Three switches are stored as negatives and inverted here: -k makes noScan nonzero, so the
    // scan argument is false. quiet goes through as it stands.
    status = qtFormat(&kConsoleDeviceOps, program, options->device, options->blockSize,
                      options->noScan == 0, options->quiet, options->noSummary == 0,
                      options->noProgress == 0, FormatProgress);
  }
  if (status == ERR_NONE && formatted != nullptr) {
    // Copies all 41 units, terminator included, while options still exists; a shorter buffer would
    // be overrun.
    for (uint32_t i = 0; i <= kFormatDeviceMax; ++i) {
      formatted[i] = options->device[i];
    }
  }
  VslMemFree(options);
  return status;
}

// The table rows point into options, so the parser stores straight into the caller's structure,
// which must be zeroed beforehand.
CoreStatus FormatParseArgs(FormatOptions* options, const char16_t* program, uint32_t count,
                           const char16_t* const* arguments) {
  // Positional arguments fill the rows in this order.
  OptionEntry table[] = {
      {OPT_STRING, OPT_REQUIRED, 0, options->device, kFormatDeviceMax, nullptr},
      {OPT_NUMBER, OPT_OPTIONAL, u'b', &options->blockSize, 0, nullptr},
      {OPT_NUMBER, OPT_OPTIONAL, u't', &options->totalBlocks, 0, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'q', &options->quiet, 0, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'p', &options->noProgress, 0, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u's', &options->noSummary, 0, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'k', &options->noScan, 0, nullptr},
      {OPT_END, 0, 0, nullptr, 0, nullptr},
  };
  // Starts as an empty text so that the refusal report below never gets an unset pointer.
  const char16_t* text = u"";
  const CoreStatus status = ParseCommandLine(table, count, arguments, &text);
  if (status == ERR_NONE) {
    return ERR_NONE;
  }
  ParseReportRefusal(status, text, "Quintara File System Formatter\n", program, kUsage);
  return status;
}

void FormatProgress(uint32_t done, uint32_t total, uint32_t* state) {
  // Also keeps the division below from a zero total; a nonzero done with total 0 changes nothing.
  if (total == 0) {
    if (done == 0) {
      *state = kProgressNone;
    }
    return;
  }
  // The product needs 64 bits: 50,000,000 of 200,000,000 gives 5,000,000,000 before the division,
  // then 25. The division rounds down, so 199 of 200 shows 99.
  const auto percent = static_cast<uint32_t>(uint64_t{done} * 100 / total);
  if (percent == *state) {
    return;
  }
  // Four backspaces match the width of "%3u%%", three digits and the sign; after a reset there is
  // no number to step back over.
  if (*state != kProgressNone) {
    VslPrintf("\b\b\b\b");
  }
  VslPrintf("%3u%%", percent);
  *state = percent;
}

CoreStatus FormatSetPartitionType(const char16_t* name) {
  DevHandle dev = nullptr;
  const CoreStatus status = DevOpen(name, &dev);
  if (status != ERR_NONE) {
    return status;
  }
  SET_PARTITION_INFORMATION info{};
  info.PartitionType = kFormatPartitionType;
  const BOOL done =
      DevIoControl(dev, IOCTL_DISK_SET_PARTITION_INFO, &info, sizeof info, nullptr, 0, nullptr);
  // Closed whether or not the request succeeded, as its result is already held in done.
  DevClose(dev);
  return done ? ERR_NONE : ERR_UNUSABLE;
}

// The checker program (see qtchkmain.h).
#include "tools/check/qtchkmain.h"

#include "common/vslassert.h"
#include "common/vslmem.h"
#include "common/vslprint.h"
#include "tools/check/qtchkrun.h"
#include "tools/common/qtucmdln.h"
#include "tools/common/qtw32dev.h"

namespace {

// Turns the command line into a check of one drive. The arguments are widened and handed to
// CheckerRun, which has CheckerParseArgs fill an options block through a table of pointers into
// it, then has CheckVolumeByName map the device name and start the run. The options block stays
// allocated until the check has returned, and the status of the step that failed becomes the exit
// status.
constexpr const char kUsage[] =
    " {device}\n-v       Check verbosely\n-y       Don't ask for confirmation; answer yes automatically\n"
    "-p       Don't show progress\n-q       Quiet mode (displays nothing)\n";
constexpr const char16_t kProgramName[] = u"qntcheck.exe";
// The byte size of each switch's value.
constexpr uint32_t kSwitchSize = 4;

}  // namespace

CoreStatus CheckerMain(int argc, const char* const* argv) {
  return ParseRunWidened(argc, argv, kProgramName, CheckerRun);
}

CoreStatus CheckerRun(const char16_t* program, uint32_t count, const char16_t* const* arguments) {
  // A switch missing from the command line keeps the 0 it gets here, so this must stay a zeroing
  // allocation.
  auto* options = static_cast<CheckerOptions*>(VslMemAllocZero(sizeof(CheckerOptions)));
  if (options == nullptr) {
    return ERR_NO_MEMORY;
  }
  CoreStatus status = CheckerParseArgs(options, program, count, arguments);
  if (status == ERR_NONE) {
    status = CheckVolumeByName(program, options);
  }
  VslMemFree(options);
  return status;
}

// Each row points into options, so the parse writes straight into the block. The device field
// holds 42 units against a maximum of 40 in its row, which leaves room for a terminator after the
// longest name.
CoreStatus CheckerParseArgs(CheckerOptions* options, const char16_t* program, uint32_t count,
                            const char16_t* const* arguments) {
  // Positional arguments fill the rows in this order.
  OptionEntry table[] = {
      {OPT_STRING, OPT_REQUIRED, 0, options->device, kCheckerDeviceMax, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'v', &options->verbose, kSwitchSize, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'y', &options->yes, kSwitchSize, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'q', &options->quiet, kSwitchSize, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'r', &options->rSwitch, kSwitchSize, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'p', &options->indexReport, kSwitchSize, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'i', &options->noProgress, kSwitchSize, nullptr},
      {OPT_END, 0, 0, nullptr, 0, nullptr},
  };
  const char16_t* text = u"";
  const CoreStatus status = ParseCommandLine(table, count, arguments, &text);
  if (status == ERR_NONE) {
    return ERR_NONE;
  }
  ParseReportRefusal(status, text, "Quintara File System Integrity Checker\n", program, kUsage);
  return status;
}

CoreStatus CheckVolumeByName(const char16_t* program, const CheckerOptions* options) {
  const char16_t* name = DevMapName(options->device);
  if (name == nullptr) {
    return ERR_BAD_HANDLE;
  }
  // The option turns progress off while the run takes a flag that turns it on, so noProgress 0
  // becomes progress 1.
  const CheckSwitches switches{options->verbose, options->yes, options->quiet, options->rSwitch,
                               options->indexReport, options->noProgress == 0 ? 1u : 0u};
  return CheckVolume(program, name, switches);
}

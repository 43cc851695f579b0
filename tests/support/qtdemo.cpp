// The main job for now: the console programs' shared runtime end to end. It
// prints the sign-on and the options that the command-line parser reads from
// a formatter command line (its own arguments, or a sample when it has
// none), over the real Win32 operating-system port, and exits with the
// parser's status.
#include <iterator>
#include <string>
#include <vector>

#include "common/vslassert.h"
#include "common/vslprint.h"
#include "tests/tools/toolopts.h"
#include "tools/common/qtnumtxt.h"
#include "tools/common/qtucmdln.h"

namespace {

const char* const kSample[] = {"E:", "-b:4096", "-qp"};

const char* OnOff(uint32_t value) { return value != 0 ? "yes" : "no"; }

void DemoPrintOptions(const FormatOptionsFixture& o) {
  char16_t blockText[GROUPED_NUMBER_SIZE];
  NumberToGroupedText(blockText, o.blockSize);
  VslPrintf("device:          %W\n", o.device);
  VslPrintf("block size (-b): %W\n", blockText);
  VslPrintf("total (-t):      %lu (accepted, not used)\n", o.totalBlocks);
  VslPrintf("quiet (-q):      %s\n", OnOff(o.quiet));
  VslPrintf("no progress (-p): %s\n", OnOff(o.noProgress));
  VslPrintf("no summary (-s): %s\n", OnOff(o.noSummary));
  VslPrintf("no scan (-k):    %s\n", OnOff(o.noScan));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  if (argc > 1) {
    args.assign(argv + 1, argv + argc);
  } else {
    args.assign(std::begin(kSample), std::end(kSample));
  }
  VslPrintf("Quintara File System Formatter\n");
  VslSignOn();

  VslPrintf("Command line:");
  for (const std::string& arg : args) {
    VslPrintf(" %s", arg.c_str());
  }
  VslPrintf("\n");

  FormatFixture format;
  WideArgs wide(args);
  const char16_t* text = u"";
  const CoreStatus status =
      ParseCommandLine(format.table.data(), wide.count(), wide.data(), &text);
  if (status == ERR_UNKNOWN_CODE) {
    VslPrintf("Invalid argument '%W'\n", text);
  } else if (status != ERR_NONE) {
    VslPrintf("Command line refused (%lu): %W\n", static_cast<uint32_t>(status), text);
  } else {
    DemoPrintOptions(format.o);
  }
  return static_cast<int>(status);
}

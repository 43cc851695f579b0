// The sys tool program (see qtsysmain.h).
#include "tools/sys/qtsysmain.h"

#include "common/vslassert.h"
#include "common/vslmem.h"
#include "common/vslprint.h"
#include "common/vslversion.h"
#include "core/qtcore.h"
#include "tools/common/qtucmdln.h"
#include "tools/sys/qtoefile.h"
#include "tools/sys/qtsysbs.h"
#include "tools/sys/qtsysimg.h"

namespace {

// The usage text after its first line, one line each, in order.
constexpr const char* kUsageLines[] = {
    "\n",
    "devname\n",
    "    This required argument is the device to be made bootable and\n",
    "    is in a form specific to the operating system where this utility\n",
    "    is executed.\n",
    "    Drive is specified by a drive letter(e.g. \"D:\")\n",
    "-i:bootloaderfile\n",
    "    This required argument is the path to the binary image file\n",
    "    that the boot sector code will load and execute. This utility\n",
    "    will copy this file to the Quintara device being made bootable.\n",
    "-s:bootsectorfile\n",
    "    This required argument is the path to the boot sector code in\n",
    "    compiled binary form. This code will be copied to the first\n",
    "    sector of the Quintara device being made bootable.\n",
    "-e\n",
    "    This optional argument indicates that the values associated\n",
    "    with the -b, -c, and -d arguments should be written in big\n",
    "    Endian byte order.\n",
    "-b:0x0000\n",
    "    This optional argument specifies the byte offset into the boot\n",
    "    sector code where the 32-bit starting logical block of the boot\n",
    "    image should be stored. The value is determined by the utility.\n",
    "    Most boot sector implementations will make use of this value\n",
    "    in order to read the boot image.\n",
    "-c:0x0000\n",
    "    This optional argument specifies the byte offset into the boot\n",
    "    sector code where the 32-bit length (in logical blocks) of the\n",
    "    boot image should be stored. The value is determined by the\n",
    "    utility. Most boot sector implementations will make use of\n",
    "    this value in order to read the boot image.\n",
    "-d:l:0x00=0x00\n",
    "    This optional argument specifies an arbitrary value that should\n",
    "    be stored in the boot sector code. This argument has 3\n",
    "    components. The byte length of a value, an offset into the\n",
    "    boot sector code where the value should be stored, and the\n",
    "    value. While this argument is optional for this utility, its use\n",
    "    may be required depending on the boot sector code\n",
    "    implementation. With regard to the syntax, l is the data\n",
    "    length in bytes, either 1, 2, or 4. The second component is the\n",
    "    offset into the boot sector. The final value is the actual value to\n",
    "    set at the specified offset and length. Different arguments of\n",
    "    this type may only be specified up to five times on the\n",
    "    command line.\n",
};

// The limit counts per table row, so the five -d rows together accept five -d arguments.
constexpr uint32_t kOnce = OPT_SINGLE_USE;

// The boot loader, the boot sector and the closing transaction point; the
// first failure ends them.
CoreStatus SysInstall(SysToolContext* context) {
  // This must come first, because it fills aValue, bValue and cValue, which the boot sector step
  // patches into the boot code.
  CoreStatus status = SysInstallBootImage(context, context->loaderPath);
  if (status == ERR_NONE) {
    status = SysWriteBootSector(context);
  }
  // The status test stands before the call, so a failed step is never followed by a commit here
  // and its changes stay uncommitted.
  if (status == ERR_NONE && OeTransact() != ERR_NONE) {
    VslPrintf("Error performing a transaction point\n");
    status = ERR_ACCESS;
  }
  return status;
}

// From the mount to the restored mask, on a parsed context.
CoreStatus SysRunMounted(SysToolContext* context) {
  OeInit(1);
  // The mount's own status is replaced by ERR_ACCESS, and no line is printed at this level. The
  // unmount is left to SysRun, which calls it on every path.
  if (OeMount(context->device) != ERR_NONE) {
    return ERR_ACCESS;
  }
  // The check comes before the transaction mask is touched, so a refused volume has no mask to put
  // back. Both of its failure codes print the same line, and only the exit status tells them
  // apart.
  CoreStatus status = SysCheckVersion();
  if (status != ERR_NONE) {
    VslPrintf("Not a Quintara volume or incompatible Quintara version\n");
    return status;
  }
  uint32_t saved = 0;
  status = SysTransactionState(&saved);
  if (status == ERR_NONE) {
    status = SysInstall(context);
  }
  // This runs after a failed install as well, so the volume does not keep the cleared mask. A
  // failure here prints its line but leaves the run's status as it was, so the run can still end
  // as a success.
  if (OeSetTransactionMask(saved) != ERR_NONE) {
    VslPrintf("Error setting previous Transaction state.\n");
  }
  OeInit(0);
  return status;
}

}  // namespace

CoreStatus SysMain(int argc, const char* const* argv) {
  // SysRun is handed over as the callback that receives the widened arguments. The usage text
  // shows the fixed kSysProgramName, not argv[0].
  return ParseRunWidened(argc, argv, kSysProgramName, SysRun);
}

CoreStatus SysRun(const char16_t* program, uint32_t count, const char16_t* const* arguments) {
  VslPrintf("Quintara File System Sys Tool\n");
  VslSignOn();
  // The zeroing carries meaning: an offset of 0 stands for an option not given, and a patch length
  // of 0 for an unused -d row. The parser writes only what the command line names, so the rest
  // must already be zero.
  auto* context = static_cast<SysToolContext*>(VslMemAllocZero(sizeof(SysToolContext)));
  CoreStatus status = context != nullptr ? ERR_NONE : ERR_NO_MEMORY;
  if (status == ERR_NONE) {
    status = SysParseArgs(context, program, count, arguments);
  }
  // Each step is guarded by the status instead of returning early, so every failure still reaches
  // the unmount, the result line and the release of the record.
  if (status == ERR_NONE) {
    status = SysRunMounted(context);
  }
  // The close flushes the device and lets it go: only then is block 0 sure
  // to be on the medium, so a run succeeds only when it succeeds.
  if (OeUnmount() != ERR_NONE && status == ERR_NONE) {
    // OeUnmount stands first in the condition, so it is called even after a failed allocation,
    // parse or mount. Its failure replaces only a success; an earlier error keeps its own status
    // and no second error line appears.
    VslPrintf("Error writing boot sector\n");
    status = ERR_DEVICE_WRITE;
  }
  // The result line is chosen after the close, so it reflects a failed flush too.
  VslPrintf(status == ERR_NONE ? "No errors were encountered sysing the volume\n"
                               : "Failed sysing the volume.\n");
  if (context != nullptr) {
    VslMemFree(context);
  }
  return status;
}

CoreStatus SysParseArgs(SysToolContext* context, const char16_t* program, uint32_t count,
                        const char16_t* const* arguments) {
  // Positional arguments fill the rows in this order. Every key is taken
  // once; the five -d rows take the repeated key in turn.
  SysToolContext& c = *context;
  // The rows point straight into the context, so the parser stores each setting in place. The
  // string limits leave out the terminating zero: 42 characters of device name fit an array of 43.
  // A first "-d:2:0x1A=0x1234" fills patches[0] with length 2, offset 0x1A and value 0x1234, and
  // the next -d goes to patches[1]. For -a, -b and -c only the offsets come from here;
  // SysCreateBootFile finds their values.
  OptionEntry table[] = {
      {OPT_STRING, OPT_REQUIRED | kOnce, 0, c.device, kSysDeviceMax, nullptr},
      {OPT_STRING, OPT_REQUIRED | kOnce, u'i', c.loaderPath, kSysPathMax, nullptr},
      {OPT_STRING, OPT_REQUIRED | kOnce, u's', c.sectorPath, kSysPathMax, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL | kOnce, u'e', &c.bigEndian, 0, nullptr},
      {OPT_NUMBER, OPT_OPTIONAL | kOnce, u'a', &c.aOffset, 0, nullptr},
      {OPT_NUMBER, OPT_OPTIONAL | kOnce, u'b', &c.bOffset, 0, nullptr},
      {OPT_NUMBER, OPT_OPTIONAL | kOnce, u'c', &c.cOffset, 0, nullptr},
      {OPT_TRIPLE, OPT_OPTIONAL | kOnce, u'd', &c.patches[0], 0, nullptr},
      {OPT_TRIPLE, OPT_OPTIONAL | kOnce, u'd', &c.patches[1], 0, nullptr},
      {OPT_TRIPLE, OPT_OPTIONAL | kOnce, u'd', &c.patches[2], 0, nullptr},
      {OPT_TRIPLE, OPT_OPTIONAL | kOnce, u'd', &c.patches[3], 0, nullptr},
      {OPT_TRIPLE, OPT_OPTIONAL | kOnce, u'd', &c.patches[4], 0, nullptr},
      {OPT_END, 0, 0, nullptr, 0, nullptr},
  };
  // Raising kSysPatchCount without adding a row would leave a patch that no argument can fill, so
  // the build stops instead.
  static_assert(kSysPatchCount == 5, "one -d row per patch");
  const char16_t* text = u"";
  const CoreStatus status = ParseCommandLine(table, count, arguments, &text);
  // Only this status makes use of text, which the parser points at the offending argument. The
  // line comes before the usage, so the cause is shown first.
  if (status == ERR_UNKNOWN_CODE) {
    VslPrintf("Invalid argument '%W'\n", text);
  }
  if (status != ERR_NONE) {
    SysPrintUsage(program);
  }
  return status;
}

void SysPrintUsage(const char16_t* program) {
  // This line is apart from the table because it alone needs the program name put in.
  VslPrintf("%W devname -i:bootloaderfile -s:bootsectorfile [options]\n", program);
  for (const char* line : kUsageLines) {
    // Each line is passed as an argument and not as the format, so a percent sign in the usage
    // text would print as it stands.
    VslPrintf("%s", line);
  }
}

CoreStatus SysCheckVersion() {
  VersionRecord version{};
  // The record starts zeroed, so a request that succeeds without filling in the version word is
  // treated as a failed query and not as a mismatch.
  if (OeControl(VOLREQ_VERSION, &version) != ERR_NONE || version.productVersion == 0) {
    return ERR_VERSION_QUERY;
  }
  // Only an exact match passes; a newer core is refused just like an older one.
  return version.productVersion == PRODUCT_VERSION_WORD ? ERR_NONE : ERR_VERSION_MISMATCH;
}

CoreStatus SysTransactionState(uint32_t* saved) {
  // The mask is read into a local first, so a failed query leaves the caller's value alone.
  uint32_t mask = 0;
  CoreStatus status = OeGetTransactionMask(&mask);
  if (status != ERR_NONE) {
    VslPrintf("Error getting current Transaction state.\n");
    return status;
  }
  *saved = mask;
  // The old mask is already in *saved at this point, so the caller can restore it even when the
  // clearing fails. With the mask at 0, a half-installed loader is not committed by some event
  // between the tool's own transaction points.
  status = OeSetTransactionMask(0);
  if (status != ERR_NONE) {
    VslPrintf("Error setting clear Transaction state.\n");
  }
  return status;
}

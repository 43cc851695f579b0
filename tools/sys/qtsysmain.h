// The sys tool program: the entry that widens the arguments, the run from
// the banner to the result line, the command line (the option table, the
// usage text and the argument messages), the check that the volume's core
// is this tool's version, and the saving and clearing of the transaction
// mask that keeps every commit of a run at the tool's own transaction
// points. A run mounts the volume, installs the boot loader (qtsysimg.h),
// writes the boot sector (qtsysbs.h), and unmounts and closes the volume, so
// that the device is flushed, dismounted and unlocked before it ends.
//
// State: none of its own; the mounted volume belongs to the in-process file
// API (qtoefile.h). Single-threaded.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"
#include "tools/sys/qtsysctx.h"

// The program name the usage text shows.
constexpr const char16_t kSysProgramName[] = u"qntsys2.exe";

// The whole program on the narrow arguments (argv[0] included): widened,
// then SysRun with the arguments after the first. Returns the exit status:
// the run's, or 128 when the arguments cannot be widened ("Memory
// allocation failed.  (0x%08x)\r\n" with the system's last error, nothing
// else printed).
CoreStatus SysMain(int argc, const char* const* argv);

// One run with count wide arguments (without the program's own): the
// banner and sign-on, the parse, the mount of the device, the version
// check, the mask saved and cleared, the boot image, the boot sector, a
// transaction point, the mask restored, the unmount and close, and the
// result line ("No errors were encountered sysing the volume\n" or "Failed
// sysing the volume.\n"). Returns 0; 4 without memory for the run record;
// the parser's status; 10 when the mount fails; 39 or 40 after "Not a
// Quintara volume or incompatible Quintara version\n"; a failing step's
// status (its line printed); 44 after "Error writing boot sector\n" when
// the close of an otherwise successful run fails, since block 0 may then
// not be durable.
CoreStatus SysRun(const char16_t* program, uint32_t count, const char16_t* const* arguments);

// Fills the context from count wide arguments (without the program's own):
// the device name, -i and -s (required; by position or as switches), -e,
// -a, -b, -c and up to five -d, each key once. Returns 0; or the parser's 1
// (no arguments), 21 (after "Invalid argument '%W'\n" with the argument),
// 22 or 23, each after the usage. Values set before a failing argument stay
// set.
CoreStatus SysParseArgs(SysToolContext* context, const char16_t* program, uint32_t count,
                        const char16_t* const* arguments);

// Prints the usage text, its first line with the program name.
void SysPrintUsage(const char16_t* program);

// Asks the mounted volume's core for its version record. Returns 0 when its
// product version word is this tool's; 40 when the request fails or the word
// is 0; 39 for any other word.
CoreStatus SysCheckVersion();

// Keeps the mounted volume's transaction event mask in *saved and sets the
// mask to 0, so that the core commits only at explicit transaction points.
// Returns 0; or the failing call's status after "Error getting current
// Transaction state.\n" (*saved then unchanged) or "Error setting clear
// Transaction state.\n".
CoreStatus SysTransactionState(uint32_t* saved);

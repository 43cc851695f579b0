// The sys tool program: its command line (the option table, the usage text
// and the argument messages), the check that the volume's core is this
// tool's version, and the saving and clearing of the transaction mask that
// keeps every commit of a run at the tool's own transaction points. The run
// itself, from the program's entry to its result line, joins these once the
// boot image can be installed.
//
// State: none of its own; the mounted volume belongs to the in-process file
// API (qtoefile.h). Single-threaded.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"
#include "tools/sys/qtsysctx.h"

// The program name the usage text shows.
constexpr const char16_t kSysProgramName[] = u"qntsys2.exe";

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

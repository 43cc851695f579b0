// The formatter program: reads the command line, hands the settings to the
// format engine with the console's device operations, draws the progress
// as a percentage redrawn in place, and after a successful format sets the
// device's partition type to 7. The exit status is the status of the run.
//
// State: none between calls; the progress display keeps its word in the
// engine's context. Single-threaded.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"
#include "tools/format/qtfmt.h"

// The longest device argument, in characters.
constexpr uint32_t kFormatDeviceMax = 40;
// The partition type a successful format records.
constexpr uint8_t kFormatPartitionType = 7;

// The settings the option table fills; zeroed before the parse.
struct FormatOptions {
  char16_t device[kFormatDeviceMax + 1];
  uint32_t blockSize;    // -b, 0 when not given
  uint32_t totalBlocks;  // -t, accepted and not used
  uint32_t noScan;       // -k
  uint32_t quiet;        // -q
  uint32_t noProgress;   // -p
  uint32_t noSummary;    // -s
};

// The console's device operations: the block-device port.
extern const DeviceOpsTable kConsoleDeviceOps;

// The whole program on the narrow arguments (argv[0] included). Returns the
// exit status: the run's, or 128 when the arguments cannot be widened
// ("Memory allocation failed." with the system's last error).
CoreStatus FormatMain(int argc, const char* const* argv);

// Parses and formats with count wide arguments (without the program's own).
// On 0 the formatted device's name is copied into formatted (41 units).
// Returns 0; 4 no memory for the options; the parser's or the engine's status.
CoreStatus FormatRun(const char16_t* program, uint32_t count, const char16_t* const* arguments,
                     char16_t* formatted);

// Fills options from the arguments. On a refusal prints "Invalid argument"
// (21 only), the title, the sign-on and the usage, whatever -q says.
// Returns 0 or the parser's status (1 with no arguments, 21, 22).
CoreStatus FormatParseArgs(FormatOptions* options, const char16_t* program, uint32_t count,
                           const char16_t* const* arguments);

// The progress display: (0, 0) resets (*state = 101, nothing printed);
// otherwise done x 100 / total in 64 bits, printed "%3u%%" over the previous
// number ("\b\b\b\b" first) only when it changed.
void FormatProgress(uint32_t done, uint32_t total, uint32_t* state);

// Opens the device again (lock, and the dismount offer) and sets its
// partition type to 7. Returns 0; the open's status; 128 when the request
// failed.
CoreStatus FormatSetPartitionType(const char16_t* name);

// The checker program, qntcheck: turns the command line into wide strings,
// parses it against the option table and checks the drive it names with the
// checker's run (qtchkrun.h) over the console programs' block-device port.
// The exit status is the status of the run.
//
// State: none between calls. Single-threaded.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

// The longest device argument, in characters.
constexpr uint32_t kCheckerDeviceMax = 40;

// The settings the option table fills; zeroed before the parse.
struct CheckerOptions {
  char16_t device[kCheckerDeviceMax + 2];
  uint32_t verbose;      // -v
  uint32_t yes;          // -y
  uint32_t quiet;        // -q
  uint32_t rSwitch;      // -r
  uint32_t indexReport;  // -p
  uint32_t noProgress;   // -i
};

// The whole program on the narrow arguments (argv[0] included). Returns the
// exit status: the run's, or 128 when the arguments cannot be widened
// ("Memory allocation failed.  (0x%08x)\r\n" with the system's last error).
CoreStatus CheckerMain(int argc, const char* const* argv);

// Parses count wide arguments (without the program's own) and checks the
// device. Returns 0; 4 when the options cannot be allocated; the parser's
// or the check's status.
CoreStatus CheckerRun(const char16_t* program, uint32_t count, const char16_t* const* arguments);

// Fills options from the arguments. On a refusal prints "Invalid argument"
// (21 only), the title, the sign-on and the usage, whatever -q says.
// Returns 0 or the parser's status (1 with no arguments, 21, 22).
CoreStatus CheckerParseArgs(CheckerOptions* options, const char16_t* program, uint32_t count,
                            const char16_t* const* arguments);

// Checks the device the options name (its name through the port's
// DevMapName). Returns 16 when the port gives no name, else the check's
// status.
CoreStatus CheckVolumeByName(const char16_t* program, const CheckerOptions* options);

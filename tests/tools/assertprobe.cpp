// A console program that fails an assertion at once: its first argument is
// the line number to report. Built like the console programs (the common
// library over the Win32 port), so a test can watch the whole assertion path
// end a real process.
#include <cstdlib>

#include "common/vslassert.h"

int main(int argc, char** argv) {
  const uint32_t line = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 1;
  VslAssertFail("qtprobe", line);
}

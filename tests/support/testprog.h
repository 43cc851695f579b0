// Running the console programs from outside, as a user would: a child in a
// session of its own (no controlling terminal unless given one) with exactly
// the environment given, its standard output and error captured, input from
// /dev/null or a pseudo-terminal that answers a prompt; and image files read
// into and written from the tests' media.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testdev.h"

struct ProgramRun {
  int status = -1;  // the exit status, -1 when the child did not exit
  std::string out;
  std::string err;
};

// kHangUp: a terminal that types the answer and then goes away, with the
// program started as under nohup (so the hang-up does not end it and it must
// see the end of its input).
enum class ProgramInput { kNone, kTerminal, kHangUp };

// The prompt the console programs print when the volume's lock is refused.
extern const char kProgramLockPrompt[];

// Runs program with args and exactly env. With a terminal, answer is typed
// once kProgramLockPrompt has been printed (and with kHangUp the terminal is
// then closed). A child that prints nothing for 60 s is killed (a test
// failure).
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, ProgramInput input = ProgramInput::kNone,
                      const std::string& answer = "");

// The whole file at path as a medium (a test failure when it cannot be read).
DevImage ReadImageFile(const std::string& path);
// Writes image to path, creating or truncating it as a sparse file of the
// image's size with only the stored chunks written. False on failure.
bool WriteImageFile(const std::string& path, const DevImage& image);

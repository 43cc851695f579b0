// A failed assertion in a real console build: the probe program runs in a
// new session without a terminal, standard input at end of file. It must
// print the two assertion lines and the termination line, offer no debugger
// (nobody could answer), and exit promptly with a status that is never 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "common/vslassert.h"
#include "common/vslprint.h"
#include "tools/common/qtw32os.h"

namespace {

struct ProbeRun {
  std::string output;
  bool exited = false;
  int status = -1;
  double seconds = 0;
};

// Runs the probe for line with no terminal; a probe still running after 20
// seconds is killed (and does not count as exited).
ProbeRun RunProbe(uint32_t line) {
  const std::string lineText = std::to_string(line);
  ProbeRun run;
  int out[2];
  if (pipe(out) != 0) {
    return run;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    execl(QT_ASSERT_PROBE, QT_ASSERT_PROBE, lineText.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  const auto deadline = start + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(child, SIGKILL);
      break;
    }
    char buffer[512];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    run.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.exited = WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

struct ProbeCase {
  const char* name;
  uint32_t line;
  int status;
};

class AssertionDeathTest : public testing::TestWithParam<ProbeCase> {};

TEST_P(AssertionDeathTest, EndsTheProgramWithoutATerminal) {
  const ProbeCase& c = GetParam();
  const ProbeRun run = RunProbe(c.line);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(static_cast<uint32_t>(run.status), OsExitStatus(c.line));

  char version[32];
  ASSERT_NE(VslVersionString(version, sizeof version, PRODUCT_VERSION_WORD, BUILD_LABEL), nullptr);
  const std::string expected = "Quintara v" + Escaped(version) +
                               " -- Thread ID 0x[0-9A-F]{8}\n"
                               "Assertion failure in module qtprobe line " +
                               std::to_string(c.line & 0xFFFF) +
                               "\n"
                               "Program Terminated: \"qtprobe-" +
                               std::to_string(c.line) + "\"\n";
  EXPECT_TRUE(std::regex_match(run.output, std::regex(expected))) << run.output;
  // One second of the assertion path's own pause; a debugger offer (ten
  // seconds) or a wait on the closed input would show far beyond the bound.
  EXPECT_LT(run.seconds, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Probe, AssertionDeathTest,
                         testing::Values(ProbeCase{"ExitsWithLowByteOfLine", 3547, 219},
                                         ProbeCase{"MultipleOf256NeverExitsZero", 512, 255},
                                         ProbeCase{"LinePastSixteenBits", 70000, 112}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Running the console programs from outside, and image files (see testprog.h).
#define _FILE_OFFSET_BITS 64

#include "tests/support/testprog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

// RunProgram looks for this text in the captured standard output, byte for byte and newline
// included. If a program's wording differs, its answer is never typed, and a program left waiting
// for one runs into the poll timeout.
const char kProgramLockPrompt[] =
    "The volume cannot be locked, likely due to open handles.  Do you want to force a dismount? "
    "(Y/N)\n";

namespace {

// The pointers lead into the strings' own buffers, so the strings must stay alive and unchanged
// until execve has used them. The closing null is how execve finds the end of either list.
std::vector<char*> TestProgPointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// The child's side: its own session, the terminal or /dev/null as input,
// the pipes as output, then the program.
[[noreturn]] void TestProgChild(const std::string& slave, ProgramInput input, int master, const int out[2],
                                const int err[2], std::vector<char*>& argv, std::vector<char*>& envp) {
  // This has to come before the terminal is opened: a new session has no controlling terminal, and
  // on Linux the first terminal its leader opens without O_NOCTTY becomes it.
  setsid();
  // The program holds no end of the terminal's master or of the pipes' read
  // sides: a terminal closed by the test must hang up for it.
  for (const int fd : {master, out[0], err[0]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  // An ignored signal stays ignored across execve, whereas a handler would be reset.
  if (input == ProgramInput::kHangUp) {
    signal(SIGHUP, SIG_IGN);
  }
  const int in = input != ProgramInput::kNone ? open(slave.c_str(), O_RDWR) : open("/dev/null", O_RDONLY);
  dup2(in, 0);
  dup2(out[1], 1);
  dup2(err[1], 2);
  execve(argv[0], argv.data(), envp.data());
  // Reached only when execve failed. _exit skips the exit handlers and buffered output the child
  // copied from the test process.
  _exit(127);
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, ProgramInput input, const std::string& answer) {
  ProgramRun run;
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  int master = -1;
  std::string slave;
  const bool terminal = input != ProgramInput::kNone;
  if (terminal) {
    // O_NOCTTY keeps the test process itself from taking the new terminal as its controlling
    // terminal.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return run;
    }
    slave = ptsname(master);
  }
  // The argument and environment arrays are built before fork, so the child has no memory to
  // allocate.
  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = env;
  std::vector<char*> argv = TestProgPointers(argStrings);
  std::vector<char*> envp = TestProgPointers(envStrings);

  const pid_t pid = fork();
  if (pid == 0) {
    TestProgChild(slave, input, master, out, err, argv, envp);
  }
  // While the parent held these write ends, read would never report the end of the output and the
  // loop below could not finish.
  close(out[1]);
  close(err[1]);
  bool answered = !terminal;
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    // poll ignores a negative descriptor and leaves its revents 0, so a finished pipe drops out of
    // the wait.
    pollfd fds[2] = {{open[0] ? out[0] : -1, POLLIN, 0}, {open[1] ? err[0] : -1, POLLIN, 0}};
    // The limit starts anew with each call: it bounds a silence, not the whole run.
    const int ready = poll(fds, 2, 60000);
    if (ready <= 0) {
      ADD_FAILURE() << "the program hangs";
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A bare hang-up also counts as ready; read then returns 0 and closes that side.
      if (fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        open[i] = false;
      } else {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
      }
    }
    // The whole output so far is searched because the prompt can arrive split over several reads.
    if (!answered && run.out.find(kProgramLockPrompt) != std::string::npos) {
      answered = write(master, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
      if (input == ProgramInput::kHangUp) {
        close(master);
        master = -1;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  // Waiting only after the pipes are drained keeps a child with much output from blocking on a
  // full pipe.
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Without kHangUp the master stays open until the child is gone, so the terminal does not hang
  // up on it early.
  if (master >= 0) {
    close(master);
  }
  return run;
}

// Reads [at, end) of fd into image, keeping only pieces that hold data.
bool TestProgReadRange(int fd, uint64_t at, uint64_t end, DevImage* image) {
  std::vector<uint8_t> chunk(1 << 20);
  while (at < end) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - at));
    const ssize_t n = pread(fd, chunk.data(), want, static_cast<off_t>(at));
    // A return of 0 means the file ended before the range did, which counts as a failure like a
    // read error.
    if (n <= 0) {
      return false;
    }
    const auto got = static_cast<size_t>(n);
    if (std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got), [](uint8_t b) { return b != 0; })) {
      image->write(at, std::span<const uint8_t>(chunk.data(), got));
    }
    at += got;
  }
  return true;
}

DevImage ReadImageFile(const std::string& path) {
  struct stat st {};
  const uint64_t bytes = stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  DevImage image(bytes);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) {
    return image;
  }
  // Only the file's data regions are read: a sparse image's holes read as
  // zeros anyway. Without hole support the whole file is one region.
  bool ok = true;
  // ENXIO means there is no data from here on, as in an empty file or one that is all hole; the
  // image then stays all zeros and ok stays true.
  off_t data = lseek(fd, 0, SEEK_DATA);
  if (data < 0 && errno != ENXIO) {
    ok = TestProgReadRange(fd, 0, bytes, &image);
    data = -1;
  }
  while (ok && data >= 0 && static_cast<uint64_t>(data) < bytes) {
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      hole = static_cast<off_t>(bytes);
    }
    ok = TestProgReadRange(fd, static_cast<uint64_t>(data), static_cast<uint64_t>(hole), &image);
    // After the last region this fails with -1, which ends the loop. SEEK_HOLE treats the end of
    // the file as a hole, so a region reaching the end stops there.
    data = lseek(fd, hole, SEEK_DATA);
  }
  EXPECT_TRUE(ok) << "short image " << path;
  close(fd);
  return image;
}

bool WriteImageFile(const std::string& path, const DevImage& image) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  // The full size is set first, so chunks skipped below as all zeros read back as zeros, even at
  // the end of the file.
  bool ok = ftruncate(fd, static_cast<off_t>(image.bytes())) == 0;
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t at = 0; ok && at < image.bytes(); at += chunk.size()) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), image.bytes() - at));
    ok = image.read(at, std::span<uint8_t>(chunk.data(), n));
    if (ok && std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n), [](uint8_t b) { return b != 0; })) {
      ok = pwrite(fd, chunk.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
  }
  close(fd);
  return ok;
}

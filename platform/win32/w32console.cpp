// Console keys and the breakpoint trap of the Win32 stand-in. The keyboard is
// the controlling terminal: standard input when it is a terminal, otherwise
// /dev/tty. Each key operation switches the terminal to single-key no-echo
// mode only for as long as it reads, and puts the old mode back, so a program
// that ends at any other moment leaves the terminal as it found it. No
// terminal, end of input or a read error means "no key", at once: nothing
// waits on an input that cannot deliver. State: the terminal's descriptor,
// whether its input has ended, and one key read ahead by _kbhit, all under
// one mutex.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/win32/win32.h"

struct HWND__ {
  int unused;
};

namespace {

struct W32Terminal {
  std::mutex mutex;
  bool opened = false;  // the descriptor has been looked for
  int fd = -1;          // -1: no terminal
  bool ended = false;   // its input reached its end or failed
  int pending = -1;     // a key already read by _kbhit, or -1
};

W32Terminal& Terminal() {
  static auto* terminal = new W32Terminal;
  return *terminal;
}

HWND__ gConsole{0};

enum W32ReadResult { W32_READ_NONE = -1, W32_READ_ENDED = -2 };

// Finds the terminal on first use. Expects the terminal's mutex held.
void W32TerminalOpen(W32Terminal& t) {
  if (t.opened) {
    return;
  }
  t.opened = true;
  if (isatty(STDIN_FILENO)) {
    t.fd = STDIN_FILENO;
  } else {
    t.fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  }
}

// A terminal whose input can still deliver keys.
bool W32TerminalLive(W32Terminal& t) {
  W32TerminalOpen(t);
  return t.fd >= 0 && !t.ended;
}

// Only the foreground process group may read the terminal or change its
// mode; any other gets no key rather than being stopped by the terminal. A
// terminal that no longer answers (hung up) has ended. Expects the mutex held
// and the terminal live.
bool W32TerminalForeground(W32Terminal& t) {
  const pid_t foreground = tcgetpgrp(t.fd);
  if (foreground < 0) {
    t.ended = true;
    return false;
  }
  return foreground == getpgrp();
}

// Reads one byte in single-key no-echo mode, waiting up to timeoutMs (-1: no
// limit). Returns the byte, W32_READ_NONE, or W32_READ_ENDED (and marks the
// input ended). Expects the mutex held and the terminal live.
int W32TerminalRead(W32Terminal& t, int timeoutMs) {
  termios saved{};
  if (tcgetattr(t.fd, &saved) != 0) {
    t.ended = true;
    return W32_READ_ENDED;
  }
  termios raw = saved;
  // Without ISIG an interrupt key arrives as a key, so the old mode is
  // always put back.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(t.fd, TCSANOW, &raw);

  int result = W32_READ_NONE;
  for (;;) {
    pollfd p{t.fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0 || (ready > 0 && (p.revents & POLLIN) == 0)) {
      result = W32_READ_ENDED;  // hang-up or error
    } else if (ready > 0) {
      unsigned char byte = 0;
      const ssize_t n = read(t.fd, &byte, 1);
      if (n == 1) {
        result = byte;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        result = W32_READ_ENDED;
      } else if (timeoutMs < 0) {
        continue;
      }
    }
    break;
  }
  tcsetattr(t.fd, TCSANOW, &saved);
  if (result == W32_READ_ENDED) {
    t.ended = true;
  }
  return result;
}

}  // namespace

HWND GetConsoleWindow() {
  W32Terminal& t = Terminal();
  std::lock_guard<std::mutex> guard(t.mutex);
  return W32TerminalLive(t) || t.pending >= 0 ? &gConsole : nullptr;
}

int _kbhit() {
  W32Terminal& t = Terminal();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (t.pending >= 0) {
    return 1;
  }
  if (!W32TerminalLive(t) || !W32TerminalForeground(t)) {
    return 0;
  }
  const int key = W32TerminalRead(t, 0);
  if (key < 0) {
    return 0;
  }
  t.pending = key;
  return 1;
}

int _getch() {
  W32Terminal& t = Terminal();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (t.pending >= 0) {
    const int key = t.pending;
    t.pending = -1;
    return key;
  }
  if (!W32TerminalLive(t) || !W32TerminalForeground(t)) {
    return -1;
  }
  const int key = W32TerminalRead(t, -1);
  return key < 0 ? -1 : key;
}

void DebugBreak() { raise(SIGTRAP); }

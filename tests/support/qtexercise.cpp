// qtexercise: runs a script of core operations on a drive-mapped volume, so
// that shell tests, crash workloads, benchmarks and the later programs' tests
// build and read real volume images through the core's entry points.
//
//   qtexercise X: SCRIPT
//
// mounts the volume of drive X: with the console core (maximum path and name
// 260, the refused character ":", as the driver and the checker open it),
// runs SCRIPT (a file, or "-" for standard input) one line at a time and
// unmounts. The whole script is read and parsed before the volume is opened.
//
// The script language (keep it stable: other tests build volumes with it):
// - One operation per line; the operation and its arguments are separated by
//   blanks (spaces or tabs). An argument with blanks is written in double
//   quotes; inside quotes "" stands for one double quote; "" alone is the
//   empty argument. A quote inside an unquoted argument is an error.
// - Lines that are empty or blank, and lines whose first non-blank character
//   is "#", are skipped. A carriage return before the line feed is dropped.
// - Text is UTF-8 and becomes 16-bit units (characters beyond U+FFFF as
//   surrogate pairs); volume paths use "\" as the separator, relative to the
//   root (a leading "\" is allowed; "" and "\" are the root). HOSTFILE is a
//   host path, used as written.
// - N and OFFSET are decimal (0 to 4294967295); HEX is hexadecimal, with or
//   without "0x" (at most 8 digits).
// - A line may start with "!S " to say that status S (decimal) is expected
//   instead of 0, for scripts of bad inputs.
//
// Operations (each line's status is that of the first core call that fails,
// or 0):
//   mkdir PATH               a new directory
//   create PATH              a new empty file
//   put HOSTFILE PATH        create PATH, or truncate the existing file to 0,
//                            then write the host file's bytes from offset 0
//                            (over a directory 71, over the label's name 70,
//                            the statuses of the create)
//   write PATH OFFSET HOSTFILE  write the host file's bytes at OFFSET of an
//                            existing file (a gap before OFFSET reads as zeros)
//   get PATH HOSTFILE        read the whole file into HOSTFILE (created or
//                            replaced; written only when the read succeeded)
//   size PATH N              set the file's size (growth reads as zeros; a
//                            directory gives 10)
//   rename OLD NEW           move a file or directory to a new path
//   delete PATH              delete a file
//   rmdir PATH               remove an empty directory
//   attr PATH HEX            set the attribute bits (archive 0100, system
//                            0200, hidden 0400, read-only 0800)
//   label TEXT               set the volume label ("" removes it)
//   list PATH                one line per entry of the directory, in the
//                            directory's order, on standard output:
//                              KIND "NAME" SIZE 0xATTR
//                            KIND is file, dir or label; NAME is the shown
//                            name in UTF-8, quoted as above (an unpaired
//                            surrogate shows as U+FFFD); SIZE decimal bytes;
//                            ATTR the attribute bits as four hex digits
//                            (directories 0x1000, the label 0x2000). A path
//                            that is not a directory gives status 70.
//   commit                   an explicit commit
//   mask HEX                 the transaction event mask (commit after every
//                            operation whose bit it holds)
//   prealloc PATH N          give the file N bytes in one contiguous run
//                            (volume request 64); its bytes are undefined
//                            until written
//
// The mask starts as the console core's, 0: changes are committed only by
// "commit", and the unmount at the end commits only when the mask holds
// 0x4000. Exit status: 0 when every line gave the status it expects (nothing
// is printed but the "list" lines); 1 on the first line that does not, after
// "line L: <the line>: status S" on standard error and an unmount without a
// commit, and also when the volume cannot be opened or mounted or the final
// unmount fails; 2 for a bad command line, a script that cannot be read or
// parsed ("line L: <the line>: <why>", nothing done to the volume), or a host
// file that cannot be read or written while the script runs (then unmounted
// without a commit).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/vslprint.h"
#include "core/qtcore.h"
#include "core/qtdir.h"
#include "core/qtinodcm.h"
#include "core/qtmeta.h"
#include "core/qtvolume.h"

namespace {

constexpr uint32_t kExMaxPath = 260;
constexpr uint32_t kExMaxName = 260;
constexpr char16_t kExRefused[] = u":";
constexpr uint32_t kExReadChunk = 1u << 20;
constexpr uint32_t kExDriveMax = 40;  // units of a device name the port keeps

// One script line, parsed.
struct ExStep;
struct ExRun;
using ExAction = CoreStatus (*)(ExRun& run, const ExStep& step);

struct ExOperation {
  const char* name;
  // One letter per argument: p a volume path, t a text, h a host file, n a
  // decimal number, x a hexadecimal number.
  const char* args;
  ExAction action;
};

struct ExStep {
  uint32_t line = 0;
  std::string text;  // as written, for messages
  CoreStatus expected = ERR_NONE;
  const ExOperation* op = nullptr;
  std::vector<std::u16string> wide;  // p and t arguments, in order
  std::vector<std::string> hosts;    // h arguments
  std::vector<uint32_t> numbers;     // n and x arguments
};

struct ExRun {
  VolumeObject* vol = nullptr;
  std::string hostError;  // set when a host file failed
  std::string listing;    // the lines of the last list
};

// ---- Text -----------------------------------------------------------------

bool ExIsBlank(char c) { return c == ' ' || c == '\t'; }

// Decodes UTF-8 strictly into 16-bit units; false for a malformed sequence
// or a NUL.
bool ExUtf8ToUnits(const std::string& in, std::u16string* out) {
  out->clear();
  size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1Fu;
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0Fu;
      extra = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07u;
      extra = 3;
    } else {
      return false;
    }
    if (i + extra >= in.size()) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (c & 0x3Fu);
    }
    const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) {
      return false;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

void ExAppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The NUL-terminated units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ExUnitsToUtf8(const char16_t* units) {
  std::string out;
  for (size_t i = 0; units[i] != 0; ++i) {
    const uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      ExAppendUtf8(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u), &out);
      ++i;
    } else {
      ExAppendUtf8(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u, &out);
    }
  }
  return out;
}

// A text in the script's quoted form.
std::string ExQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out + "\"";
}

// ---- Parsing ----------------------------------------------------------------

// Splits a line into its arguments; false with why for a quoting error.
bool ExSplit(const std::string& line, std::vector<std::string>* args, std::string* why) {
  args->clear();
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && ExIsBlank(line[i])) {
      ++i;
    }
    if (i == n) {
      return true;
    }
    std::string arg;
    if (line[i] == '"') {
      for (++i;; ++i) {
        if (i == n) {
          *why = "a quote is not closed";
          return false;
        }
        if (line[i] == '"') {
          if (i + 1 < n && line[i + 1] == '"') {
            arg += '"';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        arg += line[i];
      }
      if (i < n && !ExIsBlank(line[i])) {
        *why = "text right after a closing quote";
        return false;
      }
    } else {
      for (; i < n && !ExIsBlank(line[i]); ++i) {
        if (line[i] == '"') {
          *why = "a quote inside an argument";
          return false;
        }
        arg += line[i];
      }
    }
    args->push_back(arg);
  }
}

bool ExParseNumber(const std::string& text, uint32_t radix, uint32_t* out) {
  size_t i = 0;
  if (radix == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    i = 2;
  }
  if (i == text.size()) {
    return false;
  }
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * radix + digit;
    if (value > 0xFFFFFFFFu) {
      return false;
    }
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

const ExOperation* ExFindOperation(const std::string& name);

// Parses one line that is not skipped into step; false with why.
bool ExParseStep(const std::string& line, ExStep* step, std::string* why) {
  std::vector<std::string> args;
  if (!ExSplit(line, &args, why)) {
    return false;
  }
  if (!args.empty() && args[0].size() > 1 && args[0][0] == '!') {
    uint32_t expected = 0;
    if (!ExParseNumber(args[0].substr(1), 10, &expected)) {
      *why = "a bad expected status";
      return false;
    }
    step->expected = static_cast<CoreStatus>(expected);
    args.erase(args.begin());
  }
  if (args.empty()) {
    *why = "no operation";
    return false;
  }
  step->op = ExFindOperation(args[0]);
  if (step->op == nullptr) {
    *why = "unknown operation \"" + args[0] + "\"";
    return false;
  }
  const std::string kinds = step->op->args;
  if (args.size() - 1 != kinds.size()) {
    *why = "\"" + args[0] + "\" takes " + std::to_string(kinds.size()) + " arguments";
    return false;
  }
  for (size_t k = 0; k < kinds.size(); ++k) {
    const std::string& arg = args[k + 1];
    uint32_t number = 0;
    std::u16string units;
    switch (kinds[k]) {
      case 'p':
      case 't':
        if (!ExUtf8ToUnits(arg, &units)) {
          *why = "argument " + std::to_string(k + 1) + " is not UTF-8 text";
          return false;
        }
        step->wide.push_back(units);
        break;
      case 'h':
        if (arg.empty()) {
          *why = "an empty host file name";
          return false;
        }
        step->hosts.push_back(arg);
        break;
      default:
        if (!ExParseNumber(arg, kinds[k] == 'x' ? 16 : 10, &number)) {
          *why = "argument " + std::to_string(k + 1) + " is not a number";
          return false;
        }
        step->numbers.push_back(number);
        break;
    }
  }
  return true;
}

bool ExSkipped(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && ExIsBlank(line[i])) {
    ++i;
  }
  return i == line.size() || line[i] == '#';
}

// Reads the script; false when it cannot be read.
bool ExReadScript(const char* name, std::string* text) {
  const bool standardInput = std::strcmp(name, "-") == 0;
  std::FILE* f = standardInput ? stdin : std::fopen(name, "rb");
  if (f == nullptr) {
    return false;
  }
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    text->append(buffer, got);
  }
  const bool ok = std::ferror(f) == 0;
  if (!standardInput) {
    std::fclose(f);
  }
  return ok;
}

// Parses every line of text into steps; false after printing the first
// error.
bool ExParseScript(const std::string& text, std::vector<ExStep>* steps) {
  size_t start = 0;
  for (uint32_t number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (ExSkipped(line)) {
      continue;
    }
    ExStep step;
    step.line = number;
    step.text = line;
    std::string why;
    if (!ExParseStep(line, &step, &why)) {
      std::fprintf(stderr, "line %u: %s: %s\n", number, line.c_str(), why.c_str());
      return false;
    }
    steps->push_back(step);
  }
  return true;
}

// ---- Host files -------------------------------------------------------------

bool ExReadHost(ExRun& run, const std::string& name, std::vector<uint8_t>* data) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) {
    run.hostError = "cannot read " + name;
    return false;
  }
  data->clear();
  uint8_t buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    data->insert(data->end(), buffer, buffer + got);
  }
  const bool ok = std::ferror(f) == 0 && data->size() <= 0xFFFFFFFFu;
  std::fclose(f);
  if (!ok) {
    run.hostError = "cannot read " + name;
  }
  return ok;
}

bool ExWriteHost(ExRun& run, const std::string& name, const std::vector<uint8_t>& data) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  bool ok = f != nullptr;
  if (ok) {
    ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok) {
    run.hostError = "cannot write " + name;
  }
  return ok;
}

// ---- Operations -------------------------------------------------------------

// The inode number of the entry path names (any kind).
CoreStatus ExInode(ExRun& run, const std::u16string& path, uint32_t* inode, uint32_t* attributes = nullptr) {
  return qtGetInfoByPath(run.vol, path.c_str(), attributes, inode);
}

// Writes data at offset of inode; the whole of it or a failure.
CoreStatus ExWriteData(ExRun& run, uint32_t inode, uint32_t offset, const std::vector<uint8_t>& data) {
  static const uint8_t none = 0;
  uint32_t count = static_cast<uint32_t>(data.size());
  return qtWrite(run.vol, inode, offset, data.empty() ? &none : data.data(), &count);
}

CoreStatus ExMkdir(ExRun& run, const ExStep& s) { return qtMakeDir(run.vol, s.wide[0].c_str(), 0); }

CoreStatus ExCreate(ExRun& run, const ExStep& s) {
  uint32_t inode = 0;
  return qtCreateFile(run.vol, s.wide[0].c_str(), 0, &inode);
}

CoreStatus ExPut(ExRun& run, const ExStep& s) {
  std::vector<uint8_t> data;
  if (!ExReadHost(run, s.hosts[0], &data)) {
    return ERR_NONE;
  }
  uint32_t inode = 0;
  CoreStatus st = qtCreateFile(run.vol, s.wide[0].c_str(), 0, &inode);
  if (st == ERR_NOT_DIRECTORY) {  // the name exists, and is no directory
    // Only a file is found by path (the label is not): otherwise the
    // create's status stands.
    if (ExInode(run, s.wide[0], &inode) == ERR_NONE) {
      st = qtSetSize(run.vol, inode, 0);
    }
  }
  return st != ERR_NONE ? st : ExWriteData(run, inode, 0, data);
}

CoreStatus ExWriteAt(ExRun& run, const ExStep& s) {
  std::vector<uint8_t> data;
  if (!ExReadHost(run, s.hosts[0], &data)) {
    return ERR_NONE;
  }
  uint32_t inode = 0;
  const CoreStatus st = ExInode(run, s.wide[0], &inode);
  return st != ERR_NONE ? st : ExWriteData(run, inode, s.numbers[0], data);
}

CoreStatus ExGet(ExRun& run, const ExStep& s) {
  uint32_t inode = 0;
  CoreStatus st = ExInode(run, s.wide[0], &inode);
  uint64_t size = 0;
  if (st == ERR_NONE) {
    st = qtGetInfo(run.vol, inode, INFO_SIZE, &size);
  }
  if (st != ERR_NONE) {
    return st;
  }
  // At least one read, so that a directory (even an empty one) answers it.
  std::vector<uint8_t> data(static_cast<size_t>(size));
  static uint8_t none = 0;
  uint64_t position = 0;
  do {
    const uint64_t left = size - position;
    uint32_t count = static_cast<uint32_t>(left < kExReadChunk ? left : kExReadChunk);
    const uint32_t asked = count;
    st = qtRead(run.vol, inode, static_cast<uint32_t>(position), count != 0 ? &data[position] : &none, &count);
    if (st == ERR_NONE && count != asked) {
      st = ERR_END_OF_FILE;
    }
    position += count;
  } while (st == ERR_NONE && position < size);
  if (st == ERR_NONE) {
    ExWriteHost(run, s.hosts[0], data);
  }
  return st;
}

CoreStatus ExSize(ExRun& run, const ExStep& s) {
  uint32_t inode = 0;
  const CoreStatus st = ExInode(run, s.wide[0], &inode);
  return st != ERR_NONE ? st : qtSetSize(run.vol, inode, s.numbers[0]);
}

CoreStatus ExRename(ExRun& run, const ExStep& s) {
  return qtRename(run.vol, s.wide[0].c_str(), s.wide[1].c_str());
}

CoreStatus ExDelete(ExRun& run, const ExStep& s) { return qtDeleteFile(run.vol, s.wide[0].c_str()); }

CoreStatus ExRmdir(ExRun& run, const ExStep& s) { return qtRemoveDir(run.vol, s.wide[0].c_str()); }

CoreStatus ExAttr(ExRun& run, const ExStep& s) {
  uint32_t inode = 0;
  const CoreStatus st = ExInode(run, s.wide[0], &inode);
  return st != ERR_NONE ? st : qtSetInfo(run.vol, inode, INFO_ATTRIBUTES, s.numbers[0]);
}

CoreStatus ExLabel(ExRun& run, const ExStep& s) { return qtSetLabel(run.vol, s.wide[0].c_str()); }

// One entry's list line.
CoreStatus ExListLine(ExRun& run, const DirEnumHandle& e, std::string* out) {
  uint64_t size = 0;
  uint64_t attributes = 0;
  CoreStatus st = qtGetInfo(run.vol, e.inode, INFO_SIZE, &size);
  if (st == ERR_NONE) {
    st = qtGetInfo(run.vol, e.inode, INFO_ATTRIBUTES, &attributes);
  }
  if (st != ERR_NONE) {
    return st;
  }
  const char* kind = e.isLabel != 0 ? "label" : e.isDirectory != 0 ? "dir" : "file";
  char figures[48];
  std::snprintf(figures, sizeof figures, " %llu 0x%04X\n", static_cast<unsigned long long>(size),
                static_cast<unsigned>(attributes));
  *out += kind;
  *out += " " + ExQuote(ExUnitsToUtf8(e.name)) + figures;
  return ERR_NONE;
}

CoreStatus ExList(ExRun& run, const ExStep& s) {
  uint32_t inode = 0;
  uint32_t attributes = 0;
  CoreStatus st = ExInode(run, s.wide[0], &inode, &attributes);
  if (st != ERR_NONE) {
    return st;
  }
  if ((attributes & kInodeDirectory) == 0) {
    return ERR_NOT_DIRECTORY;
  }
  DirEnumHandle e;
  qtDirEnumOpen(&e, run.vol, inode);
  std::string lines;
  while ((st = qtReadDirEntry(&e)) == ERR_NONE) {
    st = ExListLine(run, e, &lines);
    if (st != ERR_NONE) {
      return st;
    }
  }
  if (st != ERR_NO_MORE_ENTRIES) {
    return st;
  }
  run.listing = lines;
  return ERR_NONE;
}

CoreStatus ExCommit(ExRun& run, const ExStep&) { return qtTransact(run.vol); }

CoreStatus ExMask(ExRun& run, const ExStep& s) { return qtSetTransactionMask(run.vol, s.numbers[0]); }

CoreStatus ExPrealloc(ExRun& run, const ExStep& s) {
  PreallocateRecord r{};
  const CoreStatus st = ExInode(run, s.wide[0], &r.inode);
  if (st != ERR_NONE) {
    return st;
  }
  r.size = s.numbers[0];
  return qtVolumeRequest(run.vol, VOLREQ_PREALLOCATE, &r);
}

constexpr ExOperation kExOperations[] = {
    {"mkdir", "p", ExMkdir},     {"create", "p", ExCreate},   {"put", "hp", ExPut},
    {"write", "pnh", ExWriteAt}, {"get", "ph", ExGet},         {"size", "pn", ExSize},
    {"rename", "pp", ExRename},  {"delete", "p", ExDelete},   {"rmdir", "p", ExRmdir},
    {"attr", "px", ExAttr},      {"label", "t", ExLabel},      {"list", "p", ExList},
    {"commit", "", ExCommit},    {"mask", "x", ExMask},        {"prealloc", "pn", ExPrealloc},
};

const ExOperation* ExFindOperation(const std::string& name) {
  for (const ExOperation& op : kExOperations) {
    if (name == op.name) {
      return &op;
    }
  }
  return nullptr;
}

// ---- The run ----------------------------------------------------------------

// Core messages (an assertion, a lock prompt) go to standard error, so that
// standard output holds only the listings.
void ExOutput(uint32_t, const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// Unmounts without committing anything pending, and closes.
void ExAbandon(VolumeObject* vol) {
  qtSetTransactionMask(vol, 0);
  qtUnmount(vol);
  qtCloseVolume(vol);
}

// Runs the steps; the exit status.
int ExRunSteps(VolumeObject* vol, const std::vector<ExStep>& steps) {
  ExRun run;
  run.vol = vol;
  for (const ExStep& step : steps) {
    run.listing.clear();
    const CoreStatus st = step.op->action(run, step);
    if (!run.hostError.empty()) {
      std::fprintf(stderr, "line %u: %s: %s\n", step.line, step.text.c_str(), run.hostError.c_str());
      ExAbandon(vol);
      return 2;
    }
    if (st != step.expected) {
      std::fprintf(stderr, "line %u: %s: status %u\n", step.line, step.text.c_str(), static_cast<unsigned>(st));
      ExAbandon(vol);
      return 1;
    }
    std::fputs(run.listing.c_str(), stdout);
  }
  std::fflush(stdout);
  const CoreStatus st = qtUnmount(vol);
  qtCloseVolume(vol);
  if (st != ERR_NONE) {
    std::fprintf(stderr, "unmount: status %u\n", static_cast<unsigned>(st));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qtexercise X: SCRIPT   (SCRIPT a file, or - for standard input)\n");
    return 2;
  }
  std::string text;
  if (!ExReadScript(argv[2], &text)) {
    std::fprintf(stderr, "qtexercise: cannot read %s\n", argv[2]);
    return 2;
  }
  std::vector<ExStep> steps;
  if (!ExParseScript(text, &steps)) {
    return 2;
  }
  char16_t drive[kExDriveMax + 1] = {};  // the port opens only a drive name
  for (uint32_t i = 0; i < kExDriveMax && argv[1][i] != '\0'; ++i) {
    drive[i] = static_cast<unsigned char>(argv[1][i]);
  }
  // The first open prints the core's banner: it is not this program's output.
  VslOutputHook.fn = nullptr;
  VolumeObject* vol = nullptr;
  CoreStatus st = qtOpenVolume(&vol, drive, kExMaxPath, kExMaxName, kExRefused);
  VslOutputHook.fn = ExOutput;
  if (st == ERR_NONE) {
    st = qtMount(vol);
    if (st != ERR_NONE) {
      qtCloseVolume(vol);
    }
  }
  if (st != ERR_NONE) {
    std::fprintf(stderr, "qtexercise: cannot mount %s: status %u\n", argv[1], static_cast<unsigned>(st));
    return 1;
  }
  return ExRunSteps(vol, steps);
}

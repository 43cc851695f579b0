// The drive mapping of the Win32 stand-in: the environment variable, then
// the drive tables, read afresh at every lookup.
#include "platform/win32/w32drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A drive table larger than this is not a drive table.
constexpr off_t kTableLimit = 1 << 20;

// Consulted last, and only when QUINTARA_DRIVES is unset or empty.
constexpr char kSystemTable[] = "/etc/quintara/drives";

// Only the ASCII letters a to z change; any other char comes back as it is, whatever the locale.
char W32DriveUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool W32DriveIsLetter(char c) {
  const char upper = W32DriveUpper(c);
  return upper >= 'A' && upper <= 'Z';
}

// A drive word: one letter in either case and ':'.
bool W32DriveIsName(std::string_view word) {
  return word.size() == 2 && W32DriveIsLetter(word[0]) && word[1] == ':';
}

// Splits one line into words. A word that begins with '"' runs to the next
// '"' (the quotes are not part of it); a word that begins with '#' ends the
// line. False for a quote that is never closed.
bool W32DriveSplit(std::string_view line, std::vector<std::string_view>* words) {
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    if (line[i] == '#') {
      break;
    }
    // A quote is special only at the start of a word; inside one, as in a"b, it is an ordinary
    // character. The word after a closing quote needs no blank before it, so "a"b gives the two
    // words a and b.
    if (line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) {
        return false;
      }
      // An empty pair of quotes still yields a word, of length zero, which W32DriveParseTable
      // turns down when it stands as the path.
      words->push_back(line.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    size_t end = i;
    // '#' does not stop this scan, so disk#1.img stays one word.
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') {
      ++end;
    }
    // The words are views into line, so they last only as long as the table text does.
    words->push_back(line.substr(i, end - i));
    i = end;
  }
  return true;
}

// Decimal digits only, at least one, no larger than limit.
bool W32DriveNumber(std::string_view text, uint64_t limit, uint64_t* out) {
  if (text.empty()) {
    return false;
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit > limit without computing it, so nothing can wrap. With limit
    // 4294967295 and value 429496729, digit 5 gives (limit - 5) / 10 = 429496729 and passes, while
    // digit 6 gives 429496728 and is refused. The subtraction needs a limit of at least 9, which
    // both callers exceed by far.
    if (value > (limit - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// bad=<sector>[,<sector>...] into a sorted list without repeats.
bool W32DriveBadList(std::string_view text, std::vector<uint64_t>* bad) {
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    uint64_t sector = 0;
    // An empty item is no number, so "5,,7", a trailing comma and an empty list all fail. Sectors
    // read before the bad item stay in the list, which is harmless because the caller then reports
    // Invalid and leaves the entry unspecified.
    if (!W32DriveNumber(item, UINT64_MAX, &sector)) {
      return false;
    }
    bad->push_back(sector);
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  // std::unique drops only neighbouring repeats, so the sort must come first: 9,3,9 becomes 3,9,9
  // and then 3,9.
  std::sort(bad->begin(), bad->end());
  bad->erase(std::unique(bad->begin(), bad->end()), bad->end());
  return true;
}

// One flag for each known key, set when the key is first met on the line, so that a second use is
// refused instead of overriding the first.
struct W32DriveOptions {
  bool sector = false;
  bool bad = false;
  bool ctl = false;
};

// Applies the words after the path to entry. Returns an empty text, or what
// is wrong with them.
std::string W32DriveApplyOptions(const std::vector<std::string_view>& words, bool faults,
                                 W32DriveEntry* entry) {
  W32DriveOptions seen;
  // Words 0 and 1 are the drive name and the path, which the caller has already checked.
  for (size_t w = 2; w < words.size(); ++w) {
    const std::string_view word = words[w];
    const size_t equals = word.find('=');
    // Without '=' the key is the whole word, so a bare "sector" is recognised and reported as
    // needing a value, not as an unknown option.
    const std::string_view key = word.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : word.substr(equals + 1);
    bool* once = nullptr;
    if (key == "sector") {
      once = &seen.sector;
    } else if (key == "bad") {
      once = &seen.bad;
    } else if (key == "ctl") {
      once = &seen.ctl;
    } else {
      return "unknown option '" + std::string(word) + "'";
    }
    if (*once) {
      return "'" + std::string(key) + "' given twice";
    }
    *once = true;
    if (equals == std::string_view::npos) {
      return "'" + std::string(key) + "' needs a value";
    }
    // Only the values that are used get checked. ctl= accepts any value, even an empty one, and
    // bad= is not parsed at all unless faults is set.
    if (key == "sector") {
      uint64_t size = 0;
      // Zero is refused because a sectorSize of 0 means that the option was not given.
      if (!W32DriveNumber(value, UINT32_MAX, &size) || size == 0) {
        return "sector= takes a positive decimal number";
      }
      entry->sectorSize = static_cast<uint32_t>(size);
    } else if (key == "bad" && faults && !W32DriveBadList(value, &entry->bad)) {
      return "bad= takes decimal sector numbers separated by commas";
    }
  }
  return std::string();
}

// Returns path unchanged when it is absolute or dir is empty. Otherwise exactly one '/' is added
// if dir lacks it: "/" and "x.img" give "/x.img".
std::string W32DriveJoin(std::string_view dir, std::string_view path) {
  if (dir.empty() || (!path.empty() && path[0] == '/')) {
    return std::string(path);
  }
  std::string joined(dir);
  if (joined.back() != '/') {
    joined += '/';
  }
  joined += path;
  return joined;
}

std::string W32DriveUnmapped(char letter) {
  const char upper = W32DriveUpper(letter);
  return std::string(1, upper) + ": is not mapped (set QUINTARA_DRIVE_" + std::string(1, upper) +
         " or add it to the drive table)";
}

// Missing lets the lookup go on to the next table; Failed ends it.
enum class W32TableRead { Read, Missing, Failed };

// Reads a whole table file. Only a regular file of at most kTableLimit bytes
// is read; opening never waits (a FIFO named by mistake is refused).
W32TableRead W32DriveReadFile(const std::string& file, std::string* text, std::string* problem) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // Both errors mean that there is no such file. Any other, such as EACCES, is a failure, so a
    // table that exists but cannot be read is not silently passed over for the next one.
    if (errno == ENOENT || errno == ENOTDIR) {
      return W32TableRead::Missing;
    }
    *problem = "cannot read the drive table " + file + ": " + strerror(errno);
    return W32TableRead::Failed;
  }
  struct stat st {};
  W32TableRead result = W32TableRead::Read;
  // The check is made on the open descriptor, so it holds for the very file that is read even if
  // the name is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kTableLimit) {
    *problem = "the drive table " + file + " is not a regular file of at most 1 MiB";
    result = W32TableRead::Failed;
  } else {
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        *problem = "cannot read the drive table " + file + ": " + strerror(errno);
        result = W32TableRead::Failed;
        break;
      }
      if (n == 0) {
        break;
      }
      text->append(chunk, static_cast<size_t>(n));
      // The size is checked again while reading because the file may have grown since fstat.
      if (text->size() > static_cast<size_t>(kTableLimit)) {
        *problem = "the drive table " + file + " is not a regular file of at most 1 MiB";
        result = W32TableRead::Failed;
        break;
      }
    }
  }
  // Failures above leave the loop by break, not by return, so that every opened descriptor is
  // closed here.
  close(fd);
  return result;
}

// "/etc/quintara/drives" gives "/etc/quintara" and "/drives" gives "/". A bare "drives" gives an
// empty text, which leaves the table's relative paths relative to the working directory.
std::string W32DriveFolder(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash == 0 ? 1 : slash);
}

// Looks letter up in one table file. A missing file counts as Absent unless
// it is required.
W32DriveStatus W32DriveFromFile(const std::string& file, char letter, bool faults, bool required,
                                W32DriveEntry* entry, std::string* problem) {
  std::string text;
  switch (W32DriveReadFile(file, &text, problem)) {
    case W32TableRead::Missing:
      if (required) {
        *problem = "the drive table " + file + " (QUINTARA_DRIVES) does not exist";
        return W32DriveStatus::Invalid;
      }
      return W32DriveStatus::Absent;
    case W32TableRead::Failed:
      return W32DriveStatus::Invalid;
    case W32TableRead::Read:
      break;
  }
  return W32DriveParseTable(text, letter, faults, file, W32DriveFolder(file), entry, problem);
}

// Treats a variable that is set but empty as if it were not set.
const char* W32DriveEnv(const char* name) {
  const char* value = getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// The user's own table, or an empty text when there is no home to find it in.
std::string W32DriveUserTable() {
  const char* config = W32DriveEnv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and HOME is tried instead.
  if (config != nullptr && config[0] == '/') {
    return std::string(config) + "/quintara/drives";
  }
  const char* home = W32DriveEnv("HOME");
  return home != nullptr ? std::string(home) + "/.config/quintara/drives" : std::string();
}

}  // namespace

// Reads on to the end even after a match, so that a second mapping or a malformed line further
// down is still caught. Lines for other letters are checked only for their quotes and drive name;
// their path and options are not looked at.
W32DriveStatus W32DriveParseTable(std::string_view text, char letter, bool faults,
                                  std::string_view origin, std::string_view tableDir,
                                  W32DriveEntry* entry, std::string* problem) {
  const char wanted = W32DriveUpper(letter);
  uint32_t foundLine = 0;
  uint32_t lineNo = 0;
  size_t start = 0;
  // The last line needs no newline: end is then text.size() and start moves one past it, which
  // ends the loop. Text that ends in a newline gives one more, empty line, which is skipped.
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Blank and comment lines count too, so the number matches what an editor shows.
    ++lineNo;
    const std::string where = std::string(origin) + " line " + std::to_string(lineNo) + ": ";
    std::vector<std::string_view> words;
    if (!W32DriveSplit(line, &words)) {
      *problem = where + "a quote is not closed";
      return W32DriveStatus::Invalid;
    }
    if (words.empty()) {
      continue;
    }
    if (!W32DriveIsName(words[0])) {
      *problem = where + "'" + std::string(words[0]) + "' is not a drive name such as E:";
      return W32DriveStatus::Invalid;
    }
    if (W32DriveUpper(words[0][0]) != wanted) {
      continue;
    }
    // Lines are numbered from 1, so 0 can stand for "not found yet".
    if (foundLine != 0) {
      *problem = where + std::string(1, wanted) + ": is already mapped on line " +
                 std::to_string(foundLine);
      return W32DriveStatus::Invalid;
    }
    foundLine = lineNo;
    if (words.size() < 2 || words[1].empty()) {
      *problem = where + "no path for " + std::string(1, wanted) + ":";
      return W32DriveStatus::Invalid;
    }
    *entry = W32DriveEntry{};
    // The entry gets its own copy of the path, so it does not depend on the table text after the
    // return.
    entry->path = W32DriveJoin(tableDir, words[1]);
    const std::string wrong = W32DriveApplyOptions(words, faults, entry);
    if (!wrong.empty()) {
      *problem = where + wrong;
      return W32DriveStatus::Invalid;
    }
  }
  return foundLine != 0 ? W32DriveStatus::Found : W32DriveStatus::Absent;
}

W32DriveStatus W32DriveResolve(char letter, W32DriveEntry* entry, std::string* problem) {
  if (!W32DriveIsLetter(letter)) {
    *problem = "'" + std::string(1, letter) + ":' is not a drive name";
    return W32DriveStatus::Invalid;
  }
  const char upper = W32DriveUpper(letter);
  const std::string variable = std::string("QUINTARA_DRIVE_") + upper;
  // A set variable ends the lookup before any table is read, so a mistake in a table does not
  // matter then. It carries only a path: sectorSize stays 0 and bad stays empty.
  if (const char* path = W32DriveEnv(variable.c_str())) {
    *entry = W32DriveEntry{};
    entry->path = path;
    return W32DriveStatus::Found;
  }
  const char* faultsValue = getenv("QUINTARA_TEST_FAULTS");
  // Only the exact value "1" turns bad= on.
  const bool faults = faultsValue != nullptr && strcmp(faultsValue, "1") == 0;

  // A table named by QUINTARA_DRIVES stands alone; otherwise the user's own
  // table comes before the system's.
  std::vector<std::string> tables;
  const char* named = W32DriveEnv("QUINTARA_DRIVES");
  if (named != nullptr) {
    tables.emplace_back(named);
  } else {
    const std::string user = W32DriveUserTable();
    if (!user.empty()) {
      tables.push_back(user);
    }
    tables.emplace_back(kSystemTable);
  }
  for (const std::string& table : tables) {
    const W32DriveStatus status =
        W32DriveFromFile(table, letter, faults, named != nullptr, entry, problem);
    // Invalid stops the search as Found does: a mistake in the user's table is reported and not
    // hidden by a mapping in the system table. Only Absent moves on.
    if (status != W32DriveStatus::Absent) {
      return status;
    }
  }
  *problem = W32DriveUnmapped(upper);
  return W32DriveStatus::Absent;
}

// The drive mapping of the Win32 stand-in (not for Windows targets): which
// host image file or block device a drive letter names. A letter reaches a
// host device only when the user has written it down; nothing is mapped by
// default and no path is ever made from the letter itself.
//
// Resolution, first match wins:
// 1. the environment variable QUINTARA_DRIVE_<L> (L upper case): the path
//    itself, relative paths taken from the working directory;
// 2. the drive table: the file QUINTARA_DRIVES names (then that file only),
//    else $XDG_CONFIG_HOME/quintara/drives (default ~/.config/quintara/drives),
//    then /etc/quintara/drives.
// A table holds one line per drive, `E: <path> [sector=N] [ctl=<socket>]`,
// blank lines and `#` comments (from a `#` that begins a word to the end of
// the line). A path with blanks is written in double quotes; a relative path
// is taken from the table's own folder. sector= (image files only) is the
// sector size the volume reports, 512 when absent. ctl= is reserved for the
// driver's control endpoint and not used here. When QUINTARA_TEST_FAULTS=1,
// bad=<sector>[,<sector>...] names sectors whose reads and verifies fail
// (ignored otherwise). A mistake makes the lookup fail rather than open a
// device under a wrong reading: on the drive's own line an unknown or
// repeated key, a malformed number or no path; anywhere, a first word that
// is not a drive name, an unclosed quote, or the drive mapped twice.
// No state: every lookup reads the environment and the tables afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct W32DriveEntry {
  std::string path;           // the image file or block device
  uint32_t sectorSize = 0;    // from sector=; 0 when not given
  std::vector<uint64_t> bad;  // fault sectors, ascending, no repeats
};

enum class W32DriveStatus {
  Found,    // *entry filled
  Absent,   // the letter is not mapped here
  Invalid,  // the table cannot be used; *problem says why
};

// Looks letter (either case) up in the text of one drive table. faults: bad=
// is honoured. tableDir: the folder relative paths are taken from (empty:
// they stay as written). On Invalid, *problem is one line naming the table
// line (prefixed with origin) and *entry is unspecified.
W32DriveStatus W32DriveParseTable(std::string_view text, char letter, bool faults,
                                  std::string_view origin, std::string_view tableDir,
                                  W32DriveEntry* entry, std::string* problem);

// Resolves letter (A-Z, either case) through the environment and the drive
// tables. On Absent and Invalid, *problem is the one-line hint for the user.
W32DriveStatus W32DriveResolve(char letter, W32DriveEntry* entry, std::string* problem);

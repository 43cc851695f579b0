// The console programs' command-line parser. A program describes its command
// line as a table of OptionEntry rows and hands it, with its arguments as
// wide text, to ParseCommandLine, which writes every value straight into the
// program's fields. Also the test-category facility (OPT_CATEGORY rows), and
// the widening of a program's narrow arguments into the wide text the parser
// takes.
// State: one 256-character argument buffer and the current help text, kept
// between parses; not reentrant (the programs parse once, from their only
// thread).
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

enum OptionType : uint32_t {
  OPT_END = 0,           // ends a table
  OPT_NUMBER = 1,        // u32 from ParseNumber, limits checked
  OPT_STRING = 2,        // wide buffer of size + 1 characters
  OPT_SWITCH = 3,        // u32 0 or 1
  OPT_SIZE = 4,          // SizeValue
  OPT_CATEGORY = 5,      // array of TestCategory
  OPT_HELP = 6,          // the wide help text (only read)
  OPT_HEX = 7,           // u32 from ParseHex, limits checked
  OPT_NUMBER64 = 8,      // u64 from ParseNumber64
  OPT_HEX64 = 9,         // u64 from ParseHex64
  OPT_NUMBER_ALIAS = 10, // as OPT_NUMBER; the row becomes OPT_NUMBER when parsed
  OPT_TRIPLE = 11,       // TripleValue
};

constexpr uint32_t OPT_REQUIRED = 0x1;        // counts among the required rows
constexpr uint32_t OPT_POWER_OF_TWO = 0x2;    // within limits and a power of two
constexpr uint32_t OPT_RANGE = 0x4;           // within limits
constexpr uint32_t OPT_CASE_SENSITIVE = 0x8;  // the key is compared exactly
constexpr uint32_t OPT_OPTIONAL = 0x10;       // counts among the optional rows
constexpr uint32_t OPT_SEEN = 0x20;           // set by the parser on a taken single-use row
constexpr uint32_t OPT_SINGLE_USE = 0x40;     // a repeated key reaches the next row

// The {minimum, maximum} of a number row with OPT_RANGE or OPT_POWER_OF_TWO.
struct OptionLimits {
  uint32_t minimum;
  uint32_t maximum;
};

struct OptionEntry {
  uint32_t type;                // OptionType
  uint32_t flags;
  char16_t key;                 // the character after "-" or "/"; 0 in positional rows
  void* value;                  // the caller's field, by type
  uint32_t size;                // OPT_STRING: the maximum length in characters
  const OptionLimits* limits;   // number rows with OPT_RANGE or OPT_POWER_OF_TWO
};

struct SizeValue {
  uint32_t unitSize;  // set by the caller: 512..65536
  uint32_t count;     // the result, in units
};

struct TripleValue {
  uint32_t offset;
  uint32_t value;
  uint32_t length;
};

constexpr uint32_t TEST_NAMED = 0x1;        // named on the command line
constexpr uint32_t TEST_NOT_DEFAULT = 0x2;  // not among a category's default tests

// An array of tests ends with an entry whose name is null.
struct TestEntry {
  const char16_t* name;
  uint32_t* enabled;
  OptionEntry* options;  // the test's own values, given in parentheses
  uint32_t flags;
};

// An array of categories ends with an entry whose name is null.
struct TestCategory {
  const char16_t* name;
  uint32_t* enabled;
  TestEntry* tests;
  const char16_t* help;  // may be null
  uint32_t named;
};

// Parses count arguments (without the program name) against table, writing
// values into the fields the rows name; values set before a failing argument
// stay set. Returns 0 (*text unchanged); 1 with the help text; 21 with the
// argument that is not valid; 22 with the argument whose value is not valid;
// 23 with "Not Enough Args". The text stays valid until the next parse.
CoreStatus ParseCommandLine(OptionEntry* table, uint32_t count, const char16_t* const* arguments,
                            const char16_t** text);

// Puts the help text back to "No help\n", as at the start of a program.
void ParseResetHelp();

// Widens the count narrow arguments of a program (its own path included)
// byte by byte, each byte taken as signed and extended with its sign, into
// *out: count wide texts and a null pointer after them. Returns 0, or 128
// when memory runs out: then "Memory allocation failed.  (0x%08x)\r\n" with
// the system's last error is printed and nothing stays allocated.
CoreStatus ParseWidenArguments(uint32_t count, const char* const* narrow, char16_t*** out);
// What a console program prints when the parse refused its command line
// with status: "Invalid argument '%W'\n" with text (status 21 only), then
// title, the sign-on and "%W%s\n" with program and usage.
void ParseReportRefusal(CoreStatus status, const char16_t* text, const char* title, const char16_t* program,
                        const char* usage);

// Frees what ParseWidenArguments gave (count texts and the array).
void ParseFreeArguments(char16_t** wide, uint32_t count);

// A console program's run over its wide arguments, its own path left out.
using ParseProgramRun = CoreStatus (*)(const char16_t* program, uint32_t count, const char16_t* const* arguments);
// A console program's main: widens the argc narrow arguments (argv[0]
// included; ParseWidenArguments), calls run with program and the arguments
// after the first, and frees them. Returns run's status, or 128 when the
// arguments cannot be widened (run is not called).
CoreStatus ParseRunWidened(int argc, const char* const* argv, const char16_t* program, ParseProgramRun run);

// The value parsers, each on the text of one argument.
// Decimal or "0x" hexadecimal (A-F digits in either radix), "K", "M", "G"
// shifting; modulo 2^32; ends at the first other character.
uint32_t ParseNumber(const char16_t* text);
// Hexadecimal digits up to the first other character.
uint32_t ParseHex(const char16_t* text);
uint64_t ParseHex64(const char16_t* text);
// Decimal digits over the whole text, "K", "M", "G" multiplying, every other
// character skipped.
uint64_t ParseNumber64(const char16_t* text);
// A size with an optional unit letter (B: already in units; K, M, G, T; none:
// bytes) into size->count units of size->unitSize bytes. Returns 1, or 0 when
// the unit size is outside 512..65536 or the value does not fit 32 bits. A
// null size or a unit size of 0 is a fault of the calling program's table.
uint32_t ParseSizeValue(const char16_t* text, SizeValue* size);
// "[:]length:offset=value"; a missing delimiter leaves the fields after it 0.
void ParseTripleValue(const char16_t* text, TripleValue* triple);

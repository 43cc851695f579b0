// The command-line parser and its test-category facility.
#include "tools/common/qtucmdln.h"

#include "common/vslassert.h"
#include "common/vslmem.h"
#include "common/vslprint.h"
#include "common/vslwide.h"
#include "platform/win32/win32.h"

namespace {

// Turns a console program's arguments into values stored through the rows of its option table.
// ParseRunWidened widens the narrow arguments, hands them to the program's run function without
// the program name and frees them afterwards. ParseCommandLine copies one argument at a time into
// a static buffer and sends it to ParseSwitch when it starts with "-" or "/", otherwise to
// ParseOptionValue for the next positional row. Test-category switches go on to
// ParseCategoryOption, and FinishTestCategories settles at the end which tests stay on. The buffer
// and the help text are shared static state, so only one thread may parse at a time.
constexpr const char* kModule = "qtucmdln";
// Lines the assertion path reports for faults of a program's own table.
constexpr uint32_t kLineSizeValue = 309;    // null SizeValue or unit size 0
constexpr uint32_t kLineLimits = 317;       // a limited number row without limits

// The longest argument the buffer holds, without its terminator.
constexpr uint32_t kMaxArgument = 255;

// A writable copy of the current argument, needed because ParseTestArguments cuts values apart by
// writing terminators into it. ParseCommandLine may return a pointer to it as the text, which the
// next parse overwrites.
char16_t gArgBuffer[kMaxArgument + 1];
// The text returned with ERR_HELP. It keeps the last help chosen from one parse to the next until
// ParseResetHelp restores the default.
const char16_t* gHelpText = u"No help\n";

constexpr const char16_t kNotEnoughArgs[] = u"Not Enough Args";
constexpr const char16_t kAllHelp[] =
    u"Category:\tAll\nDescription:\tRun all default tests for all categories\n"
    u"-tall\tEnable all default tests in all categories\n";

bool CmdIsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool CmdIsSpace(char16_t c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

// The value of a hexadecimal digit A-F in either case, or -1.
int CmdHexLetter(char16_t c) {
  const char16_t u = VslWideToUpper(c);
  return u >= u'A' && u <= u'F' ? u - u'A' + 10 : -1;
}

// The shift of a "K", "M" or "G" (either case), or 0.
uint32_t CmdScaleShift(char16_t c) {
  switch (VslWideToUpper(c)) {
    case u'K':
      return 10;
    case u'M':
      return 20;
    case u'G':
      return 30;
    default:
      return 0;
  }
}

// The first character of text that is one of delimiters, or the terminator.
char16_t* CmdFind(char16_t* text, const char16_t* delimiters) {
  for (; *text != 0; ++text) {
    for (const char16_t* d = delimiters; *d != 0; ++d) {
      if (*text == *d) {
        return text;
      }
    }
  }
  return text;
}

// The first delimiter in text, or its terminator.
const char16_t* CmdFind(const char16_t* text, char16_t delimiter) {
  const char16_t* found = VslWideChr(text, delimiter);
  return found != nullptr ? found : text + VslWideLen(text);
}

// name has exactly the length characters at text.
bool CmdSameName(const char16_t* name, const char16_t* text, uint32_t length) {
  // The second test rejects a name that merely begins with the text: "readall" does not match the
  // four characters "read". It runs only after all length characters matched, so it stays within
  // name.
  return VslWideNCompare(name, text, length) == 0 && name[length] == 0;
}

// Valid only for rows whose value points to a uint32_t: the number, hex and switch types.
uint32_t& CmdWord(OptionEntry* row) { return *static_cast<uint32_t*>(row->value); }

// The first untaken row whose key matches c; a single-use row is taken by
// the match.
OptionEntry* FindOptionByKey(OptionEntry* table, char16_t c) {
  for (OptionEntry* row = table; row->type != OPT_END; ++row) {
    if ((row->flags & OPT_SEEN) != 0) {
      continue;
    }
    const bool match = (row->flags & OPT_CASE_SENSITIVE) != 0
                           ? row->key == c
                           : VslWideToUpper(row->key) == VslWideToUpper(c);
    if (match) {
      // A taken row is skipped by later searches, so a repeated key falls through to the next row
      // with the same key, or finds none. ParseCommandLine clears the mark at the start of each
      // parse.
      if ((row->flags & OPT_SINGLE_USE) != 0) {
        row->flags |= OPT_SEEN;
      }
      return row;
    }
  }
  return nullptr;
}

// 22 when a limited number row's value is outside its limits (or, with
// OPT_POWER_OF_TWO, not a power of two); 0 otherwise.
CoreStatus CmdCheckLimits(const OptionEntry* row, uint32_t v) {
  const uint32_t checks = row->flags & (OPT_POWER_OF_TWO | OPT_RANGE);
  if (checks == 0) {
    return ERR_NONE;
  }
  // Either check needs the limits, so a row that asks only for a power of two must supply a
  // minimum and maximum as well.
  VSL_ASSERT(row->limits != nullptr, kModule, kLineLimits);
  if (v < row->limits->minimum || v > row->limits->maximum) {
    return ERR_INVALID_VALUE;
  }
  // A power of two has one bit set, so 4096 & 4095 is 0 while 4097 & 4096 is not. Zero passes this
  // test too; only a minimum above 0 keeps it out.
  if ((checks & OPT_POWER_OF_TWO) != 0 && (v & (v - 1)) != 0) {
    return ERR_INVALID_VALUE;
  }
  return ERR_NONE;
}

// Converts text by the row's type and stores it through row->value, whose real type must match the
// row's. It serves switch values, positional arguments and the values in a test's list alike.
CoreStatus ParseOptionValue(char16_t* text, OptionEntry* row) {
  if (row->type == OPT_NUMBER_ALIAS) {
    // This changes the caller's table for good: from here on the row is an ordinary number row.
    row->type = OPT_NUMBER;
  }
  switch (row->type) {
    case OPT_NUMBER:
    case OPT_HEX: {
      const uint32_t v = row->type == OPT_NUMBER ? ParseNumber(text) : ParseHex(text);
      // The value is stored before the limits are checked, so a refused number is already in the
      // caller's variable when ERR_INVALID_VALUE comes back.
      CmdWord(row) = v;
      return CmdCheckLimits(row, v);
    }
    case OPT_STRING: {
      if (*text == u':') {
        ++text;
      }
      const uint32_t length = VslWideLen(text);
      // The size counts characters without the terminator, which the loop below copies as well, so
      // the target needs room for size + 1 characters.
      if (length > row->size) {
        return ERR_INVALID_VALUE;
      }
      auto* out = static_cast<char16_t*>(row->value);
      for (uint32_t i = 0; i <= length; ++i) {
        out[i] = text[i];
      }
      return ERR_NONE;
    }
    case OPT_SWITCH:
      // Only the first character counts: "0" clears the word, and other text, even an empty one,
      // sets it.
      CmdWord(row) = text[0] == u'0' ? 0 : 1;
      return ERR_NONE;
    case OPT_SIZE:
      return ParseSizeValue(text, static_cast<SizeValue*>(row->value)) != 0 ? ERR_NONE
                                                                             : ERR_INVALID_VALUE;
    case OPT_NUMBER64:
      *static_cast<uint64_t*>(row->value) = ParseNumber64(text);
      return ERR_NONE;
    case OPT_HEX64:
      *static_cast<uint64_t*>(row->value) = ParseHex64(text);
      return ERR_NONE;
    case OPT_TRIPLE:
      ParseTripleValue(text, static_cast<TripleValue*>(row->value));
      return ERR_NONE;
    default:
      return ERR_UNKNOWN_CODE;
  }
}

// ---- Test categories ----------------------------------------------------

TestEntry* FindCategoryTest(TestCategory* category, const char16_t* name, uint32_t length) {
  for (TestEntry* test = category->tests; test != nullptr && test->name != nullptr; ++test) {
    if (CmdSameName(test->name, name, length)) {
      return test;
    }
  }
  return nullptr;
}

// Reads the values of a list "(v1,v2,...)" into the rows of table, one value
// a row. A list that stops at the end of the text without ")" is accepted.
CoreStatus ParseTestArguments(char16_t* text, OptionEntry* table) {
  if (*text == u'(') {
    ++text;
  }
  for (OptionEntry* row = table; row != nullptr && row->type != OPT_END; ++row) {
    if (*text == 0) {
      // Each row needs a value, so a list shorter than the table is refused. Rows filled before
      // that point keep their new values.
      return ERR_UNKNOWN_CODE;
    }
    char16_t* cut = CmdFind(text, u",)");
    // This must be read before the cut is overwritten, since afterwards a delimiter and the real
    // end look the same. For "(1,2)" the first cut replaces "," and leaves "2)", the second
    // replaces ")" and leaves the terminator.
    const bool atEnd = *cut == 0;
    *cut = 0;
    const CoreStatus status = ParseOptionValue(text, row);
    if (status != ERR_NONE) {
      return status;
    }
    // The cut at the terminator is the end: nothing lies beyond it.
    text = atEnd ? cut : cut + 1;
    while (CmdIsSpace(*text)) {
      ++text;
    }
  }
  // Text left over after the last row, such as an extra value or characters behind ")", makes the
  // whole list invalid.
  return *text == 0 ? ERR_NONE : ERR_UNKNOWN_CODE;
}

// Switches the default tests on or off with their category; tests marked TEST_NOT_DEFAULT are left
// as they are and have to be named one by one.
void CmdApplyToDefaultTests(TestCategory* category, uint32_t v) {
  for (TestEntry* test = category->tests; test != nullptr && test->name != nullptr; ++test) {
    if ((test->flags & TEST_NOT_DEFAULT) == 0) {
      *test->enabled = v;
      test->flags |= v;
    }
  }
}

// Applies what follows a category name: "?" asks for its help, nothing switches it on, "-"
// switches it off, and ":name" picks one test, with "-" behind the name to switch it off or
// "(...)" to give it values.
CoreStatus ApplyCategorySpec(TestCategory* category, char16_t* setting) {
  if (*setting == u'?') {
    if (category->help != nullptr) {
      gHelpText = category->help;
    }
    return ERR_HELP;
  }
  if (*setting == 0 || *setting == u'-') {
    const uint32_t v = *setting == 0 ? 1 : 0;
    *category->enabled = v;
    // Only switching on is recorded as naming. Switching off leaves no mark, so on its own it does
    // not make FinishTestCategories turn the other categories off.
    category->named |= v;
    CmdApplyToDefaultTests(category, v);
    return ERR_NONE;
  }
  if (*setting != u':') {
    return ERR_NONE;
  }
  char16_t* name = setting + 1;
  char16_t* end = CmdFind(name, u"-(");
  TestEntry* test = FindCategoryTest(category, name, static_cast<uint32_t>(end - name));
  if (test == nullptr) {
    return ERR_UNKNOWN_CODE;
  }
  const uint32_t v = *end == u'-' ? 0 : 1;
  *test->enabled = v;
  // The test's flag and the category's two words are combined by OR, so switching one test off
  // leaves the category and its other tests as they were.
  test->flags |= v;
  *category->enabled |= v;
  category->named |= v;
  // The test is already enabled when its values are read, and any failure among them, a limit
  // violation included, is reported as ERR_UNKNOWN_CODE.
  if (*end == u'(' && ParseTestArguments(end, test->options) != ERR_NONE) {
    return ERR_UNKNOWN_CODE;
  }
  return ERR_NONE;
}

CoreStatus ParseCategoryOption(OptionEntry* row, char16_t* text) {
  auto* categories = static_cast<TestCategory*>(row->value);
  if (text[0] == u'a' && text[1] == u'l' && text[2] == u'l') {
    if (text[3] == u'?') {
      gHelpText = kAllHelp;
      return ERR_HELP;
    }
    for (TestCategory* c = categories; c != nullptr && c->name != nullptr; ++c) {
      // A setting that holds only the terminator is the plain "switch on" case of
      // ApplyCategorySpec.
      char16_t empty[1] = {0};
      const CoreStatus status = ApplyCategorySpec(c, empty);
      if (status != ERR_NONE) {
        return status;
      }
    }
    return ERR_NONE;
  }
  // Splits the category's name from its setting: "disk:read(1,2)" gives the name "disk" and the
  // setting ":read(1,2)", the delimiter staying with the setting because ApplyCategorySpec decides
  // by it.
  char16_t* end = CmdFind(text, u":-?");
  const uint32_t length = static_cast<uint32_t>(end - text);
  for (TestCategory* c = categories; c != nullptr && c->name != nullptr; ++c) {
    if (CmdSameName(c->name, text, length)) {
      return ApplyCategorySpec(c, end);
    }
  }
  return ERR_UNKNOWN_CODE;
}

// Once a category or a test has been named, the ones not named are off.
void FinishTestCategories(OptionEntry* table) {
  // Only the first category row of the table is settled; a table without one is left untouched.
  const OptionEntry* row = table;
  while (row->type != OPT_END && row->type != OPT_CATEGORY) {
    ++row;
  }
  if (row->type != OPT_CATEGORY || row->value == nullptr) {
    return;
  }
  auto* categories = static_cast<TestCategory*>(row->value);
  bool anyNamed = false;
  for (TestCategory* c = categories; c->name != nullptr; ++c) {
    anyNamed = anyNamed || c->named != 0;
  }
  if (!anyNamed) {
    return;
  }
  for (TestCategory* c = categories; c->name != nullptr; ++c) {
    if (c->named == 0) {
      *c->enabled = 0;
    }
    bool testNamed = false;
    for (TestEntry* t = c->tests; t != nullptr && t->name != nullptr; ++t) {
      testNamed = testNamed || (t->flags & TEST_NAMED) != 0;
    }
    // The tests pointer needs no null check here: testNamed can be set only when the array exists.
    // A category in which no test was named keeps its tests' settings.
    for (TestEntry* t = c->tests; testNamed && t->name != nullptr; ++t) {
      if ((t->flags & TEST_NAMED) == 0) {
        *t->enabled = 0;
      }
    }
  }
}

// ---- Switches -----------------------------------------------------------

// A switch argument: text starts with "-" or "/", then the key.
CoreStatus ParseSwitch(char16_t* text, OptionEntry* table) {
  // A lone "-" or "/" names no row.
  if (text[1] == 0) {
    return ERR_UNKNOWN_CODE;
  }
  OptionEntry* row = FindOptionByKey(table, text[1]);
  if (row == nullptr || row->type < OPT_NUMBER || row->type > OPT_TRIPLE) {
    return ERR_UNKNOWN_CODE;
  }
  switch (row->type) {
    case OPT_SWITCH: {
      const char16_t* key = text + 1;
      const char16_t* end = CmdFind(key, u'-');
      // One trailing "-" governs the whole group: "-ab" sets the words of a and b to 1, "-ab-"
      // sets both to 0.
      const uint32_t v = *end == 0 ? 1 : 0;
      CmdWord(row) = v;
      // The rest of a group names further switches; a group never writes
      // into a row of any other type.
      for (const char16_t* c = key + 1; c < end; ++c) {
        OptionEntry* other = FindOptionByKey(table, *c);
        if (other == nullptr || other->type != OPT_SWITCH) {
          // Switches earlier in the group have already been stored when a later letter is refused.
          return ERR_UNKNOWN_CODE;
        }
        CmdWord(other) = v;
      }
      return ERR_NONE;
    }
    case OPT_CATEGORY:
      return ParseCategoryOption(row, text + 2);
    case OPT_HELP:
      gHelpText = static_cast<const char16_t*>(row->value);
      return ERR_HELP;
    default: {
      // The value follows the key directly or after one ":", so "-c5" and "-c:5" mean the same.
      char16_t* value = text + 2;
      if (*value == u':') {
        ++value;
      }
      return ParseOptionValue(value, row);
    }
  }
}

// One argument widened with sign extension, or null when memory runs out.
char16_t* CmdWiden(const char* narrow) {
  uint64_t length = 0;
  while (narrow[length] != '\0') {
    ++length;
  }
  const uint64_t bytes = 2 * length + 2;
  if (bytes > 0xFFFFFFFCu) {
    return nullptr;
  }
  auto* wide = static_cast<char16_t*>(VslMemAlloc(static_cast<uint32_t>(bytes)));
  if (wide == nullptr) {
    return nullptr;
  }
  for (uint64_t i = 0; i < length; ++i) {
    // The detour through int8_t makes the result independent of whether char is signed: byte 0xE9
    // always becomes 0xFFE9, while ASCII characters keep their value.
    const auto byte = static_cast<int8_t>(static_cast<unsigned char>(narrow[i]));
    wide[i] = static_cast<char16_t>(static_cast<int16_t>(byte));
  }
  wide[length] = 0;
  return wide;
}

}  // namespace

// On success the caller owns the array and its strings and releases them with ParseFreeArguments.
// On failure *out is null and nothing stays allocated.
CoreStatus ParseWidenArguments(uint32_t count, const char* const* narrow, char16_t*** out) {
  *out = nullptr;
  // The extra entry stays null from the zeroed allocation and ends the array. It also keeps the
  // request above zero bytes when there are no arguments.
  const uint64_t bytes = (uint64_t{count} + 1) * sizeof(char16_t*);
  auto** wide = bytes > 0xFFFFFFFFu
                    ? nullptr
                    : static_cast<char16_t**>(VslMemAllocZero(static_cast<uint32_t>(bytes)));
  uint32_t done = 0;
  while (wide != nullptr && done < count && (wide[done] = CmdWiden(narrow[done])) != nullptr) {
    ++done;
  }
  if (wide == nullptr || done < count) {
    // The message first: freeing must not change the error it reports.
    VslPrintf("Memory allocation failed.  (0x%08x)\r\n", static_cast<uint32_t>(GetLastError()));
    if (wide != nullptr) {
      // Only the first done entries hold strings; the one that failed is null.
      ParseFreeArguments(wide, done);
    }
    return ERR_UNUSABLE;
  }
  *out = wide;
  return ERR_NONE;
}

void ParseReportRefusal(CoreStatus status, const char16_t* text, const char* title, const char16_t* program,
                        const char* usage) {
  if (status == ERR_UNKNOWN_CODE) {
    VslPrintf("Invalid argument '%W'\n", text);
  }
  VslPrintf("%s", title);
  VslSignOn();
  VslPrintf("%W%s\n", program, usage);
}

CoreStatus ParseRunWidened(int argc, const char* const* argv, const char16_t* program, ParseProgramRun run) {
  const uint32_t count = argc > 0 ? static_cast<uint32_t>(argc) : 0;
  char16_t** wide = nullptr;
  if (ParseWidenArguments(count, argv, &wide) != ERR_NONE) {
    return ERR_UNUSABLE;
  }
  // The program name, argument 0, is not passed on. With an empty argument list there is nothing
  // to skip, and run gets a count of 0.
  const uint32_t given = count > 0 ? count - 1 : 0;
  const CoreStatus status = run(program, given, wide + (count > 0 ? 1 : 0));
  // The array is freed from its real start with the full count, program name included. The run
  // function must therefore keep no pointer into its arguments after it returns.
  ParseFreeArguments(wide, count);
  return status;
}

void ParseFreeArguments(char16_t** wide, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    VslMemFree(wide[i]);
  }
  VslMemFree(wide);
}

// Positional arguments fill the table's rows from the first one on, so the required and optional
// rows have to lead the table. *text is written only when the result is not ERR_NONE. Values
// stored before a failing argument remain stored.
CoreStatus ParseCommandLine(OptionEntry* table, uint32_t count, const char16_t* const* arguments,
                            const char16_t** text) {
  uint32_t required = 0;
  uint32_t optional = 0;
  const OptionEntry* helpRow = nullptr;
  for (OptionEntry* row = table; row->type != OPT_END; ++row) {
    row->flags &= ~OPT_SEEN;
    required += (row->flags & OPT_REQUIRED) != 0 ? 1 : 0;
    optional += (row->flags & OPT_OPTIONAL) != 0 ? 1 : 0;
    if (row->type == OPT_HELP) {
      helpRow = row;
    }
  }
  // No arguments at all, where some are required, counts as a request for help; too few of them is
  // reported further down as ERR_NULL_ARGUMENT.
  if (count == 0 && required != 0) {
    if (helpRow != nullptr) {
      gHelpText = static_cast<const char16_t*>(helpRow->value);
    }
    FinishTestCategories(table);
    *text = gHelpText;
    return ERR_HELP;
  }

  uint32_t accepted = 0;   // switches and positional arguments alike
  OptionEntry* cursor = table;
  for (uint32_t i = 0; i < count; ++i) {
    const char16_t* argument = arguments[i];
    const uint32_t length = VslWideLen(argument);
    // The length is checked before the copy, as the buffer has room for 255 characters and the
    // terminator. The text returned here is the caller's own argument, because the buffer does not
    // hold it.
    if (length > kMaxArgument) {
      FinishTestCategories(table);
      *text = argument;
      return ERR_UNKNOWN_CODE;
    }
    for (uint32_t k = 0; k <= length; ++k) {
      gArgBuffer[k] = argument[k];
    }
    CoreStatus status = ERR_NONE;
    if (gArgBuffer[0] == u'-' || gArgBuffer[0] == u'/') {
      status = ParseSwitch(gArgBuffer, table);
      ++accepted;
    } else if (accepted < required + optional) {
      // The cursor stays below the row count: it moves only with accepted,
      // which stays below the number of rows that may be filled.
      status = ParseOptionValue(gArgBuffer, cursor);
      if (status == ERR_NONE) {
        ++accepted;
        ++cursor;
      }
    }
    if (status != ERR_NONE) {
      FinishTestCategories(table);
      *text = status == ERR_HELP ? gHelpText : gArgBuffer;
      return status;
    }
  }
  if (accepted < required) {
    for (uint32_t k = 0; k < sizeof kNotEnoughArgs / sizeof kNotEnoughArgs[0]; ++k) {
      gArgBuffer[k] = kNotEnoughArgs[k];
    }
    *text = gArgBuffer;
    return ERR_NULL_ARGUMENT;
  }
  FinishTestCategories(table);
  return ERR_NONE;
}

void ParseResetHelp() { gHelpText = u"No help\n"; }

// Reads decimal digits, or hexadecimal ones after "0x", and stops at the first character it cannot
// use. "64K" gives 65536 and "0x10" gives 16. Values past 32 bits wrap without an error.
uint32_t ParseNumber(const char16_t* text) {
  uint32_t radix = 10;
  uint32_t v = 0;
  for (const char16_t* p = text; *p != 0; ++p) {
    const char16_t c = *p;
    if (CmdIsDigit(c)) {
      if (c == u'0' && (p[1] == u'x' || p[1] == u'X')) {
        radix = 16;
        // Steps onto the "x"; the loop's own increment then moves past it.
        ++p;
        continue;
      }
      v = v * radix + static_cast<uint32_t>(c - u'0');
    } else if (CmdHexLetter(c) >= 0) {
      v = v * radix + static_cast<uint32_t>(CmdHexLetter(c));
    } else if (CmdScaleShift(c) != 0) {
      v <<= CmdScaleShift(c);
    } else {
      break;
    }
  }
  return v;
}

namespace {

// Stops at the first character that is not a hexadecimal digit, the terminator included: "1F:"
// gives 31. Digits beyond the width of T push the highest ones out.
template <typename T>
T CmdParseHex(const char16_t* text) {
  T v = 0;
  for (const char16_t* p = text;; ++p) {
    if (CmdIsDigit(*p)) {
      v = v * 16 + static_cast<T>(*p - u'0');
    } else if (CmdHexLetter(*p) >= 0) {
      v = v * 16 + static_cast<T>(CmdHexLetter(*p));
    } else {
      return v;
    }
  }
}

}  // namespace

uint32_t ParseHex(const char16_t* text) { return CmdParseHex<uint32_t>(text); }

uint64_t ParseHex64(const char16_t* text) { return CmdParseHex<uint64_t>(text); }

// Decimal only. Unlike ParseNumber it passes over characters it does not know instead of stopping,
// so "1,024" gives 1024; "4G" gives 4294967296, which needs the 64 bits.
uint64_t ParseNumber64(const char16_t* text) {
  uint64_t v = 0;
  for (const char16_t* p = text; *p != 0; ++p) {
    if (CmdIsDigit(*p)) {
      v = v * 10 + static_cast<uint64_t>(*p - u'0');
    } else if (CmdScaleShift(*p) != 0) {
      v <<= CmdScaleShift(*p);
    }
  }
  return v;
}

// Converts a size to a count of units, rounding down. Returns 1 on success; on 0 the count is
// unchanged. The caller sets unitSize beforehand, and text after the suffix letter is not looked
// at.
uint32_t ParseSizeValue(const char16_t* text, SizeValue* size) {
  VSL_ASSERT(size != nullptr && size->unitSize != 0, kModule, kLineSizeValue);
  const uint32_t unit = size->unitSize;
  if (unit < 512 || unit > 65536) {
    return 0;
  }
  // Below this a further digit cannot carry the value past 32 bits.
  constexpr uint32_t kDigitGuard = 429496729;
  // Below this a value can be multiplied by 1024 within 32 bits.
  constexpr uint32_t kShiftGuard = 4194304;
  uint32_t v = 0;
  const char16_t* p = text;
  for (; CmdIsDigit(*p) || *p == u','; ++p) {
    if (*p == u',') {
      continue;
    }
    if (v >= kDigitGuard) {
      return 0;
    }
    v = v * 10 + static_cast<uint32_t>(*p - u'0');
  }
  uint32_t shifts = 0;
  switch (VslWideToUpper(*p)) {
    case u'B':
      // With "B" the number is already a count of units, so it is stored without dividing.
      size->count = v;
      return 1;
    case u'K':
      shifts = 1;
      break;
    case u'M':
      shifts = 2;
      break;
    case u'G':
      shifts = 3;
      break;
    case u'T':
      shifts = 4;
      break;
    default:
      break;
  }
  bool divided = false;
  for (uint32_t i = 0; i < shifts; ++i) {
    if (v >= kShiftGuard) {
      // Bytes become units once, as late as possible to keep the precision.
      if (divided) {
        return 0;
      }
      // For "8G" with 512-byte units, two steps give 8388608, too large for a third. Dividing
      // first gives 16384, and the last step makes 16777216 units, although 8 GB in bytes would
      // not fit 32 bits.
      v /= unit;
      divided = true;
      if (v >= kShiftGuard) {
        return 0;
      }
    }
    v *= 1024;
  }
  if (!divided) {
    // Reached with v still in bytes, when no step needed the early division: "488M" becomes
    // 511705088 bytes, or 999424 units of 512.
    v /= unit;
  }
  size->count = v;
  return 1;
}

// Reads "length:offset=value", where the later parts may be missing and then stay 0. "16:0x200=5"
// gives 16, 512 and 5, since ParseNumber stops by itself at ":" and "=".
void ParseTripleValue(const char16_t* text, TripleValue* triple) {
  if (*text == u':') {
    ++text;
  }
  triple->length = ParseNumber(text);
  triple->offset = 0;
  triple->value = 0;
  // Each field starts past its delimiter; a missing delimiter ends the text,
  // and nothing past the terminator is ever read.
  const char16_t* field = CmdFind(text, u':');
  if (*field == 0) {
    return;
  }
  ++field;
  triple->offset = ParseNumber(field);
  field = CmdFind(field, u'=');
  if (*field == 0) {
    return;
  }
  triple->value = ParseNumber(field + 1);
}

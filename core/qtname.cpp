// Names and alias names (see qtname.h).
#include "core/qtname.h"

#include "common/vslwide.h"
#include "core/qtvolume.h"

static constexpr char16_t kNameAliasPrefix[] = u".tfs";
static constexpr uint32_t kNameAliasPrefixUnits = 4;
static constexpr uint32_t kNameAliasMinDigits = 4;

static bool qtNameIsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// A unit that a component may not end with: the cut takes it off.
static bool qtNameIsTrailing(char16_t c) { return c == u'.' || qtNameIsBlank(c); }

static bool qtNameIsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The terminator of the refused list is no refused unit.
static bool qtNameIsRefused(char16_t c, const char16_t* refused) {
  return c != 0 && refused != nullptr && VslWideChr(refused, c) != nullptr;
}

static uint32_t qtNameMin(uint32_t a, uint32_t b) { return a < b ? a : b; }

// The hash after one more unit.
static uint16_t qtNameHashStep(uint16_t h, char16_t c) {
  h = static_cast<uint16_t>((h << 1) | (h >> 15));
  const char16_t u = VslWideToUpper(c);
  if ((u >= u'A' && u <= u'Z') || qtNameIsDigit(c)) {
    h = static_cast<uint16_t>(h + u);
  }
  return h;
}

uint16_t qtNameHash(const char16_t* units, uint32_t count) {
  uint16_t h = 0;
  for (uint32_t i = 0; i < count; ++i) {
    h = qtNameHashStep(h, units[i]);
  }
  return h;
}

// Takes the units of one non-empty component from p into name, at most limit
// of them, and cuts the trailing run of dots and blanks. Returns 0 with *end
// at the separator or terminator that ended it, or 17.
static CoreStatus qtNameTakeUnits(const char16_t* p, char16_t* name, uint32_t limit,
                                  const char16_t* refused, const char16_t** end, uint16_t* hash,
                                  uint32_t* count) {
  uint32_t n = 0;
  uint16_t h = 0;
  bool inRun = false;
  uint32_t runCount = 0;  // count and hash where the open trailing run began
  uint16_t runHash = 0;
  for (; *p != 0 && *p != kNameSeparator; ++p) {
    if (n == limit || qtNameIsRefused(*p, refused)) {
      return ERR_BAD_PATH;
    }
    if (!qtNameIsTrailing(*p)) {
      inRun = false;
    } else if (!inRun) {
      inRun = true;
      runCount = n;
      runHash = h;
    }
    name[n++] = *p;
    h = qtNameHashStep(h, *p);
  }
  if (inRun) {
    n = runCount;
    h = runHash;
  }
  if (n == 0) {
    return ERR_BAD_PATH;
  }
  name[n] = 0;
  *end = p;
  *hash = h;
  *count = n;
  return ERR_NONE;
}

CoreStatus qtNameParseComponent(const char16_t** cursor, char16_t* name, uint32_t capacity,
                                uint16_t* hash, uint32_t* lengthBytes, uint32_t maxName,
                                const char16_t* refused) {
  *hash = 0;
  *lengthBytes = 0;
  if (capacity == 0) {
    return ERR_INVALID_PARAMETER;
  }
  name[0] = 0;
  const char16_t* p = *cursor;
  if (*p == kNameSeparator) {
    ++p;
  }
  while (qtNameIsBlank(*p)) {
    ++p;
  }
  if (*p == 0) {
    *cursor = p;
    return ERR_NONE;
  }
  uint32_t count = 0;
  const CoreStatus st =
      qtNameTakeUnits(p, name, qtNameMin(maxName, capacity - 1), refused, &p, hash, &count);
  if (st != ERR_NONE) {
    name[0] = 0;
    return st;
  }
  if (*p == kNameSeparator) {
    ++p;
  }
  *cursor = p;
  *lengthBytes = 2 * count;
  return ERR_NONE;
}

bool qtNameCompare(const char16_t* a, const char16_t* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (VslWideToUpper(*a) != VslWideToUpper(*b)) {
      return false;
    }
  }
  return *a == 0 && *b == 0;
}

uint32_t qtNameLongest(const VolumeObject* vol) {
  return vol->maxPath == 0 ? 0 : qtNameMin(vol->maxName, vol->maxPath - 1);
}

// The units begin with the alias prefix, which only an alias may do.
static bool qtNameHasAliasPrefix(const char16_t* units, uint32_t count) {
  if (count < kNameAliasPrefixUnits) {
    return false;
  }
  for (uint32_t i = 0; i < kNameAliasPrefixUnits; ++i) {
    if (units[i] != kNameAliasPrefix[i]) {
      return false;
    }
  }
  return true;
}

// The stored name can be shown as it is: the component cut reads it back
// unchanged within limit, and it is no alias form.
static bool qtNameShowsAsItself(const char16_t* units, uint32_t count, uint32_t limit,
                                const char16_t* refused) {
  if (count == 0 || count > limit || qtNameIsBlank(units[0]) ||
      qtNameIsTrailing(units[count - 1]) || qtNameHasAliasPrefix(units, count)) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (units[i] == 0 || units[i] == kNameSeparator || qtNameIsRefused(units[i], refused)) {
      return false;
    }
  }
  return true;
}

// Writes value in decimal with at least four digits and returns the count.
static uint32_t qtNameFormatNumber(char16_t* out, uint32_t value) {
  char16_t digits[10];
  uint32_t n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < kNameAliasMinDigits) {
    digits[n++] = u'0';
  }
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = digits[n - 1 - i];
  }
  return n;
}

// The extension [dot, count) may be shown: plain ASCII text that the
// component cut keeps whole and that ends no path component early.
static bool qtNameExtensionShows(const char16_t* units, uint32_t dot, uint32_t count,
                                 const char16_t* refused) {
  if (qtNameIsTrailing(units[count - 1])) {
    return false;
  }
  for (uint32_t i = dot; i < count; ++i) {
    const char16_t c = units[i];
    if (c > 0x7F || c == 0 || c == kNameSeparator || qtNameIsRefused(c, refused)) {
      return false;
    }
  }
  return true;
}

CoreStatus qtNameBuildAlias(const char16_t* stored, uint32_t units, uint32_t inode,
                            char16_t* alias, uint32_t capacity, uint32_t maxName,
                            const char16_t* refused) {
  if (capacity < kNameAliasMinCapacity) {
    if (capacity != 0) {
      alias[0] = 0;
    }
    return ERR_INVALID_PARAMETER;
  }
  for (uint32_t i = 0; i < kNameAliasPrefixUnits; ++i) {
    alias[i] = kNameAliasPrefix[i];
  }
  uint32_t n = kNameAliasPrefixUnits + qtNameFormatNumber(alias + kNameAliasPrefixUnits, inode);
  uint32_t dot = units;
  while (dot > 0 && stored[dot - 1] != u'.') {
    --dot;
  }
  if (dot > 0) {
    --dot;  // the last dot itself
    const uint32_t extension = units - dot;
    const uint32_t limit = qtNameMin(maxName, capacity - 1);
    if (extension <= limit && n <= limit - extension &&
        qtNameExtensionShows(stored, dot, units, refused)) {
      for (uint32_t i = dot; i < units; ++i) {
        alias[n++] = stored[i];
      }
    }
  }
  alias[n] = 0;
  return ERR_NONE;
}

CoreStatus qtNameMakeAlias(const char16_t* stored, uint32_t lengthBytes, uint32_t inode,
                           char16_t* shown, uint32_t capacity, uint32_t maxName,
                           const char16_t* refused) {
  const uint32_t units = lengthBytes / 2;
  if (capacity < kNameAliasMinCapacity ||
      !qtNameShowsAsItself(stored, units, qtNameMin(maxName, capacity - 1), refused)) {
    return qtNameBuildAlias(stored, units, inode, shown, capacity, maxName, refused);
  }
  for (uint32_t i = 0; i < units; ++i) {
    shown[i] = stored[i];
  }
  shown[units] = 0;
  return ERR_NONE;
}

CoreStatus qtNameParseAlias(const char16_t* name, uint32_t* inode) {
  *inode = 0;
  if (VslWideNCompare(name, kNameAliasPrefix, kNameAliasPrefixUnits) != 0) {
    return ERR_NONE;
  }
  uint64_t value = 0;
  for (const char16_t* p = name + kNameAliasPrefixUnits; qtNameIsDigit(*p); ++p) {
    value = value * 10 + static_cast<uint32_t>(*p - u'0');
    if (value > 0xFFFFFFFFu) {
      return ERR_BAD_PATH;
    }
  }
  if (value == 0) {
    return ERR_BAD_PATH;
  }
  *inode = static_cast<uint32_t>(value);
  return ERR_NONE;
}

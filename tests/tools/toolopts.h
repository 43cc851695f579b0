// Fixtures: the option tables of the three console programs (formatter,
// checker, sys tool) with the records they fill, as the programs lay them
// out, and a helper that widens narrow arguments the way the programs do.
// Each fixture owns its record and its table; build a fresh one per case.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/qtucmdln.h"

// The formatter's settings, in the formatter's field order.
struct FormatOptionsFixture {
  char16_t device[41];
  uint32_t blockSize;
  uint32_t totalBlocks;
  uint32_t noScan;
  uint32_t quiet;
  uint32_t noProgress;
  uint32_t noSummary;
};

struct FormatFixture {
  FormatOptionsFixture o{};
  std::array<OptionEntry, 8> table{{
      {OPT_STRING, OPT_REQUIRED, 0, o.device, 40, nullptr},
      {OPT_NUMBER, OPT_OPTIONAL, u'b', &o.blockSize, 0, nullptr},
      {OPT_NUMBER, OPT_OPTIONAL, u't', &o.totalBlocks, 0, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'q', &o.quiet, 0, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'p', &o.noProgress, 0, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u's', &o.noSummary, 0, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'k', &o.noScan, 0, nullptr},
      {OPT_END, 0, 0, nullptr, 0, nullptr},
  }};
  FormatFixture() = default;
  FormatFixture(const FormatFixture&) = delete;
  FormatFixture& operator=(const FormatFixture&) = delete;
};

// The checker's settings, in the checker's field order.
struct CheckerOptionsFixture {
  char16_t device[42];
  uint32_t verbose;
  uint32_t yes;
  uint32_t quiet;
  uint32_t rSwitch;
  uint32_t indexReport;
  uint32_t noProgress;
};

struct CheckerFixture {
  CheckerOptionsFixture o{};
  std::array<OptionEntry, 8> table{{
      {OPT_STRING, OPT_REQUIRED, 0, o.device, 40, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'v', &o.verbose, 4, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'y', &o.yes, 4, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'q', &o.quiet, 4, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'r', &o.rSwitch, 4, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'p', &o.indexReport, 4, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL, u'i', &o.noProgress, 4, nullptr},
      {OPT_END, 0, 0, nullptr, 0, nullptr},
  }};
  CheckerFixture() = default;
  CheckerFixture(const CheckerFixture&) = delete;
  CheckerFixture& operator=(const CheckerFixture&) = delete;
};

// The sys tool's settings, in the sys tool's field order.
struct SysOptionsFixture {
  char16_t device[43];
  uint32_t bigEndian;
  uint32_t aOffset;
  uint32_t aValue;
  uint32_t bOffset;
  uint32_t bValue;
  uint32_t cOffset;
  uint32_t cValue;
  char16_t loaderPath[563];
  char16_t sectorPath[563];
  TripleValue patches[5];
};

struct SysFixture {
  static constexpr uint32_t kOnce = OPT_SINGLE_USE;
  SysOptionsFixture o{};
  std::array<OptionEntry, 13> table{{
      {OPT_STRING, OPT_REQUIRED | kOnce, 0, o.device, 42, nullptr},
      {OPT_STRING, OPT_REQUIRED | kOnce, u'i', o.loaderPath, 562, nullptr},
      {OPT_STRING, OPT_REQUIRED | kOnce, u's', o.sectorPath, 562, nullptr},
      {OPT_SWITCH, OPT_OPTIONAL | kOnce, u'e', &o.bigEndian, 0, nullptr},
      {OPT_NUMBER, OPT_OPTIONAL | kOnce, u'a', &o.aOffset, 0, nullptr},
      {OPT_NUMBER, OPT_OPTIONAL | kOnce, u'b', &o.bOffset, 0, nullptr},
      {OPT_NUMBER, OPT_OPTIONAL | kOnce, u'c', &o.cOffset, 0, nullptr},
      {OPT_TRIPLE, OPT_OPTIONAL | kOnce, u'd', &o.patches[0], 0, nullptr},
      {OPT_TRIPLE, OPT_OPTIONAL | kOnce, u'd', &o.patches[1], 0, nullptr},
      {OPT_TRIPLE, OPT_OPTIONAL | kOnce, u'd', &o.patches[2], 0, nullptr},
      {OPT_TRIPLE, OPT_OPTIONAL | kOnce, u'd', &o.patches[3], 0, nullptr},
      {OPT_TRIPLE, OPT_OPTIONAL | kOnce, u'd', &o.patches[4], 0, nullptr},
      {OPT_END, 0, 0, nullptr, 0, nullptr},
  }};
  SysFixture() = default;
  SysFixture(const SysFixture&) = delete;
  SysFixture& operator=(const SysFixture&) = delete;
};

// Arguments widened byte by byte with sign extension, as the programs widen
// theirs, with the pointer array ParseCommandLine takes.
struct WideArgs {
  std::vector<std::u16string> text;
  std::vector<const char16_t*> pointers;

  explicit WideArgs(const std::vector<std::string>& narrow) {
    for (const std::string& arg : narrow) {
      std::u16string wide;
      for (char c : arg) {
        wide.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(c))));
      }
      text.push_back(wide);
    }
    for (const std::u16string& wide : text) {
      pointers.push_back(wide.c_str());
    }
  }
  WideArgs(const WideArgs&) = delete;
  WideArgs& operator=(const WideArgs&) = delete;

  uint32_t count() const { return static_cast<uint32_t>(pointers.size()); }
  const char16_t* const* data() const { return pointers.data(); }
};

// The checker run in-process (see testcheck.h).
#include "tests/support/testcheck.h"

#include <cstdlib>
#include <sstream>

#include "core/qtcore.h"
#include "core/qtvolume.h"
#include "tests/support/testos.h"

namespace {

// Handed to the checker as its program name; TestSummaryLines stops at a closing line that spells
// the same name, so the two must change together.
constexpr char16_t kProgram[] = u"qntcheck.exe";
constexpr const char kLostLine[] = "\n* Stranded Block (allocated in Imap but not in-use) @ Address = ";
constexpr const char kMissingLine[] = "\n* Missing Allocation (block in use not allocated in Imap). Block @ Address = ";

// Every number printed ("0x..." hexadecimal) after each occurrence of line.
std::vector<uint32_t> TestCheckAddresses(const std::string& out, const char* line) {
  std::vector<uint32_t> blocks;
  const std::string key = line;
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    // strtoul in base 16 accepts the "0x" prefix and stops at the first character that is no hex
    // digit, so text after the address does no harm. With no digits after the key the entry
    // becomes 0 rather than being dropped.
    blocks.push_back(static_cast<uint32_t>(std::strtoul(out.c_str() + at + key.size(), nullptr, 16)));
  }
  return blocks;
}

// The grouped number at the start of a report line ("  1,048,576 bytes ..."),
// and the text after it.
bool TestCheckReportLine(const std::string& line, uint64_t* value, std::string* rest) {
  size_t i = line.find_first_not_of(' ');
  if (i == std::string::npos) {
    return false;
  }
  uint64_t v = 0;
  bool any = false;
  // Commas are skipped wherever they stand among the digits: "  1,048,576 bytes in volume" gives
  // 1048576 and leaves " bytes in volume", leading space included, which is the form
  // TestReportAddsUp compares with.
  for (; i < line.size() && (line[i] == ',' || (line[i] >= '0' && line[i] <= '9')); ++i) {
    if (line[i] != ',') {
      v = v * 10 + static_cast<uint64_t>(line[i] - '0');
      any = true;
    }
  }
  *value = v;
  *rest = line.substr(i);
  // False when no digit was seen, although value and rest have been written by then; callers use
  // them only on true.
  return any;
}

// Creates the file and writes its content in one call from offset 0. The write is skipped when the
// create fails, since inode then names no new file.
CoreStatus TestCheckWrite(VolumeObject* vol, const char16_t* path, uint32_t size, uint32_t seed) {
  uint32_t inode = 0;
  CoreStatus st = qtCreateFile(vol, path, 0, &inode);
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) {
    // The cast keeps the low 8 bits, so seed 1 gives 1, 8, 15 and so on, repeating every 256
    // bytes.
    bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  }
  uint32_t count = size;
  if (st == ERR_NONE) {
    st = qtWrite(vol, inode, 0, bytes.data(), &count);
  }
  return st;
}

}  // namespace

CoreStatus TestFillSample(VolumeObject* vol, TestSample sample) {
  CoreStatus st = ERR_NONE;
  if (sample == TestSample::kTree) {
    for (const char16_t* dir : {u"\\A", u"\\A\\B"}) {
      // The first failure sticks: later steps are skipped and st keeps that error. Parents come
      // first in the list, as \A must exist before \A\B.
      st = st == ERR_NONE ? qtMakeDir(vol, dir, 0) : st;
    }
    st = st == ERR_NONE ? TestCheckWrite(vol, u"\\A\\B\\s", 100, 1) : st;
    st = st == ERR_NONE ? TestCheckWrite(vol, u"\\f1", 1500, 2) : st;
    st = st == ERR_NONE ? TestCheckWrite(vol, u"\\f2", 57856, 3) : st;
    st = st == ERR_NONE ? qtSetLabel(vol, u"VOL") : st;
  } else {
    st = TestCheckWrite(vol, u"\\big", 12545 * 512, 4);
  }
  // The commit is reached only when every step succeeded; otherwise the first error is returned
  // and nothing is committed here.
  return st == ERR_NONE ? qtTransact(vol) : st;
}

TestCheckOutcome TestRunChecker(const DevImage& image, const TestCheckArgs& args) {
  TestCheckOutcome outcome;
  TestDevice dev(image, kTestSectorSize);
  if (args.beforeMount) {
    args.beforeMount(dev);
  }
  // Output and allocation balance are reset after the device is built and beforeMount has run, so
  // neither counts towards what the checker printed or left allocated.
  TestOsClearOutput();
  const int64_t balance = TestOsAllocBalance();
  CheckVolumeRun run{kProgram, dev.identity(), args.switches, nullptr, nullptr, ERR_NONE};
  CheckVolumeOpen(&run);
  if (run.status == ERR_NONE && args.afterMount) {
    args.afterMount(dev, run.volume);
  }
  // Finish runs even when the open failed, and its result, not run.status, is the outcome.
  outcome.status = CheckVolumeFinish(&run);
  // Turns off an allocation failure a hook may have armed, so that it does not carry over into the
  // code after this run.
  TestOsFailAllocAbove(false);
  outcome.out = TestOsOutput();
  outcome.allocationsLeft = TestOsAllocBalance() - balance;
  // The log belongs to this run's own device, so writes made by the hooks through it would count
  // too.
  for (const DevLogEntry& e : dev.log()) {
    outcome.deviceWrites += e.op == DevOp::Write ? 1u : 0u;
  }
  // Faults the hooks armed are cleared before the medium is read back for the comparison.
  dev.clearFaults();
  outcome.unchanged = dev.durableImage() == image;
  outcome.lost = TestCheckAddresses(outcome.out, kLostLine);
  outcome.missing = TestCheckAddresses(outcome.out, kMissingLine);
  return outcome;
}

std::vector<std::string> TestSummaryLines(const std::string& out) {
  std::vector<std::string> lines;
  // The leading newline ties the heading to the start of a line, and the trailing one puts at on
  // the first summary line.
  const std::string head = "\nErrors Detected:\n";
  size_t at = out.find(head);
  if (at == std::string::npos) {
    return lines;
  }
  at += head.size();
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    // A last line without a newline is still taken whole; the check on end below then ends the
    // loop.
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.empty() || line == "qntcheck.exe completed.") {
      break;
    }
    lines.push_back(line);
    if (end == std::string::npos) {
      break;
    }
    at = end + 1;
  }
  return lines;
}

::testing::AssertionResult TestReportAddsUp(const std::string& out) {
  const size_t at = out.find("\nVolume Information:\n");
  if (at == std::string::npos) {
    return ::testing::AssertionFailure() << "no report";
  }
  // 21 is the length of the heading searched for above, both newlines included; changing that text
  // means changing this number.
  std::istringstream in(out.substr(at + 21));
  uint64_t volume = 0, parts = 0, available = 0, perBlock = 0, blocksAvailable = 0;
  std::string line;
  while (std::getline(in, line)) {
    uint64_t v = 0;
    std::string rest;
    if (!TestCheckReportLine(line, &v, &rest)) {
      continue;
    }
    // Must be tested before the " bytes in " prefix below, which it also matches; otherwise the
    // volume's size would be added to its own parts.
    if (rest == " bytes in volume") {
      volume = v;
    } else if (rest.rfind(" bytes in ", 0) == 0 || rest == " bytes system overhead") {
      parts += v;
    } else if (rest == " bytes available for use") {
      available = v;
    } else if (rest == " bytes per block") {
      perBlock = v;
    } else if (rest == " blocks available") {
      blocksAvailable = v;
    }
  }
  // A zero volume also catches a report without that line, where all the sums would be 0 and
  // agree. For example, 1,024 in parts and 1,047,552 available make 1,048,576, and 2,046 blocks of
  // 512 bytes make the 1,047,552.
  if (volume == 0 || parts + available != volume || blocksAvailable * perBlock != available) {
    return ::testing::AssertionFailure() << "the report does not add up: " << parts << " + " << available
                                         << " of " << volume << "\n"
                                         << out.substr(at);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestCheckerFindsOnlyUnnamed(const DevImage& image, CoreStatus status,
                                                       const std::vector<uint32_t>& lost) {
  TestCheckArgs args;
  // The addresses in lost and missing are parsed from verbose lines, so a quiet run would leave
  // nothing to compare.
  args.switches.verbose = 1;
  const TestCheckOutcome o = TestRunChecker(image, args);
  if (o.status != status) {
    return ::testing::AssertionFailure() << "qntcheck says " << o.status << ", not " << status;
  }
  for (const std::string& line : TestSummaryLines(o.out)) {
    if (line != "Stranded Index blocks." && line != "Lost Block(s) found in allocation map." &&
        line != "Invalid Meta Root Encountered.") {
      return ::testing::AssertionFailure() << "qntcheck finds: " << line;
    }
  }
  // Vector equality compares order and duplicates too, so lost must list the blocks in the order
  // the checker prints them.
  if (o.lost != lost || !o.missing.empty()) {
    return ::testing::AssertionFailure() << o.lost.size() << " blocks lost (" << lost.size() << " expected), "
                                         << o.missing.size() << " missing";
  }
  if (o.deviceWrites != 0 || !o.unchanged) {
    return ::testing::AssertionFailure() << o.deviceWrites << " device writes, image "
                                         << (o.unchanged ? "unchanged" : "changed");
  }
  return ::testing::AssertionSuccess();
}

std::string TestDescribeCheck(const DevImage& image) {
  const TestCheckOutcome o = TestRunChecker(image);
  std::string text = "qntcheck " + std::to_string(o.status);
  for (const std::string& line : TestSummaryLines(o.out)) {
    text += ", " + line;
  }
  return text;
}

::testing::AssertionResult TestCheckerFindsNothing(const DevImage& image) {
  const TestCheckOutcome o = TestRunChecker(image);
  const std::vector<std::string> summary = TestSummaryLines(o.out);
  // At most one summary line is accepted, so both messages together, or one of them twice, fail.
  const bool slotOnly = summary.empty() || (summary.size() == 1 && (summary[0] == "Invalid Meta Root Encountered." ||
                                                                     summary[0] == "Unable to read Meta Root."));
  if (o.status != ERR_NONE || !slotOnly) {
    return ::testing::AssertionFailure() << "qntcheck says " << o.status << ":\n" << o.out;
  }
  if (o.deviceWrites != 0 || !o.unchanged || o.allocationsLeft != 0) {
    return ::testing::AssertionFailure() << o.deviceWrites << " device writes, image "
                                         << (o.unchanged ? "unchanged" : "changed") << ", "
                                         << o.allocationsLeft << " allocations left";
  }
  // Checked last, so a wrong status, a write or a leak is reported before any mismatch in the
  // sums.
  return TestReportAddsUp(o.out);
}

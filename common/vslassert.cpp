// The assertion path, the version text, the sign-on and thread attributes.
#include "common/vslassert.h"

#include "common/vslmem.h"
#include "common/vslos.h"
#include "common/vslprint.h"

// Builds the version text once per caller on the stack and prints it through VslPrintf, either in
// a fatal assertion report or in the sign-on. The text grows in one buffer: numbers first, then
// the build label, then the stage, and a piece that does not fit makes the whole result null.
// Thread attribute records are separate heap blocks that start with default values. The hook below
// is the only mutable state, and a null value skips it.
void (*VslAssertHook)(uint32_t arg) = nullptr;

namespace {

constexpr uint32_t kVersionTextSize = 32;
constexpr uint32_t kStageAlpha = 10;
constexpr uint32_t kStageBeta = 11;
constexpr uint32_t kNumberUnset = 255;  // printed as "x"
constexpr uint32_t kDefaultStackSize = 0;
constexpr uint32_t kDefaultPriority = 16;

#if defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER
constexpr const char kEditionLine[] = "WindowsNT Edition for 386";
#else
constexpr const char kEditionLine[] = "Win32 Edition for 386";
#endif
constexpr const char kRightsLine[] = "Copyright (C) the Quintara developers. All rights reserved.";
constexpr const char kPatentLine[] = "No patents are claimed for Quintara or any part of it.";

// "x" for 255, otherwise the decimal value, into a buffer of 4 bytes.
void VslVersionNumber(char* out, uint32_t value) {
  if (value == kNumberUnset) {
    VslSNPrintf(out, 4, "x");
  } else {
    VslSNPrintf(out, 4, "%u", value);
  }
}

// Appends to the text already in buffer; false when it does not fit.
bool VslVersionAppend(char* buffer, uint32_t size, const char* format, const char* text) {
  // The new text starts on the old terminator: with "1.2" in 32 bytes, 3 are used and 29 remain,
  // terminator included.
  uint32_t used = VslStrLen(buffer);
  return VslSNPrintf(buffer + used, size - used, format, text) >= 0;
}

}  // namespace

[[noreturn]] void VslAssertFail(const char* module, uint32_t line) {
  uint32_t threadId = OsGetThreadId();
  char version[kVersionTextSize];
  const char* versionText =
      VslVersionString(version, kVersionTextSize, PRODUCT_VERSION_WORD, BUILD_LABEL);
  // A null versionText is harmless here, because the formatter prints a null %s as "null".
  VslPrintf("Quintara v%s -- Thread ID %lX\n", versionText, threadId);
  VslPrintf("Assertion failure in module %s line %U\n", module, line);

  // A query result of 0 means the service is offered, so the timed prompt is preferred and an
  // immediate break is the fallback.
  if (OsDebugService(OS_DEBUG_QUERY | OS_DEBUG_PROMPT_TIMED) == 0) {
    OsDebugService(OS_DEBUG_PROMPT_TIMED);
  } else if (OsDebugService(OS_DEBUG_QUERY | OS_DEBUG_BREAK) == 0) {
    OsDebugService(OS_DEBUG_BREAK);
  }
  if (VslAssertHook != nullptr) {
    VslAssertHook(0);
  }
  OsSleep(1000);  // lets the lines reach their reader before the end
  OsTerminate(module, line);
  // If OsTerminate comes back, the loop holds the thread here, since returning from a noreturn
  // function is undefined.
  for (;;) {
    OsSleep(1);
  }
}

// One byte per field, highest first: 0x0102030A with label "7" gives "1.2.3 Build 7 (Alpha)".
// After a null result the buffer may lack a terminator and must not be read as text.
char* VslVersionString(char* buffer, uint32_t size, uint32_t versionWord, const char* label) {
  if (buffer == nullptr) {
    return nullptr;
  }
  uint32_t major = (versionWord >> 24) & 0xFF;
  uint32_t minor = (versionWord >> 16) & 0xFF;
  uint32_t sub = (versionWord >> 8) & 0xFF;
  uint32_t stage = versionWord & 0xFF;

  char majorText[4];
  char minorText[4];
  // Room for the dot, three digits and the terminator; it stays empty when sub is 0, so "1.2" gets
  // no trailing ".0".
  char subText[5] = "";
  VslVersionNumber(majorText, major);
  VslVersionNumber(minorText, minor);
  if (sub != 0) {
    subText[0] = '.';
    VslVersionNumber(subText + 1, sub);
  }
  if (VslSNPrintf(buffer, size, "%s.%s%s", majorText, minorText, subText) < 0) {
    return nullptr;
  }
  if (label != nullptr && !VslVersionAppend(buffer, size, " Build %s", label)) {
    return nullptr;
  }
  if (stage == kStageAlpha && !VslVersionAppend(buffer, size, "%s", " (Alpha)")) {
    return nullptr;
  }
  if (stage == kStageBeta && !VslVersionAppend(buffer, size, "%s", " (Beta)")) {
    return nullptr;
  }
  return buffer;
}

void VslSignOn() {
  char version[kVersionTextSize];
  const char* versionText =
      VslVersionString(version, kVersionTextSize, PRODUCT_VERSION_WORD, BUILD_LABEL);
  // The fixed words take 29 characters and the version at most 31, so 64 bytes hold both.
  char product[64];
  VslSNPrintf(product, sizeof product, "Quintara File System Version %s", versionText);
  VslPrintf("%s\n", product);
  VslPrintf("%s\n", kEditionLine);
  VslPrintf("%s\n", kRightsLine);
  VslPrintf("%s\n\n", kPatentLine);
}

VslThreadAttr* VslThreadAttrCreate() {
  VslThreadAttr* attr = static_cast<VslThreadAttr*>(VslMemAllocZero(sizeof(VslThreadAttr)));
  if (attr == nullptr) {
    return nullptr;
  }
  attr->stackSize = kDefaultStackSize;
  attr->priority = kDefaultPriority;
  return attr;
}

uint32_t VslThreadAttrSetPriority(VslThreadAttr* attr, uint16_t priorityClass) {
  if (priorityClass == 0) {
    attr->priority = 32;
  } else if (priorityClass == 1) {
    attr->priority = 31;
  } else if (priorityClass <= 7) {
    // Classes 2 to 7 get the same priority as a newly created record.
    attr->priority = 16;
  } else {
    return OS_ERR_THREAD_PRIORITY;
  }
  return 0;
}

void VslThreadAttrDestroy(VslThreadAttr* attr) { VslMemFree(attr); }

// The volume information report (see qtvolrpt.h).
#include "tools/common/qtvolrpt.h"

#include "common/vslprint.h"
#include "common/vslwide.h"
#include "tools/common/qtnumtxt.h"

namespace {

// Prints one "%*W ..." line whose number is first x second.
int32_t VolPrintProduct(const char* format, uint32_t width, uint32_t first, uint32_t second) {
  char16_t product[GROUPED_PRODUCT_SIZE];
  ProductToGroupedText(product, first, second);
  return VslPrintf(format, width, product);
}

// Prints one "%*W bytes in %W ..." line: blockSize x blocks, then the count.
int32_t VolPrintBytesIn(const char* format, uint32_t width, uint32_t blockSize, uint32_t blocks,
                        uint32_t count) {
  char16_t bytes[GROUPED_PRODUCT_SIZE];
  char16_t counted[GROUPED_PRODUCT_SIZE];
  ProductToGroupedText(bytes, blockSize, blocks);
  ProductToGroupedText(counted, 1, count);
  return VslPrintf(format, width, bytes, counted);
}

}  // namespace

int32_t PrintVolumeInformation(const VolumeReport* report) {
  const uint32_t b = report->blockSize;
  char16_t total[GROUPED_PRODUCT_SIZE];
  ProductToGroupedText(total, b, report->totalBlocks);
  uint32_t width = VslWideLen(total);
  if (width < kVolumeReportMinWidth) {
    width = kVolumeReportMinWidth;
  }
  VslPrintf("\nVolume Information:\n");
  VslPrintf("%*W bytes in volume\n", width, total);
  VolPrintBytesIn("%*W bytes in %W files\n", width, b, report->fileBlocks, report->fileCount);
  VolPrintBytesIn("%*W bytes in %W directories\n", width, b, report->directoryBlocks, report->directoryCount);
  VolPrintProduct("%*W bytes system overhead\n", width, b, report->overheadBlocks);
  if (report->badBlocks != 0) {
    VolPrintBytesIn("%*W bytes in %W bad blocks\n", width, b, report->badBlocks, report->badBlocks);
  }
  VolPrintProduct("%*W bytes available for use\n", width, b, report->freeBlocks);
  VslPrintf("\n");
  // A count is printed as the product of 1 and the count.
  VolPrintProduct("%*W bytes per block\n", width, 1, b);
  VolPrintProduct("%*W total blocks in volume\n", width, 1, report->totalBlocks);
  return VolPrintProduct("%*W blocks available\n", width, 1, report->freeBlocks);
}

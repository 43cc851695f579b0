// Volumes for the sys tool's in-process tests: an image file in a folder of
// the test's own, mapped as drive E: (and no other) through the Win32
// stand-in's drive table, formatted in process by the formatter over the
// block-device port; and a view of the volume through the core of this
// process for what a run left on it (see sysfile.h).
// The tool's own state (its mounted volume, the core calls and Win32 calls
// put in place by a test) is reset after each test. Include after defining
// _FILE_OFFSET_BITS 64. Output is captured by the test OS port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/qtstatus.h"
#include "tests/support/testos.h"
#include "tests/sys/hostfiles.h"
#include "tests/sys/sysfile.h"

struct VolumeObject;

class SysVolumeTest : public TestOsTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Maps E: to a sparse image of bytes with sectors of sector bytes.
  void MapImage(uint64_t bytes, uint32_t sector = 512);
  // A fresh volume of blockSize-byte blocks on E: (test assertions); the
  // output so far is cleared.
  void FormatImage(uint32_t blockSize = 512, uint64_t bytes = uint64_t{2} << 20, uint32_t sector = 512);
  std::string ImagePath() const { return folder_.Path("volume.img"); }
  // A host file of the folder, as the tool takes its path.
  std::u16string HostPath(const std::string& name) const { return WidenPath(folder_.Path(name)); }
  HostFolder folder_;
};

// The volume on E: mounted by the core of this process (test assertions);
// unmounted and closed again at the end of the view's scope, nothing
// committed. Its figures and files are those of the committed state the
// mount chose.
class SysVolumeView {
 public:
  SysVolumeView();
  ~SysVolumeView();
  SysVolumeView(const SysVolumeView&) = delete;
  SysVolumeView& operator=(const SysVolumeView&) = delete;

  bool ok() const { return vol_ != nullptr; }
  VolumeObject* vol() const { return vol_; }
  uint32_t freeBlocks() const;
  uint32_t sequence() const { return SysCommittedSequence(vol_); }
  SysVolumeFile File(const char16_t* name) const { return SysReadVolumeFile(vol_, name); }
  std::string Blocks(uint32_t first, uint32_t count) const { return SysReadBlocks(vol_, first, count); }

 private:
  VolumeObject* vol_ = nullptr;
};

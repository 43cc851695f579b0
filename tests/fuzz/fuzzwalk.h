// What the volume fuzz targets share: reading the input, building and
// patching an image, resealing what the patches broke, a bound on the work
// of each core call, and a walk of a mounted volume through the entry
// points.
//
// The step bound: while a FuzzSteps lives, the core's fail-point hook counts
// every primitive the core runs (buffer gets, allocations, frees, branches,
// inode-map operations) and aborts the program, naming the call, when one
// entry-point call runs more than the bound allows. A loop that never ends
// on a damaged image is caught that way even when every block it reads is
// cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/qtstatus.h"
#include "tests/support/testdev.h"

struct VolumeObject;

// The input, taken from the front.
struct FuzzInput {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool Take(size_t n) const { return at + n <= size; }
  uint8_t Byte() { return data[at++]; }
  uint16_t Word() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
};

// A fresh volume of blockCount blocks of blockSize bytes.
DevImage FuzzBuildImage(uint32_t blockSize, uint32_t blockCount);

// Picks the block a patch lands in from the patch's selector bytes.
using FuzzBlockPicker = std::function<uint32_t(FuzzInput& in)>;

// Applies the rest of the input as patches: each a block (from pick), a
// u16 offset (little-endian, taken modulo blockSize), a u8 length and that
// many bytes, cut where the image ends.
void FuzzPatch(DevImage& image, uint32_t blockSize, FuzzInput& in, const FuzzBlockPicker& pick);

// Reseals the master record (flags 0x1) and both metaroots it names (0x2)
// after the patches, so that they reach past the checksums.
void FuzzReseal(DevImage& image, uint32_t blockSize, uint32_t blockCount, uint8_t flags);

// Counts the core's steps (above) while it lives; one at a time.
class FuzzSteps {
 public:
  // bound: the most steps one call may take.
  explicit FuzzSteps(uint64_t bound);
  ~FuzzSteps();
  FuzzSteps(const FuzzSteps&) = delete;
  FuzzSteps& operator=(const FuzzSteps&) = delete;

  // Runs one core call named what under the bound; its status.
  CoreStatus Call(const char* what, const std::function<CoreStatus()>& call);
  // A bound that fits a medium of mediumBytes bytes, whatever its volume
  // claims: a scan of all of it, 16-byte slot by slot, several times over.
  static uint64_t BoundFor(uint64_t mediumBytes);
};

// Walks a mounted volume through the entry points under steps: statistics,
// requests and the label; every directory listed (each listing must end
// within the entries its size can hold, else the program aborts); every
// entry looked up by its path, by the path in upper case, by its alias and
// through it as if it were a directory, and asked every information code;
// bounded reads of every file at its start, middle and end; then one
// create, write past a gap, resize, rename into a listed directory and
// delete, the same on a file found by the walk, a directory made and
// removed, a label and an attribute set, and a commit. Every status is
// accepted; nothing else is checked.
void FuzzWalk(VolumeObject* vol, FuzzSteps& steps);

// Opens and mounts image on a test device, walks it (FuzzWalk), unmounts
// and closes; a core assertion aborts the program, as bad input must give
// a status instead.
void FuzzMountAndWalk(const DevImage& image);

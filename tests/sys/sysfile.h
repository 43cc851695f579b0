// What a sys tool run left on a mounted volume, read through the core's
// entry points alone (so that tests over any block-device port can use it):
// a file's inode, the block that holds it, its depth-1 data blocks and its
// bytes; raw blocks; the number of the committed state. No state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/qtstatus.h"

struct VolumeObject;

// A loader as a volume file holds it.
struct SysVolumeFile {
  CoreStatus status = ERR_NONE;  // of the lookup
  uint32_t inode = 0;
  uint32_t inodeBlock = 0;
  std::string bytes;                 // its content
  std::vector<uint32_t> dataBlocks;  // depth-1 entries in use, in order
};

// The file at name in the root of vol (test assertions); status 11 (and
// nothing else) when there is none.
SysVolumeFile SysReadVolumeFile(VolumeObject* vol, const char16_t* name);
// count raw blocks of vol from first.
std::string SysReadBlocks(VolumeObject* vol, uint32_t first, uint32_t count);
// The metaroot sequence number of the committed state.
uint32_t SysCommittedSequence(VolumeObject* vol);

// The bytes of a loader file as the tool installs it: the host bytes, then
// zeros up to max(host size, blockSize).
std::string SysInstalledBytes(const std::string& host, uint32_t blockSize);

// The block-device layer: the nine operations through which the core reaches
// its device. Each program links one port (the console programs' Win32 port,
// the driver's kernel port, the tests' RAM and fault-injecting devices). The
// core calls them only under the volume lock, so a port needs no lock for the
// calls of one volume.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

// The device identity handed to DevOpen: the drive name ("E:", a
// const char16_t*) in the console programs, the kit's media handle in the
// driver, a test device in the tests.
using DevIdentity = const void*;

// Opaque handle of an open device.
using DevHandle = void*;

struct DevGeometry {
  uint32_t unitSize;   // bytes per unit: the device's sector until the mount sets B
  uint32_t unitCount;  // units on the device
};

// Opens (or shares) the device; its geometry can be reported at once.
CoreStatus DevOpen(DevIdentity identity, DevHandle* out);
// Drops the handle after making everything written durable.
CoreStatus DevClose(DevHandle dev);
// First device call of every mount.
CoreStatus DevPrepareMount(DevHandle dev);
// The current unit size and count.
CoreStatus DevGetGeometry(DevHandle dev, DevGeometry* out);
// Makes later transfers use units of geometry.unitSize bytes; refuses (34) a
// geometry larger than the device.
CoreStatus DevSetGeometry(DevHandle dev, DevGeometry geometry);
// Transfer exactly count units, synchronously, at unit first. A range beyond
// the device fails (45 read, 44 write); a short transfer is a failure. The
// buffer may lie at any address.
CoreStatus DevRead(DevHandle dev, void* buffer, uint32_t first, uint32_t count);
CoreStatus DevWrite(DevHandle dev, const void* buffer, uint32_t first, uint32_t count);
// Sets *drop nonzero when dirty buffers are to be dropped instead of written.
CoreStatus DevQueryDiscard(DevHandle dev, uint32_t* drop);
// A barrier: returns 0 only when everything written before it is on the
// medium (or the device has no cache to flush). Any other failure is 44 (or
// 42 when the device asks for a verify) and fails the commit.
CoreStatus DevFlush(DevHandle dev);

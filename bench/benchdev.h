// The device the core's benchmarks run on. Each benchmark program links one
// port behind the core's Dev* layer: a RAM device (benchram.cpp) or the
// console programs' port over an image file (benchfile.cpp). Either makes a
// fresh device holding a newly formatted volume for each measurement and
// counts the bytes written to its medium, so that the benchmarks can report
// blocks written per operation and run the raw device through the same Dev*
// calls as the core.
// State: the one device of the program; single-threaded.
#pragma once

#include <cstdint>

#include "core/qtdev.h"

// What the program's device is ("RAM device", "image file").
const char* BenchDeviceName();

// Makes a fresh device of bytes bytes (its units 512 bytes) and formats a
// volume of blockSize-byte blocks on it with the formatter, without the
// bad-block scan. false when that fails.
bool BenchDeviceFormat(uint64_t bytes, uint32_t blockSize);

// What qtOpenVolume and DevOpen take for the device.
DevIdentity BenchDeviceIdentity();

// Bytes written to the medium since the device was made, and the write
// calls that carried them.
uint64_t BenchDeviceBytesWritten();
uint64_t BenchDeviceWriteCalls();

// Gives the device back (its memory, or the image file).
void BenchDeviceDrop();

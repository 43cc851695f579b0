// The product version word and build label, the same in every program.
#pragma once

#include <cstdint>

// Bits 31-24 major, 23-16 minor, 15-8 sub-number, 7-0 release stage
// (10 alpha, 11 beta, anything else a release): 1.0.0, release.
constexpr uint32_t PRODUCT_VERSION_WORD = 0x01000000;
// At most 15 characters; starts with the decimal build number.
constexpr const char BUILD_LABEL[] = "1";
// The decimal build number recorded in the master block by the formatter.
constexpr uint16_t BUILD_NUMBER = 1;

// Number and size text of the console programs: block and byte counts as
// wide decimal text with "," between groups of three digits, exact products
// of two 32-bit values (block size times block count passes 32 bits), and
// drive sizes in a short scaled form such as "488M". No state.
#pragma once

#include <cstdint>

// Digits a DecimalNumber keeps: enough for every byte count of a volume
// (65536-byte blocks times 2^32 blocks is 2^48, a 15-digit number).
constexpr uint32_t DECIMAL_DIGITS = 15;

// Wide characters each text needs, its terminator included.
constexpr uint32_t GROUPED_NUMBER_SIZE = 13 + 1;   // 10 digits, 3 separators
constexpr uint32_t GROUPED_PRODUCT_SIZE = 19 + 1;  // 15 digits, 4 separators
constexpr uint32_t SIZE_TEXT_SIZE = 6 + 1;         // "9,999" and a letter

// A non-negative decimal number, least significant digit first; 0 has count
// 0. A digit beyond DECIMAL_DIGITS is dropped.
struct DecimalNumber {
  uint32_t count;
  uint8_t digits[DECIMAL_DIGITS];
};

// Writes value as grouped decimal text ("4,294,967,295") into text, which
// holds GROUPED_NUMBER_SIZE characters.
void NumberToGroupedText(char16_t* text, uint32_t value);

// Writes count units of unitSize bytes (unitSize at most 65536; 0: count is
// already in bytes) as scaled text: at most 9,999 followed by K, M, G or T
// when scaled by 1024 one to four times ("488M"). text holds SIZE_TEXT_SIZE
// characters. Every step stays within 32 bits.
void SizeToText(char16_t* text, uint32_t unitSize, uint32_t count);

// Writes the exact product first x second as grouped decimal text (at most
// DECIMAL_DIGITS digits are kept) into text, which holds
// GROUPED_PRODUCT_SIZE characters.
void ProductToGroupedText(char16_t* text, uint32_t first, uint32_t second);

// The digit arithmetic behind ProductToGroupedText.
void DecimalFromU32(uint32_t value, DecimalNumber* number);
// number += addend.
void DecimalAdd(DecimalNumber* number, const DecimalNumber* addend);
// product = a x b; product may not be a or b.
void DecimalMultiply(const DecimalNumber* a, const DecimalNumber* b, DecimalNumber* product);

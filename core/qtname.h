// Names and alias names: the rules every lookup and every new directory entry
// obeys. Cuts one component out of a path and checks it, computes the 16-bit
// name hash kept in each directory entry, compares names without regard to
// case, and shows stored names in a form a caller can give back: the name
// itself when it would parse back unchanged, otherwise its alias ".tfs", the
// inode number in at least four decimal digits, and the name's extension when
// that may be shown.
//
// Names are 16-bit units (char16_t), NUL-terminated in memory; stored names
// come with their length. Case folding is VslWideToUpper's fixed table, the
// same in every build. Both core builds format and read alias numbers with
// the routines here (plain decimal digits, no blanks, no sign), so a name in
// the alias form names the same inode in both.
//
// State: none. Every function works only on the buffers it is given, so no
// lock is needed.
#pragma once

#include <cstdint>

#include "core/qtstatus.h"

struct VolumeObject;

constexpr char16_t kNameSeparator = u'\\';
// The largest maximum name length a volume takes, in units, and the size of
// a buffer that holds any component or shown name with its terminator.
constexpr uint32_t kNameMaxUnits = 260;
constexpr uint32_t kNameBufferUnits = kNameMaxUnits + 1;
// ".tfs" and the ten digits of the largest inode number, with a terminator:
// the least capacity a shown name or an alias is written into.
constexpr uint32_t kNameAliasMinCapacity = 15;

// The name hash of count units: for each unit c in order, h is rotated left
// by one bit, then h += upper(c) (mod 2^16) when upper(c) is "A".."Z" or c is
// "0".."9". Other units only rotate, so unlike names can share a hash; a hash
// of 0 makes a lookup compare names whatever the other hash is.
uint16_t qtNameHash(const char16_t* units, uint32_t count);

// Takes the next component of the path at *cursor: skips one separator and
// then blanks (space, tab), takes units up to the end or a separator, cuts a
// trailing run of dots and blanks, and steps over one separator after it.
// Writes the name, terminated, into name (capacity units, at least 1), its
// hash and its length in bytes. At the end of the path the component is
// empty: status 0, the cursor at the end. Returns 17 when the component has
// more than maxName units (counted before the trailing cut) or more than
// capacity - 1, holds a refused unit (refused: NUL-terminated, may be empty
// or null), or is empty after the cut ("." or ".."); 77 for capacity 0. On
// failure the cursor is unchanged, the name empty, hash and length 0.
CoreStatus qtNameParseComponent(const char16_t** cursor, char16_t* name, uint32_t capacity,
                                uint16_t* hash, uint32_t* lengthBytes, uint32_t maxName,
                                const char16_t* refused);

// True when the NUL-terminated names have the same length and the same
// upper-case form unit by unit; there is no other folding.
bool qtNameCompare(const char16_t* a, const char16_t* b);

// The longest name a path on vol can hold: its maximum name length, and at
// most its maximum path less one (a path counts each component's units plus
// one). The limit to give qtNameMakeAlias and qtNameBuildAlias.
uint32_t qtNameLongest(const VolumeObject* vol);

// Writes the form in which the stored name (lengthBytes bytes; an odd last
// byte is not part of it) of inode is shown and compared, terminated, into
// shown (capacity units). That is a copy of the name exactly when
// qtNameParseComponent would give it back unchanged within the limit
// min(maxName, capacity - 1) and it is no alias form: not empty, no NUL, no
// refused unit, no separator, no leading blank, no trailing dot or blank, not
// beginning with ".tfs". Otherwise it is the alias of qtNameBuildAlias.
// Returns 0, or 77 with an empty shown name when capacity is below
// kNameAliasMinCapacity.
CoreStatus qtNameMakeAlias(const char16_t* stored, uint32_t lengthBytes, uint32_t inode,
                           char16_t* shown, uint32_t capacity, uint32_t maxName,
                           const char16_t* refused);

// Writes the alias of the stored name (units long) of inode, terminated, into
// alias (capacity units): ".tfs", the number with at least four digits, then
// the extension (from the last dot to the end). The extension is left out
// whole when any of its units is above 0x7F, NUL, refused or a separator,
// when it ends in a dot or blank, or when it would make the alias longer
// than min(maxName, capacity - 1). Returns 0, or 77 with an empty alias when
// capacity is below kNameAliasMinCapacity.
CoreStatus qtNameBuildAlias(const char16_t* stored, uint32_t units, uint32_t inode,
                            char16_t* alias, uint32_t capacity, uint32_t maxName,
                            const char16_t* refused);

// Reads an alias: when the NUL-terminated name begins with ".tfs" (case
// matters), the decimal digits right after it, up to the first other unit,
// are the inode number: status 0 and *inode for 1..0xFFFFFFFF, 17 with *inode
// 0 when there is no digit, the value is 0 or it passes 0xFFFFFFFF. Any other
// name is no alias: status 0 and *inode 0.
CoreStatus qtNameParseAlias(const char16_t* name, uint32_t* inode);

// Directory entries: the format of a directory's data and every operation on
// one directory. A directory is an inode with the directory flag whose data
// is a sequence of 16-byte slots grouped into runs that tile [0, size). Each
// run starts with a header slot; a run in use holds one entry (its header and
// the name slots behind it), a free run is a hole left by removed entries.
// Operations: decode and encode a header, write and read name slots, insert
// an entry (into the smallest free run that fits, or at the end), remove one
// (merging free neighbours and cutting a free tail), the emptiness test, one
// enumeration step, and the lookup of a name in one directory.
//
// Header slot: +0 mark 0x80, +1 u16 name hash, +3 u32 run length (whole
// slots, the header included), +7 u16 name length in bytes, +9 flags (bit 0
// in use, bit 1 directory, bit 2 label), +10 spare (carried), +11 u32 inode
// number, +15 never written. Name slot: +0 countdown (n in the first of n
// slots down to 1 in the last), +1 never written, +2 up to 7 UTF-16 units
// (the tail of the last slot never written). A free run has only its mark,
// run length and flags written.
//
// Everything read from a directory is checked before it is used: a run is
// at least one slot, whole slots, inside the directory (compared, never
// added) and, in use, exactly as long as its name needs; a name is bounded
// and its countdowns checked before it is copied; an entry naming inode 0 or
// 0xFFFFFFFF is never handed back. A directory whose data breaks these gives
// 3 (10 with the error state during enumeration) and is never changed.
//
// State: none of its own. Every operation works on the caller's copy of the
// directory's InodeHandle (or gets and puts one itself), under the volume
// lock the calling entry point holds: shared for lookups and enumeration,
// exclusive for changes.
#pragma once

#include <cstdint>

#include "core/qtname.h"
#include "core/qtstatus.h"

struct InodeHandle;
struct VolumeObject;

constexpr uint32_t kDirRootInode = 2;
constexpr uint32_t kDirLabelInode = 4;

// Slot layout.
constexpr uint32_t kDirSlotBytes = 16;
constexpr uint32_t kDirMark = 0;          // u8, 0x80 in a header
constexpr uint32_t kDirHash = 1;          // u16
constexpr uint32_t kDirRunLength = 3;     // u32
constexpr uint32_t kDirNameLength = 7;    // u16, bytes
constexpr uint32_t kDirFlags = 9;         // u8
constexpr uint32_t kDirSpare = 10;        // u8
constexpr uint32_t kDirInode = 11;        // u32
constexpr uint32_t kDirCountdown = 0;     // u8, in a name slot
constexpr uint32_t kDirNameUnits = 2;     // the units of a name slot
constexpr uint32_t kDirUnitsPerSlot = 7;
constexpr uint32_t kDirNameSlotBytes = 2 * kDirUnitsPerSlot;
constexpr uint32_t kDirMaxNameSlots = 127;
constexpr uint8_t kDirHeaderMark = 0x80;

// Entry flags; the kind is the flags without the in-use bit.
constexpr uint8_t kDirInUse = 0x1;
constexpr uint8_t kDirKindFile = 0x0;
constexpr uint8_t kDirKindDirectory = 0x2;
constexpr uint8_t kDirKindLabel = 0x4;

// Lookup modes of qtDirLookup and qtFindPath.
enum DirLookupMode : uint32_t {
  kDirCreate = 1,            // a new entry; any entry of the name conflicts
  kDirCreateSameInode = 2,   // as 1, but an entry of the name for the same inode is passed over
  kDirFind = 4,              // look the name up
  kDirFindAny = 5,           // as 4 (differs only for the root itself in a path)
  kDirFindKind = 6,          // the first entry of the wanted kind
};

// Whether mode is one of the lookup modes above.
inline bool qtDirModeKnown(uint32_t mode) {
  return mode == kDirCreate || mode == kDirCreateSameInode || mode == kDirFind || mode == kDirFindAny ||
         mode == kDirFindKind;
}

constexpr uint32_t kSigOdir = 0x5249444F;  // "ODIR", in memory only

// A decoded header and where it was found.
struct DirEntryInfo {
  uint8_t mark;
  uint16_t hash;
  uint32_t runLength;
  uint16_t nameLength;  // bytes
  uint8_t flags;
  uint8_t spare;
  uint32_t inode;
  uint32_t directory;  // inode number of the directory holding the entry
  uint32_t position;   // byte offset of the header in the directory
  uint32_t previous;   // the run just before it (the entry's own position for the first)
};

// The caller's record of an enumeration: filled by qtDirEnumOpen, advanced
// by qtDirEnumNext (the work of qtReadDirEntry).
struct DirEnumHandle {
  uint32_t signature;  // "ODIR", checked on every use
  VolumeObject* volume;
  uint32_t directory;
  uint32_t position;  // the next run to read: 0 at the start, whole slots
  char16_t name[kNameBufferUnits];  // the current entry's shown name
  uint32_t isDirectory;
  uint32_t isLabel;
  uint32_t inode;
};

// The bytes an entry with a name of nameBytes bytes takes: its header and
// (nameBytes + 13) / 14 name slots.
uint32_t qtDirEntrySize(uint32_t nameBytes);

// Copies the seven header fields of the slot at offset of block into info;
// the other fields of info are left as they are.
void qtDirEntryDecode(const uint8_t* block, uint32_t offset, DirEntryInfo* info);

// Writes the seven header fields of info into the slot at offset of block
// with the mark 0x80 (info's mark becomes 0x80); byte 15 is not written.
void qtDirEntryEncode(DirEntryInfo* info, uint8_t* block, uint32_t offset);

// Writes the name slots of an entry whose header is at the handle's position
// (the entry's run must already lie inside the directory). Returns 0; 3 for
// more than 127 slots or an odd length (nothing written); a tree or cache
// failure (slots written so far stay). The position is put back.
CoreStatus qtDirWriteNameSlots(InodeHandle* dir, const char16_t* name, uint32_t nameBytes);

// Reads the name of the entry whose header is at the handle's position and
// writes its shown form (qtNameMakeAlias with qtNameLongest(vol)) into shown
// (capacity units, at least kNameAliasMinCapacity). Returns 0; 3 when the
// length is odd, above twice the longest name, or the slots pass the end of
// the directory or a countdown is not the expected one (nothing copied to
// shown); 77 for a small capacity; a tree or cache failure. The position is
// put back.
CoreStatus qtDirReadEntryName(VolumeObject* vol, InodeHandle* dir, uint32_t nameBytes, uint32_t inode,
                              char16_t* shown, uint32_t capacity);

// Enters an entry at the handle's position: into the free run there of
// freeLength bytes (at least the entry's size; a remainder stays behind as
// a free run), or with freeLength 0 at the end, the position being the size:
// the directory then grows by the entry's size first. entry gives hash, name
// length, inode and kind; its run length, flags (in use added), directory,
// position and previous are filled. Returns 0; 3 for a run that does not fit;
// the first failure, with the directory as before: an entry inside is turned
// back into the free run, an appended one cut off again (when that undo
// fails the volume is in its error state: 3, or the truncation's status).
CoreStatus qtDirInsertEntry(InodeHandle* dir, uint32_t freeLength, DirEntryInfo* entry, const char16_t* name,
                            uint32_t previous);

// Removes the entry in use at the handle's position; previous is the run
// before it as a lookup gave it (a run an insert split since is fine). The
// entry's run merges with free neighbours; a free run reaching the end is
// cut off. Returns 0 once the entry is marked free, also when a later merge
// write fails (the free run stays unmerged) or the cut fails part-way (the
// free run then ends at the size reached); 3 for a damaged neighbourhood and
// a failure of the first write, nothing changed; a failed cut whose repair
// fails too: its status, with the volume in its error state.
CoreStatus qtDirRemoveEntry(InodeHandle* dir, uint32_t previous);

// 0 when no run is in use (a directory of free runs is cut to size 0; that
// cut's failure is returned, the free runs then ending at the size reached),
// 56 when one is, 3 for damaged runs.
CoreStatus qtDirIsEmpty(InodeHandle* dir);

// One enumeration step from the cursor at the handle's position: the next
// entry in use at or after it, its header into *header and its shown name
// into name (capacity units); *cursor becomes the position after its run.
// A cursor inside an entry steps over its name slots. Returns 0; 16 for a
// cursor that is not whole slots or an entry naming inode 0 or 0xFFFFFFFF;
// 18 at the end; 10 with the volume's error state set for a damaged run; 3
// for a damaged name; a tree or cache failure. *cursor changes only on
// success.
CoreStatus qtDirNextEntry(VolumeObject* vol, InodeHandle* dir, uint32_t* cursor, DirEntryInfo* header,
                          char16_t* name, uint32_t capacity);

// Looks up name (NUL-terminated, a checked component; nameBytes and hash as
// qtNameParseComponent gave them) in directory dirInode, in one of the modes
// of DirLookupMode. By name or alias (modes 4 and 5), a label entry is passed
// over unless kind is the label's; a create conflicts with any entry of the
// name. With kindCheck an entry found must be of kind (else 71 for a
// directory, 70 otherwise). A create enters the name for inode with kind in
// the best-fitting free run, else at the end. Returns 0 with *out the entry
// found or made; 11 not found; 15 (mode 2: the name is another inode's);
// 70/71 (mode 1: the name exists); 17 for an alias in a create mode or a
// malformed alias; 16 for an entry naming inode 0 or 0xFFFFFFFF; 3 for a
// damaged directory or an inode that is no directory; 77 for a bad mode; the
// handle get's, the insert's or the lower layers' failures.
CoreStatus qtDirLookup(uint32_t dirInode, const char16_t* name, VolumeObject* vol, uint32_t nameBytes,
                       uint16_t hash, uint32_t inode, uint32_t kind, uint32_t kindCheck, uint32_t mode,
                       DirEntryInfo* out);

// Fills an enumeration record for directory dirInode of vol: every byte
// zero, then the tag, the volume, the directory and position 0.
void qtDirEnumOpen(DirEnumHandle* e, VolumeObject* vol, uint32_t dirInode);

// The work of qtReadDirEntry (the caller checks the record's pointer and
// holds the lock of its volume, shared): reads the entry at the record's
// position into its name, is-directory, is-label and inode fields and
// advances the position. Returns 0; 16 when the tag is not "ODIR"; the
// statuses of qtDirNextEntry (18 at the end) and of the handle get. On
// failure the record is unchanged.
CoreStatus qtDirEnumNext(DirEnumHandle* e);

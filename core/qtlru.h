// The bookkeeping both inode caches share: a fixed set of entries linked
// into one ring of least-recent use, and an index of pointers to the entries
// that hold a number, sorted by that number for binary search. An entry
// embeds an LruLink as its first member. The ring head is the most recently
// used entry; the entry before it is the least recently used, the next to be
// given a new number. Nothing here allocates.
//
// State: the ring and index of one cache, guarded by whatever guards that
// cache (the volume lock, and in the console build the cache's mutex).
#pragma once

#include <cstdint>

struct LruLink {
  LruLink* next;
  LruLink* prev;
  uint32_t number;
  uint32_t indexed;  // 1 while the entry is in the index
};

struct LruRing {
  LruLink** index;  // capacity pointers; the first count are valid, sorted by number
  LruLink* head;    // most recently used; null while the ring is empty
  uint32_t count;
  uint32_t capacity;
};

// Starts an empty ring over an index array of capacity pointers. The entries
// join it with qtLruMakeHead.
void qtLruInit(LruRing* ring, LruLink** index, uint32_t capacity);

// Binary search by number: 1 with *position of the entry, or 0 with the
// position at which number would be inserted (the first larger number).
uint32_t qtLruSearch(const LruRing* ring, uint32_t number, uint32_t* position);

// The indexed entry of number, or null.
LruLink* qtLruFind(const LruRing* ring, uint32_t number);

// Inserts link (not indexed, count below capacity) at position; indexed := 1.
void qtLruIndexInsert(LruRing* ring, uint32_t position, LruLink* link);

// Takes link out of the index when it is there; indexed := 0.
void qtLruIndexRemove(LruRing* ring, LruLink* link);

// Takes link out of the ring; a head moves on to the next entry, or to none
// when it was the only one.
void qtLruUnlink(LruRing* ring, LruLink* link);

// Links link (not in the ring) just before the head and makes it the head;
// into an empty ring it links to itself.
void qtLruMakeHead(LruRing* ring, LruLink* link);

// A use of link: it becomes the most recently used entry.
void qtLruUse(LruRing* ring, LruLink* link);

// The least recently used entry becomes the head (the head moves back one
// place), leaves the index if it was there, takes number and is indexed at
// its sorted place. Returns it. The ring is not empty and number is not
// indexed.
LruLink* qtLruRecycle(LruRing* ring, uint32_t number);

// Forgets link: out of the index and to the least-recently-used end, so it
// is the next to be recycled.
void qtLruDrop(LruRing* ring, LruLink* link);

// Takes every entry out of the index (count 0); the ring order stays.
void qtLruReset(LruRing* ring);

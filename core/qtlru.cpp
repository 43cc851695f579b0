// The ring of least-recent use and the sorted index of the inode caches
// (see qtlru.h).
#include "core/qtlru.h"

#include <cstring>

// Keeps cache entries in two structures at once: a circular doubly linked ring ordered by use, and
// an array of pointers sorted by number. Lookups search only the array and leave the ring order
// alone, so a hit counts as a use only through qtLruUse. Recycling and dropping change both
// structures, and an entry's indexed flag tells whether the array still points to it.
void qtLruInit(LruRing* ring, LruLink** index, uint32_t capacity) {
  ring->index = index;
  ring->head = nullptr;
  ring->count = 0;
  ring->capacity = capacity;
}

uint32_t qtLruSearch(const LruRing* ring, uint32_t number, uint32_t* position) {
  uint32_t low = 0;
  uint32_t high = ring->count;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    // Finds the first number not below the wanted one: among 3, 7, 9 a search for 8 narrows to
    // position 2, the place to insert it.
    if (ring->index[mid]->number < number) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  *position = low;
  return low < ring->count && ring->index[low]->number == number ? 1u : 0u;
}

LruLink* qtLruFind(const LruRing* ring, uint32_t number) {
  uint32_t position = 0;
  return qtLruSearch(ring, number, &position) != 0 ? ring->index[position] : nullptr;
}

void qtLruIndexInsert(LruRing* ring, uint32_t position, LruLink* link) {
  std::memmove(&ring->index[position + 1], &ring->index[position],
               (ring->count - position) * sizeof(LruLink*));
  ring->index[position] = link;
  ring->count++;
  link->indexed = 1;
}

void qtLruIndexRemove(LruRing* ring, LruLink* link) {
  if (link->indexed == 0) {
    return;
  }
  uint32_t position = 0;
  // An indexed entry is always found: the index holds each number once.
  qtLruSearch(ring, link->number, &position);
  std::memmove(&ring->index[position], &ring->index[position + 1],
               (ring->count - position - 1) * sizeof(LruLink*));
  ring->count--;
  link->indexed = 0;
}

void qtLruUnlink(LruRing* ring, LruLink* link) {
  if (ring->head == link) {
    ring->head = link->next != link ? link->next : nullptr;
  }
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->next = link;
  link->prev = link;
}

void qtLruMakeHead(LruRing* ring, LruLink* link) {
  LruLink* head = ring->head;
  if (head == nullptr) {
    link->next = link;
    link->prev = link;
  } else {
    link->next = head;
    link->prev = head->prev;
    head->prev->next = link;
    head->prev = link;
  }
  ring->head = link;
}

void qtLruUse(LruRing* ring, LruLink* link) {
  qtLruUnlink(ring, link);
  qtLruMakeHead(ring, link);
}

LruLink* qtLruRecycle(LruRing* ring, uint32_t number) {
  ring->head = ring->head->prev;
  LruLink* link = ring->head;
  // Must come before the number changes, because the removal searches the index by the old number.
  qtLruIndexRemove(ring, link);
  link->number = number;
  uint32_t position = 0;
  qtLruSearch(ring, number, &position);
  qtLruIndexInsert(ring, position, link);
  return link;
}

void qtLruDrop(LruRing* ring, LruLink* link) {
  qtLruIndexRemove(ring, link);
  qtLruUnlink(ring, link);
  // Linking at the head and then moving the head on one place leaves the link just before the
  // head, the least recently used place.
  qtLruMakeHead(ring, link);
  ring->head = ring->head->next;
}

void qtLruReset(LruRing* ring) {
  for (uint32_t i = 0; i < ring->count; ++i) {
    ring->index[i]->indexed = 0;
  }
  ring->count = 0;
}

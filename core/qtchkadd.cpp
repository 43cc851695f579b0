// The core's additions for the integrity checker (see qtchkadd.h).
#include "core/qtchkadd.h"

#include "core/qtdisk.h"
#include "core/qtinodcm.h"

uint32_t qtIsAllocMapBlock(const uint8_t* block) {
  return block != nullptr && qtLoad32(block, kMapSignature) == kSigImap ? 1u : 0u;
}

uint8_t* qtIndirectLoad(IndirectRecord* rec) {
  const uint8_t* b = rec->buffer;
  rec->signature = qtLoad32(b, kIndirectSignature);
  rec->number = qtLoad32(b, kIndirectNumber);
  for (uint32_t i = 0; i < 14; ++i) {
    rec->reserved[i] = qtLoad32(b, kIndirectReserved + 4 * i);
  }
  rec->entries = rec->buffer + kInodeHeaderBytes;
  return rec->entries;
}

/*
 * 4096-byte aligned blocks for sector-sized I/O buffers. Released only with Aligned_Free.
 * A failed allocation stops with "VERIFY lib/public/memaligned:245\n".
 */
#pragma once

#include <cstddef>

extern "C" {
void *Mem_AlignedMallocOrPanic(size_t size);
void *Mem_AlignedCallocOrPanic(size_t count, size_t size);
void Aligned_Free(void *block);
}

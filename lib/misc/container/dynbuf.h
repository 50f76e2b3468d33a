/*
 * ByteBuffer: a growable byte buffer with a fixed growth rule.
 *
 * Growth reports failure instead of stopping the process: a buffer whose growth fails keeps
 * everything it held. An empty buffer has all three fields zero.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteBuffer {
   char *data;         /* heap block (owned), or NULL */
   uint64_t size;      /* bytes in use */
   uint64_t allocated; /* bytes allocated */
};

/* First allocation, and where doubling gives way to fixed steps. */
#define BYTEBUFFER_FIRST_STEP 128u
#define BYTEBUFFER_LINEAR_STEP 0x40000u

extern "C" {
void ByteBuffer_Init(ByteBuffer *b);
/* Takes over a heap block of capacity bytes with nothing in use; growth reallocates it. */
void ByteBuffer_InitOver(ByteBuffer *b, uint64_t capacity, void *storage);
/* True when appended (count 0 succeeds at once); false on overflow or failed growth. */
bool ByteBuffer_Append(ByteBuffer *b, const void *bytes, uint64_t count);
/*
 * Grows the allocation to the larger of minimum and one growth step: 128 bytes for a buffer
 * without allocation, double below 256 KiB, else 256 KiB more. False on overflow or failure.
 */
bool ByteBuffer_Enlarge(ByteBuffer *b, uint64_t minimum);
/* Shrinks the allocation to the size in use; false when that fails for a non-zero size. */
bool ByteBuffer_Trim(ByteBuffer *b);
/* Releases the old data and adopts data, with size and allocation both length. */
void ByteBuffer_Attach(ByteBuffer *b, uint64_t length, void *data);
/* Hands out the data; the buffer keeps its size in use but no data and no allocation. */
void *ByteBuffer_Detach(ByteBuffer *b);
/* Releases the data and zeroes the buffer. */
void ByteBuffer_Destroy(ByteBuffer *b);
}

/*
 * BufferPool: released fixed-size buffers kept on a lock-free list for reuse by the I/O paths.
 *
 * Each buffer is preceded by an 8-byte header. While the buffer is out it names its pool (or
 * nothing: a buffer made while another thread held the whole list is released on return, not
 * pooled); while it is on the free list it links to the next free buffer.
 *
 * Any number of threads may get and put without a lock. Taking buffers always takes the whole
 * list at once (an exchange with NULL), so no thread ever follows a link that another thread
 * may be changing and the list cannot suffer the ABA problem of a popping compare-and-swap.
 * The free count is a guide only: it may briefly disagree with the list.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct BufferPool {
   uint64_t bufSize;
   std::atomic<uint32_t> numFree;
   std::atomic<void *> freeList; /* header of the first free buffer */
};

/*
 * An empty pool of buffers of bufSize bytes, usable as a constant initialiser, so that a pool
 * at namespace scope is ready before any constructor runs:
 *    constinit BufferPool pool = BufferPool_Empty(sizeof(Record));
 */
constexpr BufferPool BufferPool_Empty(uint64_t bufSize)
{
   return {bufSize, {0}, {nullptr}};
}

extern "C" {
/* An empty pool of buffers of bufSize bytes. */
void BufferPool_Init(BufferPool *pool, uint64_t bufSize);
/* A buffer of the pool's size: from the free list, else new. */
void *BufferPool_Get(BufferPool *pool);
/*
 * A buffer of `size` bytes that belongs to no pool, for a caller whose buffers are pooled only
 * up to some size: BufferPool_Put releases it like any buffer without a pool.
 */
void *BufferPool_GetUnpooled(uint64_t size);
/* Returns a buffer to its pool, or releases it when it has none; NULL does nothing. */
void BufferPool_Put(void *buffer);
/* Releases every buffer on the free list (buffers still out are unaffected). */
void BufferPool_Drain(BufferPool *pool);
}

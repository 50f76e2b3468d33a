/*
 * Lock-free buffer pool.
 *
 * The free list is a stack of buffer headers. Pushing is the usual compare-and-swap loop.
 * Popping never unlinks one node under the eyes of other threads: it exchanges the whole list
 * for NULL, keeps the first buffer and installs the rest again. If others pushed in between,
 * their (short) list is taken as well and linked in front of the rest before the next try.
 * Whoever holds a list owns every header on it, so the links are plain memory; the acquire and
 * release orders on the head publish them between threads.
 */
#include "misc/container/bufferPool.h"

#include "base/utilMem.h"

namespace {

/*
 * The 8 bytes before a buffer: its pool while the buffer is out, the next free buffer while it
 * is on the list.
 */
union BufferHeader {
   BufferPool *pool;
   BufferHeader *next;
};
static_assert(sizeof(BufferHeader) == 8, "buffers carry an 8-byte header");

BufferHeader *
HeaderOf(void *buffer)
{
   return static_cast<BufferHeader *>(buffer) - 1;
}

void *
BufferOf(BufferHeader *header)
{
   return header + 1;
}

BufferHeader *
TakeAll(BufferPool *pool)
{
   return static_cast<BufferHeader *>(pool->freeList.exchange(nullptr, std::memory_order_acquire));
}

/* Puts a private list back, merging whatever other threads pushed meanwhile. */
void
InstallRest(BufferPool *pool, BufferHeader *rest)
{
   void *expected = nullptr;
   while (!pool->freeList.compare_exchange_weak(expected, rest, std::memory_order_release,
                                                std::memory_order_relaxed)) {
      BufferHeader *pushed = TakeAll(pool);
      if (pushed != nullptr) {
         BufferHeader *tail = pushed;
         while (tail->next != nullptr) {
            tail = tail->next;
         }
         tail->next = rest;
         rest = pushed;
      }
      expected = nullptr;
   }
}

} // namespace

extern "C" {

void
BufferPool_Init(BufferPool *pool, uint64_t bufSize)
{
   pool->bufSize = bufSize;
   pool->numFree.store(0, std::memory_order_relaxed);
   pool->freeList.store(nullptr, std::memory_order_relaxed);
}

void *
BufferPool_Get(BufferPool *pool)
{
   BufferHeader *first = TakeAll(pool);
   if (first == nullptr) {
      BufferHeader *header =
         static_cast<BufferHeader *>(Mem_MallocOrPanic(sizeof(BufferHeader) + pool->bufSize));
      /*
       * With free buffers counted but none on the list, another thread holds the list for a
       * moment; pooling this extra buffer as well would let the pool grow with every race.
       */
      header->pool = pool->numFree.load(std::memory_order_relaxed) == 0 ? pool : nullptr;
      return BufferOf(header);
   }

   pool->numFree.fetch_sub(1, std::memory_order_relaxed);
   BufferHeader *rest = first->next;
   first->pool = pool;
   if (rest != nullptr) {
      InstallRest(pool, rest);
   }
   return BufferOf(first);
}

void *
BufferPool_GetUnpooled(uint64_t size)
{
   BufferHeader *header =
      static_cast<BufferHeader *>(Mem_MallocOrPanic(sizeof(BufferHeader) + size));
   header->pool = nullptr;
   return BufferOf(header);
}

void
BufferPool_Put(void *buffer)
{
   if (buffer == nullptr) {
      return;
   }
   BufferHeader *header = HeaderOf(buffer);
   BufferPool *pool = header->pool;
   if (pool == nullptr) {
      Mem_Free(header);
      return;
   }
   pool->numFree.fetch_add(1, std::memory_order_relaxed);
   void *head = pool->freeList.load(std::memory_order_relaxed);
   do {
      header->next = static_cast<BufferHeader *>(head);
   } while (!pool->freeList.compare_exchange_weak(head, header, std::memory_order_release,
                                                  std::memory_order_relaxed));
}

void
BufferPool_Drain(BufferPool *pool)
{
   BufferHeader *header = TakeAll(pool);
   while (header != nullptr) {
      BufferHeader *next = header->next;
      Mem_Free(header);
      pool->numFree.fetch_sub(1, std::memory_order_relaxed);
      header = next;
   }
}

} // extern "C"

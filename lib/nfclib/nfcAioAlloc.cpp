/*
 * Counted allocation of the AIO client and its lists.
 *
 * Every counted allocation raises the context's allocCount and every counted release lowers
 * it, so that the clean-up can report what was never released. Quota memory (the thread
 * context and the reusable buffers) is reserved against the NFC memory quota as well; operation
 * records, file records, list nodes and strings are plain allocations.
 */
#include <cstdlib>
#include <cstring>

#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcSession.h"

namespace {

// Hands out and takes back the AIO client's memory while keeping the context's allocation count,
// and builds the reusable buffers and the singly linked lists on top of that. The size given at
// release picks the path: above 0 returns quota memory, 0 uses plain free, so it must match how
// the block was obtained. The count is atomic, but the lists and buffers take no lock, so callers
// must serialise access to them. Counting is skipped when there is no session or context.
void
Count(NfcSession *session)
{
   if (session != nullptr && session->aioContext != nullptr) {
      session->aioContext->allocCount.fetch_add(1);
   }
}

/* False (and one line per session) when the count is already 0. */
bool
Uncount(NfcSession *session, const char *tag)
{
   if (session == nullptr || session->aioContext == nullptr) {
      return true;
   }
   NfcAioContext *ctx = session->aioContext;
   uint32_t seen = ctx->allocCount.load();
   // A failed exchange reloads seen, so the loop retries with the current count and stops at 0
   // instead of wrapping round.
   while (seen != 0 && !ctx->allocCount.compare_exchange_weak(seen, seen - 1)) {
   }
   if (seen == 0) {
      if (ctx->imbalanceReported.exchange(1) == 0) {
         NfcLogError("%s: Too many deallocations!\n", tag);
      }
      return false;
   }
   return true;
}

} // namespace

extern "C" void *
NfcAioCalloc(NfcSession *session, size_t count, size_t size, bool useQuota)
{
   void *p;
   if (useQuota) {
      // The quota allocator takes 32-bit values; the casts below would cut larger ones short.
      if (count > UINT32_MAX || size > UINT32_MAX) {
         return nullptr;
      }
      p = NfcCallocMsgBuf(session, static_cast<uint32_t>(count), static_cast<uint32_t>(size),
                          nullptr);
   } else {
      // calloc may return null for a zero size; asking for at least one byte makes null mean only
      // a lack of memory.
      p = calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
      if (p == nullptr) {
         NfcLogVerbose("%s:%d: Unchecked calloc\n", __FILE__, __LINE__);
      }
   }
   if (p != nullptr) {
      Count(session);
   }
   return p;
}

extern "C" char *
NfcAioStrdup(NfcSession *session, const char *text)
{
   if (text == nullptr) {
      return nullptr;
   }
   size_t length = strlen(text);
   // The zeroed extra byte is the terminator, as the memcpy copies the characters alone.
   char *copy = static_cast<char *>(NfcAioCalloc(session, length + 1, 1, false));
   if (copy != nullptr) {
      memcpy(copy, text, length);
   }
   return copy;
}

extern "C" void
NfcAioFree(NfcSession *session, void **slot, uint32_t size)
{
   if (*slot == nullptr) {
      return;
   }
   (void)Uncount(session, "NfcAioFree");
   if (size > 0) {
      NfcFreeMem(session, *slot, size);
   } else {
      free(*slot);
   }
   *slot = nullptr;
}

// Gives up the count and the quota but neither frees the block nor clears *slot: the memory stays
// with the caller.
extern "C" void
NfcAioRelease(NfcSession *session, void **slot, uint32_t size)
{
   if (*slot == nullptr) {
      return;
   }
   NfcLogVerbose("%s:%d: Unchecked release\n", __FILE__, __LINE__);
   (void)Uncount(session, "NfcAioRelease");
   if (size > 0) {
      NfcUnreserveMem(session, size);
   }
}

// A 4096-byte buffer asked for 1000 bytes is returned as it is; asked for 8192 it is replaced, its
// contents are not carried over, and pointers from earlier calls become invalid.
extern "C" uint8_t *
NfcAioGetBuffer(NfcSession *session, NfcAioBuffer *buffer, uint32_t size)
{
   if (buffer->data != nullptr && buffer->size >= size) {
      return buffer->data;
   }
   uint8_t *grown = static_cast<uint8_t *>(NfcAioCalloc(session, 1, size, true));
   if (grown == nullptr) {
      return nullptr;
   }
   // The old buffer goes only once the new one exists, so a failed growth leaves it usable.
   NfcAioFreeBuffer(session, buffer);
   buffer->data = grown;
   buffer->size = size;
   return grown;
}

extern "C" void
NfcAioFreeBuffer(NfcSession *session, NfcAioBuffer *buffer)
{
   void *data = buffer->data;
   NfcAioFree(session, &data, buffer->size);
   buffer->data = nullptr;
   buffer->size = 0;
}

extern "C" bool
NfcAioListAppend(NfcSession *session, NfcAioList *list, void *data)
{
   NfcAioListNode *node =
      static_cast<NfcAioListNode *>(NfcAioCalloc(session, 1, sizeof(NfcAioListNode), false));
   if (node == nullptr) {
      return false;
   }
   node->data = data;
   if (list->tail != nullptr) {
      list->tail->next = node;
   } else {
      list->head = node;
   }
   list->tail = node;
   list->count++;
   return true;
}

// Unlinks the first node holding data and frees the node, not the data; a second entry with the
// same pointer stays.
extern "C" bool
NfcAioListRemove(NfcSession *session, NfcAioList *list, void *data)
{
   NfcAioListNode *previous = nullptr;
   for (NfcAioListNode *node = list->head; node != nullptr; node = node->next) {
      if (node->data != data) {
         previous = node;
         continue;
      }
      if (previous != nullptr) {
         previous->next = node->next;
      } else {
         list->head = node->next;
      }
      if (list->tail == node) {
         list->tail = previous;
      }
      list->count--;
      void *p = node;
      NfcAioFree(session, &p, 0);
      return true;
   }
   return false;
}

extern "C" void *
NfcAioListPop(NfcSession *session, NfcAioList *list)
{
   if (list->head == nullptr) {
      return nullptr;
   }
   // The search starts at the head, so the node removed is the head even if the same pointer is
   // queued twice.
   void *data = list->head->data;
   (void)NfcAioListRemove(session, list, data);
   return data;
}

// Counts from 0; past the end gives null, and a negative n gives the head.
extern "C" void *
NfcAioListGetNth(NfcAioList *list, int32_t n)
{
   NfcAioListNode *node = list->head;
   for (int32_t i = 0; node != nullptr && i < n; i++) {
      node = node->next;
   }
   return node != nullptr ? node->data : nullptr;
}

/*
 * Completion counting. The subtraction is acquire-release, so the thread that reaches zero
 * sees every error stored by the reports before it; the error word itself is relaxed, since
 * its ordering rides on the count.
 */
#include <atomic>
#include <cassert>

#include "base/utilMem.h"
#include "misc/container/bufferPool.h"
#include "ruvedod/base/ioCompletion.h"

namespace {

/* Every object-library request of an extent takes a child: they are kept for reuse, as many as
 * were ever in flight at once. */
constinit BufferPool children = BufferPool_Empty(sizeof(DiskLinkIOChild));

/* The object library's result as the disk library's; a success without a call. */
RuveDodError FromObjLib(ObjLibError result)
{
   return result == OBJLIB_SUCCESS ? RUVEDOD_SUCCESS : RuveDod_MakeErrorFromObjLib(result);
}

} // namespace

extern "C" void DiskLinkIOCompletionDone(RuveDodIOCompletion *completion, uint64_t bytes,
                                         RuveDodError error)
{
   if (RuveDod_ErrorCode(error) != RUVEDOD_SUCCESS) {
      std::atomic_ref<uint32_t>(completion->error).store(error, std::memory_order_relaxed);
   }
   uint64_t before = std::atomic_ref<uint64_t>(completion->bytesRemaining)
                        .fetch_sub(bytes, std::memory_order_acq_rel);
   VERIFY(before >= bytes);
   if (before != bytes) {
      return;
   }
   if (bytes == 0 && completion->finished != 0) {
      /* Only an empty request may be finished by a zero-byte report, and only once: a second
       * one comes from an error path that reported bytes twice, and the record may already
       * serve another request. */
      assert(!"zero-byte report to a finished request");
      return;
   }
   completion->finished = 1;
   RuveDodError result =
      std::atomic_ref<uint32_t>(completion->error).load(std::memory_order_relaxed);
   /* The callback may hand the record on (a pooled request record is reused at once), so
    * nothing of it is read after the call. */
   const bool freeWhenDone = completion->freeWhenDone != 0;
   if (completion->callback != nullptr) {
      completion->callback(completion->clientData, result);
   }
   if (freeWhenDone) {
      Mem_Free(completion);
   }
}

extern "C" DiskLinkIOChild *DiskLinkIOCompletionNew(RuveDodIOCompletion *parent, uint64_t bytes)
{
   DiskLinkIOChild *child = static_cast<DiskLinkIOChild *>(BufferPool_Get(&children));
   child->bytes = bytes;
   child->parent = parent;
   return child;
}

extern "C" void DiskLinkIOCompletionFreeChild(DiskLinkIOChild *child)
{
   BufferPool_Put(child);
}

extern "C" void DiskLinkIOCompletionDoneObjLib(void *clientData, uint32_t, uint64_t,
                                               ObjLibError result)
{
   DiskLinkIOChild *child = static_cast<DiskLinkIOChild *>(clientData);
   RuveDodIOCompletion *parent = child->parent;
   uint64_t bytes = child->bytes;
   DiskLinkIOCompletionFreeChild(child);
   DiskLinkIOCompletionDone(parent, bytes, FromObjLib(result));
}

namespace {

/* The callback of a request that is the whole rest of its parent: what remains is its own. */
void DoneWholeObjLib(void *clientData, uint32_t, uint64_t, ObjLibError result)
{
   RuveDodIOCompletion *parent = static_cast<RuveDodIOCompletion *>(clientData);
   const uint64_t bytes =
      std::atomic_ref<uint64_t>(parent->bytesRemaining).load(std::memory_order_relaxed);
   DiskLinkIOCompletionDone(parent, bytes, FromObjLib(result));
}

} // namespace

extern "C" DiskLinkIOReport DiskLinkIOCompletionReportFor(RuveDodIOCompletion *parent,
                                                          uint64_t bytes)
{
   /* Acquire: the reports before this one are seen, so that they are done with the parent. */
   if (bytes != 0 &&
       std::atomic_ref<uint64_t>(parent->bytesRemaining).load(std::memory_order_acquire) ==
          bytes) {
      return {DoneWholeObjLib, parent};
   }
   return {DiskLinkIOCompletionDoneObjLib, DiskLinkIOCompletionNew(parent, bytes)};
}

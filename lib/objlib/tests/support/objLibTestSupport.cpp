/*
 * Provides a back-end whose objects are zeroed 4 KiB buffers, so the library's open, read, write
 * and close paths can run without files. Requests move their data at once; those with a callback
 * then report completion from a new thread, which JoinCompletions waits for. The thread list is
 * shared and guarded by its own mutex. Log recording is passed on to the common recorder.
 */
#include "objlib/tests/support/objLibTestSupport.h"

#include "tools/testsupport/log_recorder.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace objlibtest {

namespace {

struct MemObject {
   // Must be first, since MemQueue casts the library's object pointer back to the whole MemObject.
   ObjLibObject head;
   char data[4096];
};

std::vector<std::thread> completers;
std::mutex completersLock;

ObjLibError MemOpen(ObjLibOpenParams *, uint32_t handleSize, ObjLibObject **object) {
   // One zeroed block holds the object and, right behind it, the handle record, so MemClose needs
   // a single free.
   MemObject *mem = static_cast<MemObject *>(calloc(1, sizeof(MemObject) + handleSize));
   mem->head.backend = &memBackend;
   mem->head.handle = reinterpret_cast<ObjLibHandleRecord *>(mem + 1);
   mem->head.handle->object = &mem->head;
   *object = &mem->head;
   return 0;
}

ObjLibError MemClose(ObjLibObject *object) {
   memCloses++;
   free(object);
   return 0;
}

uint32_t MemGetOpenFlags(ObjLibObject *) {
   return 0x3;
}

// Copies between the object and the first buffer only, so that buffer must hold all the bytes of
// the request. A range ending exactly at 4096 is accepted, for example 3584 + 512; one byte
// further returns end of file and moves nothing.
ObjLibError MemQueue(ObjLibObject *object, ObjLibIORequest *request) {
   MemObject *mem = reinterpret_cast<MemObject *>(object);
   if (request->offset + request->bytes > sizeof mem->data) {
      return OBJLIB_READEOF;
   }
   char *at = mem->data + request->offset;
   if (request->write) {
      memcpy(at, request->iov[0].base, request->bytes);
   } else {
      memcpy(request->iov[0].base, at, request->bytes);
   }
   if (request->callback == nullptr) {
      return 0;
   }
   // The thread may run after the caller's request is gone, so it works from its own copy.
   const ObjLibIORequest copy = *request;
   std::lock_guard<std::mutex> guard(completersLock);
   completers.emplace_back([copy] { copy.callback(copy.clientData, copy.tag, copy.bytes, 0); });
   return OBJLIB_QUEUED;
}

ObjLibError MemGetSize(ObjLibObject *, uint32_t selector, ObjLibSizeInfo *size) {
   EXPECT_EQ(selector, 1u);
   size->logicalSize = 4096;
   return 0;
}

ObjLibError MemSync(ObjLibObject *) {
   return 0x50004;
}

const ObjLibBackendOps kMemOps = {
   .Open = MemOpen,
   .Close = MemClose,
   .GetOpenFlags = MemGetOpenFlags,
   .Queue = MemQueue,
   .GetSize = MemGetSize,
   .Sync = MemSync,
};

const char *const kMemCapabilities[] = {"SMPFTCapable", nullptr};

} // namespace

const ObjLibBackendDesc memBackend = {"dreen", &kMemOps, kMemCapabilities};
std::atomic<int> memCloses{0};

std::vector<std::string> &Logged() {
   return GzaTest::LoggedLines();
}

void StartRecording() {
   GzaTest::StartLogRecording();
}

void StopRecording() {
   GzaTest::StopLogRecording();
}

// Takes the list under the lock but joins outside it. A callback that queues another request needs
// the same lock, and joining while holding it would deadlock. Threads added during the joins wait
// for the next call.
void JoinCompletions() {
   std::vector<std::thread> started;
   {
      std::lock_guard<std::mutex> guard(completersLock);
      started.swap(completers);
   }
   for (std::thread &t : started) {
      t.join();
   }
}

} // namespace objlibtest

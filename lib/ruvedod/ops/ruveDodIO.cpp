/*
 * Reads and writes of an open disk: the I/O records, the vectored request and its completion.
 */
#include "ruvedod/base/ruveDodIORecord.h"

#include <atomic>

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/tracking/ruveDodBlockTrack.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

const uint32_t kSectorSize = 512;
const uint32_t kIOCountLogInterval = 50000;

/* A result that never went through a record: to the callback (the call answers ASYNC) or back. */
RuveDodError Answer(RuveDodError result, RuveDodCallback callback, void *clientData) {
   if (callback == nullptr) {
      return result;
   }
   callback(clientData, result);
   return RUVEDOD_ASYNC;
}

void ReleaseEntries(RuveDodIORecord *record) {
   Mem_Free(record->iov.allocEntries);
   record->iov.allocEntries = nullptr;
}

/* What every finished request does: the trace, the count of finished requests, the entries. */
void FinishCommon(RuveDodIORecord *record) {
   RuveDodIOTrace(&record->iov);
   RuveDodIOsDone.fetch_add(1, std::memory_order_relaxed);
   ReleaseEntries(record);
}

/*
 * A write that reached the disk, or may have in part, is marked changed; RDONLY and
 * OUTOFRANGE writes never touched it.
 */
void MarkWrite(RuveDodIORecord *record, RuveDodError result) {
   const uint32_t code = RuveDod_ErrorCode(result);
   DiskHandle handle = record->handle;
   if (!record->iov.read && code != RUVEDOD_RDONLY && code != RUVEDOD_OUTOFRANGE &&
       handle->trackerLock != nullptr) {
      RuveDodBlockTrackMarkWrite(handle, record->iov.startSector, record->iov.numSectors);
   }
}

/*
 * A request with a callback takes its record from the handle's pool, as it may finish after
 * the call returns; a synchronous one is finished before its call returns, so its record lives
 * in that call's frame and goes back nowhere.
 */
void ReleaseRecord(RuveDodIORecord *record) {
   if (record->callback != nullptr) {
      BufferPool_Put(record);
   }
}

/* Adds one to a handle counter; the new value. */
uint32_t Count(uint32_t *counter) {
   return std::atomic_ref<uint32_t>(*counter).fetch_add(1, std::memory_order_relaxed) + 1;
}

/* A request the chain answered at once. */
void IOFinish(RuveDodIORecord *record, RuveDodError result) {
   MarkWrite(record, result);
   FinishCommon(record);
   if (!RuveDod_IsSuccess(result)) {
      Log("RUVEDOD-LIB   : RWv failed ioId: #%d (%d) (%d) %s.\n", record->ioId, result,
          RuveDod_ErrorCode(result), RuveDod_Err2String(result));
   }
}

} // namespace

extern "C" {

size_t RuveDodIORecordSize(void) {
   return sizeof(RuveDodIORecord);
}

void RuveDodIOComplete(void *context, RuveDodError result) {
   RuveDodIORecord *record = static_cast<RuveDodIORecord *>(context);
   DiskHandle handle = record->handle;
   const uint32_t code = RuveDod_ErrorCode(result);
   MarkWrite(record, result);
   FinishCommon(record);
   if (RuveDod_IsSuccess(result)) {
      /* The channel is tested first: this runs once per request. */
      if (Log_IsChannelOn(RUVEDOD_LOG_TRACE)) {
         Log_Level(RUVEDOD_LOG_TRACE,
                   "RUVEDOD-LIB   : I/O #%d completed successfully (%d ops Qed).\n",
                   record->ioId,
                   RuveDodIOsIssued.load(std::memory_order_relaxed) -
                      RuveDodIOsDone.load(std::memory_order_relaxed));
      }
   } else {
      Log("RUVEDOD-LIB   : RWv failed ioId: #%d (%d) (%d) %s.\n", record->ioId, result,
          code, RuveDod_Err2String(result));
   }
   /* Completions of one handle may run on several threads at once. */
   const uint32_t numIOs = Count(&handle->numIOs);
   if (record->completion.split) {
      Count(&handle->numSplitIOs);
   }
   if (record->completion.merged) {
      Count(&handle->numMergedIOs);
   }
   if (numIOs % kIOCountLogInterval == 0) {
      Log("RUVEDOD-LIB   : numIOs = %d numMergedIOs = %d numSplitIOs = %d\n", numIOs,
          std::atomic_ref<uint32_t>(handle->numMergedIOs).load(std::memory_order_relaxed),
          std::atomic_ref<uint32_t>(handle->numSplitIOs).load(std::memory_order_relaxed));
   }
   if (record->callback != nullptr) {
      record->callback(record->clientData, result);
      ReleaseRecord(record);
   } else {
      /* The waiting call may return at once, and its record with it: nothing after this. */
      record->resultCell->store(result, std::memory_order_release);
   }
}

void RuveDodWaitIO(DiskHandle handle) {
   DiskChain *chain = handle->chain;
   if (chain->ops->WaitForIO != nullptr) {
      chain->ops->WaitForIO(chain);
   }
   /* Counts toward the tracker's periodic flush. */
   if (handle->trackerLock != nullptr) {
      RuveDodBlockTrackTick(handle);
   }
}

RuveDodError RuveDodRWv(DiskHandle handle, IOVector *iov, RuveDodCallback callback,
                        void *clientData) {
   std::atomic<uint32_t> resultCell{RUVEDOD_ASYNC};
   const uint32_t ioId = RuveDodIOsIssued.fetch_add(1, std::memory_order_relaxed) + 1;
   RuveDodError early = RUVEDOD_ASYNC;
   if (!RuveDod_IsInitialized()) {
      early = RUVEDOD_NOINIT;
   } else if (iov == nullptr) {
      early = RUVEDOD_INVAL;
   } else if (iov->numSectors == 0) {
      early = RUVEDOD_SUCCESS;
   } else if (handle == nullptr) {
      early = RUVEDOD_INVAL;
   } else if (!iov->read && (handle->flags & RUVEDOD_OPEN_NOCHANGETRACK) != 0) {
      /* The change-tracking file must stop vouching for the disk before the write reaches it. */
      const RuveDodError refused = RuveDodBlockTrackBeforeUntrackedWrite(handle);
      early = RuveDod_IsSuccess(refused) ? RUVEDOD_ASYNC : refused;
   }
   if (early != RUVEDOD_ASYNC) {
      /* Counted as done too, so that issued minus done stays the number in flight. */
      RuveDodIOsDone.fetch_add(1, std::memory_order_relaxed);
      return Answer(early, callback, clientData);
   }
   if (Log_IsChannelOn(RUVEDOD_LOG_TRACE)) {
      Log_Level(RUVEDOD_LOG_TRACE,
                "RUVEDOD-LIB   : (#%d) RWv - %s, numEntries: %d, numBytes %I64u, startSector: "
                "%I64u, numSectors: %I64u\n",
                ioId, iov->read ? "read" : "write", iov->numEntries, iov->numBytes,
                iov->startSector, iov->numSectors);
   }

   RuveDodIORecord own;
   RuveDodIORecord *record =
      callback != nullptr ? static_cast<RuveDodIORecord *>(BufferPool_Get(&handle->ioRecords))
                          : &own;
   record->callback = callback;
   record->clientData = clientData;
   IOV_CopyWithStorage(iov, RUVEDOD_IO_INLINE_ENTRIES, record->entries, &record->iov);
   record->resultCell = &resultCell;
   record->ioId = ioId;
   record->completion = {};
   record->completion.bytesRemaining = iov->numBytes;
   record->completion.error = RUVEDOD_SUCCESS;
   record->completion.callback = RuveDodIOComplete;
   record->completion.clientData = record;
   record->handle = handle;

   DiskChain *chain = handle->chain;
   const RuveDodError err = chain->ops->RWv(chain, &record->iov, &record->completion, 0);
   if (err == RUVEDOD_ASYNC) {
      if (callback != nullptr) {
         return RUVEDOD_ASYNC;
      }
      /* A request the lower layers finished in the call needs no wait. */
      RuveDodError result = resultCell.load(std::memory_order_acquire);
      if (result == RUVEDOD_ASYNC) {
         RuveDodWaitIO(handle);
         result = resultCell.load(std::memory_order_acquire);
      } else if (handle->trackerLock != nullptr) {
         RuveDodBlockTrackTick(handle);  /* a wait that found nothing outstanding */
      }
      if (result == RUVEDOD_ASYNC) {
         Log("RUVEDOD-LIB   : no answer. numBytes didn't reach 0. Dumping iov.\n");
         IOV_Dump(iov);
         VERIFY(result != RUVEDOD_ASYNC);
      }
      return result;
   }
   IOFinish(record, err);
   ReleaseRecord(record);
   return Answer(err, callback, clientData);
}

RuveDodError RuveDod_Read(DiskHandle handle, uint64_t startSector, uint64_t numSectors,
                          void *buffer, RuveDodCallback callback, void *clientData) {
   if (buffer == nullptr) {
      return Answer(RUVEDOD_INVAL, callback, clientData);
   }
   struct iovec entry;
   IOVector iov;
   IOV_InitSingle(&iov, &entry, startSector, numSectors, kSectorSize, buffer, 1);
   return RuveDodRWv(handle, &iov, callback, clientData);
}

RuveDodError RuveDod_Write(DiskHandle handle, uint64_t startSector, uint64_t numSectors,
                           const void *buffer, RuveDodCallback callback, void *clientData) {
   if (buffer == nullptr) {
      return Answer(RUVEDOD_INVAL, callback, clientData);
   }
   struct iovec entry;
   IOVector iov;
   IOV_InitSingle(&iov, &entry, startSector, numSectors, kSectorSize,
                  const_cast<void *>(buffer), 0);
   return RuveDodRWv(handle, &iov, callback, clientData);
}

RuveDodError RuveDod_Sync(DiskHandle handle, RuveDodCallback callback) {
   if (handle == nullptr) {
      Log("RUVEDOD-LIB   : Invalid disk handle.\n");
      return RUVEDOD_INVAL;
   }
   if (callback != nullptr) {
      Log("RUVEDOD-LIB   : Asynchronous mode not implemented yet.");
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = handle->chain;
   const RuveDodError err =
      chain->ops->Sync != nullptr ? chain->ops->Sync(chain) : RUVEDOD_NOTSUPPORTED;
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB   : Failed to flush disk: %s(%d).\n", RuveDod_Err2String(err), err);
   }
   return err;
}

void RuveDodStoreResultCB(void *clientData, RuveDodError result) {
   *static_cast<uint32_t *>(clientData) = result;
}

} // extern "C"

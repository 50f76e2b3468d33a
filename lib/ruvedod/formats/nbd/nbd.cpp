/*
 * The NBD extent: a remote disk reached through the NBD client. A disk whose file name is a
 * connection string has no descriptor; the descriptor layer opens one such extent over the
 * whole remote disk, and the link layer reaches the remote disk database through its client.
 *
 * Every NBD failure surfaces as the disk library's NBD code with the NBD code as detail,
 * except where the transport handed a disk-library error of its own (NBD code 19), which is
 * passed on. I/O failures never come back from DoRWv itself: they travel in the completion.
 *
 * The connection string may hold a password or a ticket: records and log lines show it cut
 * (NbdCutConnectionString), and the kept copy is wiped when the extent closes.
 */
#include "ruvedod/formats/nbd/nbdExtent.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "objlib/objLib.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/base/ruveDodProgress.h"

namespace {

struct NbdExtent {
   Extent head;
   NBD_Context *ctx;
   NbdDiskInfo info;
   char *fileName; /* the connection string */
};

NbdExtent *
AsNbd(Extent *extent)
{
   return reinterpret_cast<NbdExtent *>(extent);
}

bool
NbdSucceeded(uint32_t code)
{
   return code == NBD_ERR_SUCCESS || code == NBD_ERR_ASYNC;
}

/* An NBD result as a disk-library error: 19 passes on the transport's own error. */
RuveDodError
NbdResultToError(uint32_t code, RuveDodError err)
{
   if (NbdSucceeded(code)) {
      return RUVEDOD_SUCCESS;
   }
   if (code == NBD_ERR_RUVEDOD && RuveDod_ErrorCode(err) != RUVEDOD_SUCCESS) {
      return err;
   }
   return RuveDod_MakeError(RUVEDOD_NBD, code);
}

/* Only the NFC transports reach a database beside the disk; the TCP protocol has none. */
bool
HasDiskDatabase(const NBD_Context *client)
{
   return client->transport != NBD_TRANSPORT_TCP;
}

/* The connection string as records show it. */
char *
ShownName(const NbdExtent *nbd)
{
   char shown[NBD_CONNECTION_STRING_MAX + 1];
   NbdCutConnectionString(nbd->fileName, shown, sizeof shown);
   return Mem_StrdupOrPanic(shown);
}

void
FreeFileName(NbdExtent *nbd)
{
   if (nbd->fileName != nullptr) {
      Util_ZeroFreeString(nbd->fileName);
      nbd->fileName = nullptr;
   }
}

RuveDodError
NbdExtentOpen(ExtentOpenParams *params, const char *extentLineRest, const char *,
              uint32_t extraSize, CryptoKeyedData *crypto, Extent **out)
{
   /* The descriptor layer opens an NBD disk whole, never a part of it, and never encrypted. */
   VERIFY(crypto == nullptr);
   VERIFY(params->startSector == 0 && params->numSectors == 0);

   NBD_Context *ctx = nullptr;
   NbdDiskInfo info = {};
   uint32_t err = RUVEDOD_SUCCESS;
   uint32_t code = NBD_ClientOpen(extentLineRest, 0, params->openFlags, &ctx, &info, &err);
   if (!NbdSucceeded(code)) {
      return NbdResultToError(code, err);
   }
   ExtentOpenParams copy = *params;
   copy.numSectors = info.capacitySectors;
   NbdExtent *nbd = reinterpret_cast<NbdExtent *>(
      ExtentAllocate(sizeof(NbdExtent), extraSize, &NbdExtentInterface, &copy));
   nbd->ctx = ctx;
   nbd->info = info;
   nbd->fileName = Mem_StrdupOrPanic(extentLineRest);
   *out = &nbd->head;
   return RUVEDOD_SUCCESS;
}

RuveDodError
NbdExtentClose(Extent *extent)
{
   NbdExtent *nbd = AsNbd(extent);
   uint32_t err = RUVEDOD_SUCCESS;
   uint32_t code = NBD_ClientClose(nbd->ctx, &err);
   Log("RUVEDOD-NBD  : NBD disk closed.\n");
   FreeFileName(nbd);
   Mem_Free(nbd);
   return NbdResultToError(code, err);
}

/* The record of a request whose result comes back through the client's callback. */
struct NbdIORecord {
   RuveDodIOCompletion *completion;
   IOVector *clone;
   uint32_t err;
};

bool
NbdExtentIOComplete(uint32_t code, void *data)
{
   auto *record = static_cast<NbdIORecord *>(data);
   RuveDodIOCompletion *completion = record->completion;
   IOVector *clone = record->clone;
   RuveDodError error = translateNbdClientError(code, clone->read != 0, record->err);
   uint64_t bytes = clone->numBytes;
   Mem_Free(record);
   IOV_Free(clone);
   DiskLinkIOCompletionDone(completion, bytes, error);
   return true;
}

RuveDodError
NbdExtentDoRWv(Extent *extent, DiskChain *, IOVector *iov, RuveDodIOCompletion *completion,
               uint32_t)
{
   NbdExtent *nbd = AsNbd(extent);
   if (completion->callback != nullptr) {
      auto *record = static_cast<NbdIORecord *>(Mem_CallocOrPanic(1, sizeof(NbdIORecord)));
      record->completion = completion;
      record->clone = IOV_Clone(iov);
      record->err = RUVEDOD_SUCCESS;
      if (iov->read) {
         NBD_ClientReadAsync(nbd->ctx, iov->startSector, iov->numEntries, iov->entries,
                             &record->err, NbdExtentIOComplete, record);
      } else {
         NBD_ClientWriteAsync(nbd->ctx, iov->startSector, iov->numEntries, iov->entries,
                              &record->err, NbdExtentIOComplete, record);
      }
      return RUVEDOD_ASYNC;
   }
   uint32_t err = RUVEDOD_SUCCESS;
   uint32_t code = iov->read
                      ? NBD_ClientRead(nbd->ctx, iov->startSector, iov->numEntries, iov->entries,
                                       &err)
                      : NBD_ClientWrite(nbd->ctx, iov->startSector, iov->numEntries,
                                        iov->entries, &err);
   DiskLinkIOCompletionDone(completion, iov->numBytes,
                            translateNbdClientError(code, iov->read != 0, err));
   return RUVEDOD_ASYNC;
}

RuveDodError
NbdExtentGetInfo(Extent *extent, ExtentInfo **out)
{
   NbdExtent *nbd = AsNbd(extent);
   ObjLibExtParams *objParams = nullptr;
   char *shown = ShownName(nbd);
   ObjLibError result = ObjLib_NewExtParams(shown, nullptr, &objParams);
   if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      Mem_Free(shown);
      return RuveDod_MakeErrorFromObjLib(result);
   }
   auto *info = static_cast<ExtentInfo *>(Mem_CallocOrPanic(1, sizeof(ExtentInfo)));
   info->fileName = shown;
   info->numSectors = nbd->info.capacitySectors;
   info->extentType = EXTENT_TYPE_NBD;
   info->objParams = objParams;
   *out = info;
   return RUVEDOD_SUCCESS;
}

RuveDodError
NbdExtentSetInfo(Extent *extent, const ExtentInfo *info)
{
   NbdExtent *nbd = AsNbd(extent);
   char *name = Mem_StrdupOrPanic(info->fileName != nullptr ? info->fileName : "");
   FreeFileName(nbd);
   nbd->fileName = name;
   return RUVEDOD_SUCCESS;
}

RuveDodError
NbdExtentGetLegacyInfo(Extent *extent, LegacyDiskInfo *info)
{
   const NbdExtent *nbd = AsNbd(extent);
   memset(info, 0, sizeof *info);
   info->numMembers = 1;
   info->memberIndex = 0;
   info->capacity = nbd->info.capacitySectors;
   info->sectorsPerMember = nbd->info.capacitySectors;
   info->cid = 1;
   info->toolsVersion = 1;
   info->virtualHWVersion = 14;
   info->adapterId = 2;
   info->hasParent = 0;
   info->geometry.cylinders = nbd->info.cylinders;
   info->geometry.heads = nbd->info.heads;
   info->geometry.sectorsPerTrack = nbd->info.sectors;
   return RUVEDOD_SUCCESS;
}

uint8_t
NbdExtentWaitAll(Extent *extent)
{
   uint32_t err = RUVEDOD_SUCCESS;
   (void)NBD_ClientWaitAll(AsNbd(extent)->ctx, &err);
   return 0;
}

RuveDodError
NbdExtentGetAllocatedSectorChunks(Extent *extent, uint64_t chunkSectors, uint64_t startSector,
                                  uint64_t numSectors, uint32_t flags, void *progress,
                                  BitVector *chunks)
{
   uint32_t err = RUVEDOD_SUCCESS;
   uint32_t code = NBD_ClientGetAllocatedSectorChunks(AsNbd(extent)->ctx, chunkSectors,
                                                      startSector, numSectors, flags, chunks,
                                                      &err, nullptr, nullptr);
   if (NbdSucceeded(code)) {
      RuveDodProgressRecordUpdate(static_cast<RuveDodProgressRecord *>(progress),
                                  chunks != nullptr ? chunks->numBits / 8 : 0);
      return err;
   }
   return NbdResultToError(code, err);
}

RuveDodError
NbdExtentSync(Extent *extent)
{
   uint32_t err = RUVEDOD_SUCCESS;
   uint32_t code = NBD_ClientSync(AsNbd(extent)->ctx, &err, nullptr, nullptr);
   /* A failed write reply read by the sync has no disk-library error: the code carries it. */
   if (RuveDod_ErrorCode(err) != RUVEDOD_SUCCESS) {
      return err;
   }
   return NbdResultToError(code, err);
}

RuveDodError
NbdExtentGetSpaceUsed(Extent *extent, ExtentSpaceUsed **out)
{
   NbdExtent *nbd = AsNbd(extent);
   auto *used = static_cast<ExtentSpaceUsed *>(Mem_CallocOrPanic(1, sizeof(ExtentSpaceUsed)));
   used->fileName = ShownName(nbd);
   used->bytesUsed = nbd->info.capacity;
   *out = used;
   return RUVEDOD_SUCCESS;
}

RuveDodError
NbdExtentSetCallback(Extent *extent, uint32_t type, uint64_t record)
{
   RuveDodError error;
   if (type == 0) {
      uint32_t code = Nbd_ClientSetCallback(
         AsNbd(extent)->ctx, type, reinterpret_cast<const NbdHostSwitchCallbacks *>(record));
      error = code != NBD_ERR_SUCCESS ? RuveDod_MakeError(RUVEDOD_NBD, code) : RUVEDOD_SUCCESS;
   } else {
      error = RuveDod_MakeError(RUVEDOD_INVAL, 0);
   }
   if (error != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-NBD  : %s: Failed to set callback, ruvedod error: %s (%d)\n",
          "NbdExtentSetCallback", RuveDod_Err2String(error), error);
   }
   return error;
}

constexpr ExtentInterface Table()
{
   ExtentInterface t = ExtentTableWithDefaults("nbd");
   t.Open = NbdExtentOpen;
   t.Close = NbdExtentClose;
   t.DoRWv = NbdExtentDoRWv;
   t.GetInfo = NbdExtentGetInfo;
   t.SetInfo = NbdExtentSetInfo;
   t.GetLegacyInfo = NbdExtentGetLegacyInfo;
   t.WaitForIO = NbdExtentWaitAll;
   t.GetAllocatedSectorChunks = NbdExtentGetAllocatedSectorChunks;
   t.Sync = NbdExtentSync;
   t.GetSpaceUsed = NbdExtentGetSpaceUsed;
   t.SetCallback = NbdExtentSetCallback;
   return t;
}

} // namespace

const ExtentInterface NbdExtentInterface = Table();

extern "C" {

/* An NBD connection string: an at sign with a colon somewhere after it. */
bool
NbdExtentIsNbdName(const char *path)
{
   const char *at = strchr(path, '@');
   return at != nullptr && strchr(at, ':') != nullptr;
}

NBD_Context *
NbdExtentGetClient(Extent *extent)
{
   return AsNbd(extent)->ctx;
}

RuveDodError
NbdExtentDBGet(NBD_Context *client, const char *key, char **value)
{
   *value = nullptr;
   if (!HasDiskDatabase(client)) {
      return RUVEDOD_NOTSUPPORTED;
   }
   uint32_t code = NBD_ClientDDBGet(client, key, value);
   return code == NBD_ERR_SUCCESS ? RUVEDOD_SUCCESS : RuveDod_MakeError(RUVEDOD_NBD, code);
}

RuveDodError
NbdExtentDBSet(NBD_Context *client, const char *key, const char *value)
{
   if (!HasDiskDatabase(client)) {
      return RUVEDOD_NOTSUPPORTED;
   }
   uint32_t code = NBD_ClientDDBSet(client, key, value);
   return code == NBD_ERR_SUCCESS ? RUVEDOD_SUCCESS : RuveDod_MakeError(RUVEDOD_NBD, code);
}

char **
NbdExtentDBKeys(NBD_Context *client)
{
   char **keys = nullptr;
   if (HasDiskDatabase(client)) {
      (void)NBD_ClientDDBEnum(client, &keys);
   }
   return keys;
}

RuveDodError
translateNbdClientError(uint32_t code, bool read, RuveDodError err)
{
   if (code == NBD_ERR_RUVEDOD && RuveDod_ErrorCode(err) == RUVEDOD_IOMGR) {
      return err;
   }
   if (RuveDod_ErrorCode(err) == RUVEDOD_SUCCESS) {
      return code == NBD_ERR_SUCCESS ? RUVEDOD_SUCCESS : RuveDod_MakeError(RUVEDOD_NBD, code);
   }
   Log("RUVEDOD-NBD  : %s: NBD_Client%s failed with a ruvedod error: %s (%d)\n",
       "translateNbdClientError", read ? "Read" : "Write", RuveDod_Err2String(err), err);
   return err;
}
}

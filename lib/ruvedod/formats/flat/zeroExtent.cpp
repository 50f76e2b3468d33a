/*
 * The zero extent: a run of sectors with no storage. Reads give zeros, writes are dropped. A
 * descriptor names it with a ZERO line; the descriptor opener also puts one in place of an
 * extent that failed to open when the caller asked for a filler, and the filler keeps the
 * failed line's file name so that information queries still show it.
 */
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "objlib/objLib.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/interface/linkInterface.h"

namespace {

constexpr int kLogExtentOpen = 1545;

struct ZeroExtent {
   Extent head;
   char *backingFile;            /* NULL for a plain ZERO line */
};

RuveDodError ZeroExtentParseExtentLine(ExtentOpenParams *params, const char *extentLineRest,
                                       const char *, uint32_t extraSize, CryptoKeyedData *,
                                       Extent **out)
{
   ZeroExtent *zero = reinterpret_cast<ZeroExtent *>(
      ExtentAllocate(sizeof(ZeroExtent), extraSize, &ZeroExtentInterface, params));
   if (extentLineRest != nullptr) {
      const char *first = strchr(extentLineRest, '"');
      const char *last = strrchr(extentLineRest, '"');
      if (first != nullptr && last != first) {
         size_t length = static_cast<size_t>(last - first - 1);
         zero->backingFile = static_cast<char *>(Mem_MallocOrPanic(length + 1));
         memcpy(zero->backingFile, first + 1, length);
         zero->backingFile[length] = '\0';
         Log_Level(kLogExtentOpen, "RUVEDOD-ZERO  :%s:  backingFile='%s'\n",
                   "ZeroExtentParseExtentLine", zero->backingFile);
      }
   }
   *out = &zero->head;
   return RUVEDOD_SUCCESS;
}

RuveDodError ZeroExtentClose(Extent *extent)
{
   ZeroExtent *zero = reinterpret_cast<ZeroExtent *>(extent);
   Mem_Free(zero->backingFile);
   Mem_Free(zero);
   return RUVEDOD_SUCCESS;
}

RuveDodError ZeroExtentDoRWv(Extent *, DiskChain *, IOVector *iov,
                             RuveDodIOCompletion *completion, uint32_t)
{
   if (iov->read) {
      /* A request that carries no buffers has nothing to fill. */
      bool noBuffers = iov->numEntries > 0 && iov->entries[0].iov_base == IOV_NO_BUFFER_ADDRESS &&
                       iov->entries[0].iov_len == 0;
      if (!noBuffers) {
         IOV_ZeroFill(iov);
      }
   } else {
      Log("RUVEDOD-ZERO  : Writing to Zero extent!\n");
   }
   DiskLinkIOCompletionDone(completion, iov->numBytes, RUVEDOD_SUCCESS);
   return RUVEDOD_ASYNC;
}

RuveDodError ZeroExtentComposeExtentLine(ExtentCreateParam *, const char *, char **line)
{
   *line = Mem_StrdupOrPanic("ZERO\n");
   return RUVEDOD_SUCCESS;
}

RuveDodError ZeroExtentGetInfo(Extent *extent, ExtentInfo **out)
{
   const ZeroExtent *zero = reinterpret_cast<const ZeroExtent *>(extent);
   ExtentInfo *info = static_cast<ExtentInfo *>(Mem_CallocOrPanic(1, sizeof *info));
   if (zero->backingFile != nullptr) {
      info->fileName = Mem_StrdupOrPanic(zero->backingFile);
   }
   info->extentType = EXTENT_TYPE_ZERO;
   info->objParams = static_cast<ObjLibExtParams *>(Mem_CallocOrPanic(1, sizeof(ObjLibExtParams)));
   uint32_t type = 0;
   if (zero->backingFile == nullptr ||
       ObjLib_GetObjTypeByPath(zero->backingFile, &type) != OBJLIB_SUCCESS) {
      type = 1;
   }
   info->objParams->type = type;
   *out = info;
   return RUVEDOD_SUCCESS;
}

RuveDodError ZeroExtentGetSpaceUsed(Extent *, ExtentSpaceUsed **out)
{
   *out = static_cast<ExtentSpaceUsed *>(Mem_CallocOrPanic(1, sizeof(ExtentSpaceUsed)));
   return RUVEDOD_SUCCESS;
}

constexpr ExtentInterface Table()
{
   ExtentInterface t = ExtentTableWithDefaults("Zero");
   t.Open = ZeroExtentParseExtentLine;
   t.Close = ZeroExtentClose;
   t.DoRWv = ZeroExtentDoRWv;
   t.ComposeExtentLine = ZeroExtentComposeExtentLine;
   t.GetInfo = ZeroExtentGetInfo;
   t.GetSpaceUsed = ZeroExtentGetSpaceUsed;
   return t;
}

} // namespace

const ExtentInterface ZeroExtentInterface = Table();

/*
 * The extent of a disk served by a transport plug-in; made by the plug-in opener, never by
 * type. Each request becomes one call of the plug-in's IO over one buffer: the caller's own
 * when the request has one entry, else a buffer of the whole request into which a write is
 * gathered first and out of which a read is scattered once the plug-in is done.
 *
 * A plug-in may queue a request (25000) and finish it later on a thread of its own. The request
 * record, with the buffer and the entries to scatter into, then stays with the plug-in until
 * its completion call, which is the only one to touch it from then on.
 */
#include "ruvedod/formats/plugin/pluginExtent.h"

#include <cstring>

#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "ruvedod/interface/doNothing.h"

namespace {

constexpr uint64_t kSectorSize = 512;

struct PluginExtent {
   Extent head;
   RuveDodPluginHandle *handle;
};

/* One request in the plug-in's hands. */
struct PluginIORequest {
   RuveDodIOCompletion *completion;
   uint64_t bytes;
   uint8_t read;
   void *ownBuffer;              /* NULL when the caller's single entry is used */
   uint32_t numEntries;
   struct iovec entries[];       /* kept only with ownBuffer */
};

PluginExtent *AsPlugin(Extent *extent)
{
   return reinterpret_cast<PluginExtent *>(extent);
}

const RuveDodPluginTransportOps &Ops(const PluginExtent *plugin)
{
   return plugin->handle->node->descriptor->ops.transport;
}

/* Scatters a read that succeeded, frees the request and reports it. */
void FinishRequest(PluginIORequest *request, uint32_t result)
{
   if (request->ownBuffer != nullptr) {
      if (request->read && result == RUVEDOD_PLUGIN_OK) {
         IOV_ScatterFromBuffer(request->ownBuffer, request->bytes, request->entries,
                               request->numEntries);
      }
      Mem_Free(request->ownBuffer);
   }
   RuveDodIOCompletion *completion = request->completion;
   const uint64_t bytes = request->bytes;
   Mem_Free(request);
   DiskLinkIOCompletionDone(completion, bytes, RuveDod_MakeErrorFromPlugin(result));
}

RuveDodError PluginExtentClose(Extent *extent)
{
   PluginExtent *plugin = AsPlugin(extent);
   RuveDodPluginHandle *handle = plugin->handle;
   const RuveDodPluginError result = Ops(plugin).Close(handle->disk);
   handle->disk = nullptr;
   Mem_Free(plugin);
   return RuveDod_MakeErrorFromPlugin(result);
}

RuveDodError PluginExtentDoRWv(Extent *extent, DiskChain *, IOVector *iov,
                               RuveDodIOCompletion *completion, uint32_t)
{
   PluginExtent *plugin = AsPlugin(extent);
   if (iov->numEntries == 0) {
      return RUVEDOD_SUCCESS;
   }
   for (uint32_t i = 0; i < iov->numEntries; i++) {
      if (iov->entries[i].iov_len % kSectorSize != 0) {
         return RuveDod_MakeErrorFromPlugin(RUVEDOD_PLUGIN_MISALIGNED);
      }
   }
   const bool gathered = iov->numEntries > 1;
   const size_t kept = gathered ? iov->numEntries : 0;
   /* The shared allocators stop the process rather than fail, so no request ends in NOMEM. */
   auto *request = static_cast<PluginIORequest *>(
      Mem_CallocOrPanic(1, sizeof(PluginIORequest) + kept * sizeof(struct iovec)));
   void *buffer = gathered ? Mem_CallocOrPanic(1, iov->numBytes) : iov->entries[0].iov_base;
   request->completion = completion;
   request->bytes = iov->numBytes;
   request->read = iov->read;
   if (gathered) {
      request->ownBuffer = buffer;
      request->numEntries = iov->numEntries;
      memcpy(request->entries, iov->entries, kept * sizeof(struct iovec));
      if (!iov->read) {
         IOV_GatherToBuffer(iov->entries, iov->numEntries, buffer, iov->numBytes);
      }
   }
   const RuveDodPluginError result =
      Ops(plugin).IO(plugin->handle->disk, iov->read, iov->startSector,
                     iov->numBytes / kSectorSize, buffer, PluginExtentIODone, request);
   if (result != RUVEDOD_PLUGIN_QUEUED) {
      FinishRequest(request, static_cast<uint32_t>(result));
   }
   return RUVEDOD_ASYNC;
}

RuveDodError PluginExtentGetInfo(Extent *extent, ExtentInfo **out)
{
   PluginExtent *plugin = AsPlugin(extent);
   ObjLibExtParams *objParams = nullptr;
   const ObjLibError made = ObjLib_NewExtParams(plugin->handle->rest, nullptr, &objParams);
   if (ObjLib_ErrorKind(made) != OBJLIB_SUCCESS) {
      return RuveDod_MakeErrorFromObjLib(made);
   }
   auto *info = static_cast<ExtentInfo *>(Mem_CallocOrPanic(1, sizeof(ExtentInfo)));
   info->fileName = Mem_StrdupOrPanic(plugin->handle->rest);
   info->numSectors = plugin->handle->disk->capacity;
   info->extentType = EXTENT_TYPE_PLUGIN;
   info->objParams = objParams;
   *out = info;
   return RUVEDOD_SUCCESS;
}

uint8_t PluginExtentWaitForIO(Extent *extent)
{
   PluginExtent *plugin = AsPlugin(extent);
   return Ops(plugin).WaitForIO != nullptr ? Ops(plugin).WaitForIO(plugin->handle->disk) : 0;
}

RuveDodError PluginExtentGetSpaceUsed(Extent *extent, ExtentSpaceUsed **out)
{
   PluginExtent *plugin = AsPlugin(extent);
   auto *used = static_cast<ExtentSpaceUsed *>(Mem_CallocOrPanic(1, sizeof(ExtentSpaceUsed)));
   used->fileName = Mem_StrdupOrPanic(plugin->handle->rest);
   used->bytesUsed = plugin->handle->disk->capacity * kSectorSize;
   *out = used;
   return RUVEDOD_SUCCESS;
}

constexpr ExtentInterface Table()
{
   ExtentInterface t = ExtentTableWithDefaults("plugin");
   t.Open = ExtentDefaultOpen;
   t.Close = PluginExtentClose;
   t.DoRWv = PluginExtentDoRWv;
   t.GetInfo = PluginExtentGetInfo;
   t.WaitForIO = PluginExtentWaitForIO;
   t.GetSpaceUsed = PluginExtentGetSpaceUsed;
   return t;
}

} // namespace

const ExtentInterface PluginExtentInterface = Table();

extern "C" {

void PluginExtentIODone(void *completionData, uint32_t result)
{
   FinishRequest(static_cast<PluginIORequest *>(completionData), result);
}

Extent *PluginExtentNew(RuveDodPluginHandle *handle, uint32_t openFlags, uint32_t extraSize)
{
   const ExtentOpenParams params = {openFlags, EXTENT_ACCESS_RW, 0, handle->disk->capacity,
                                    RUVEDOD_CREATE_TRANSPORT_PLUGIN};
   auto *plugin = reinterpret_cast<PluginExtent *>(
      ExtentAllocate(sizeof(PluginExtent), extraSize, &PluginExtentInterface, &params));
   plugin->handle = handle;
   return &plugin->head;
}

} // extern "C"

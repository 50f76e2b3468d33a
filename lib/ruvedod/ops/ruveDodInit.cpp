/*
 * Initialisation and exit of the disk library.
 *
 * The init establishes everything the entry points read (the TLS layer that disks opened over
 * NFC dial through, the object library, the I/O managers, the handle-list lock, the shared
 * zero buffer, the trace level, the log channels, the wrapper table, the plug-ins) and sets
 * the initialised flag last; the exit clears the flag first and undoes the rest in reverse
 * (the TLS layer stays: it has no exit). Counted: nested pairs initialise once.
 */
#include "ruveDod.h"

#include <cstring>
#include <mutex>

#include "aiomgr/init/aioMgrInit.h"
#include "base/log.h"
#include "nbdclient/nbdClientFS.h"
#include "objlib/objLibRegistry.h"
#include "pendrix/mxuser.h"
#include "public/memaligned.h"
#include "ruvedod/plugins/ruveDodPlugin.h"
#include "ruvedod/ops/ruveDodWrap.h"
#include "ruvedod/base/ruveDodState.h"
#include "ssl/ssl.h"

namespace {

std::mutex gInitLock;
uint32_t gInitCount = 0;
uint8_t *gZeroBuffer = nullptr;

} // namespace

extern "C" {

RuveDodError RuveDod_Init(void) {
   std::lock_guard<std::mutex> guard(gInitLock);
   if (gInitCount++ > 0) {
      return RUVEDOD_SUCCESS;
   }
   const RuveDodSettings &settings = RuveDodLibSettings;
   if (!Log_SetChannelsFromText(settings.logChannels)) {
      Warning("RUVEDOD-LIB   : Ignoring the log channel setting '%s'.\n", settings.logChannels);
   }
   /* A caller sees only this library's entry points, so the TLS layer inside it starts here. */
   SSL_InitLibrary(nullptr, nullptr, nullptr);
   ObjLib_Init();
   AIOMgr_Init();
   NbdClient_SetErrorTextFn(RuveDod_Err2String);
   RuveDodHandleListLock = MXUser_CreateRecLock("RuveDodHandleListLock", RANK_UNRANKED);
   RuveDodHandleList = nullptr;
   if (gZeroBuffer == nullptr) {
      gZeroBuffer =
         static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(1, RUVEDOD_ZERO_BUFFER_SIZE));
   }
   RuveDodZeroBuffer = gZeroBuffer;
   RuveDodIOTraceLevel = settings.ioTraceLevel;
   RuveDodWrapperTable = &RuveDodWrapTableDefault;
   RuveDodPluginListInit();
   if (settings.pluginPath != nullptr && settings.pluginPath[0] != '\0') {
      RuveDodLoadPlugins(settings.pluginPath);
   }
   RuveDodInitFlag.store(1, std::memory_order_release);
   return RUVEDOD_SUCCESS;
}

void RuveDod_Exit(void) {
   std::lock_guard<std::mutex> guard(gInitLock);
   if (gInitCount == 0 || --gInitCount > 0) {
      return;
   }
   RuveDodInitFlag.store(0, std::memory_order_release);
   if (RuveDodHandleList != nullptr) {
      Warning("RUVEDOD-LIB   : Exiting with disks still open.\n");
   }
   RuveDodWrapperTable = nullptr;
   RuveDodPluginUnloadAll();
   /* The zero buffer is never freed: a caller still holding it reads zeros after the exit. */
   MXUser_DestroyRecLock(RuveDodHandleListLock);
   RuveDodHandleListLock = nullptr;
   AIOMgr_Exit();
   ObjLib_Exit();
}

} // extern "C"

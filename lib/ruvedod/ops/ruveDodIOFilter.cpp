/*
 * I/O filters of a disk.
 *
 * The names come from the disk's "KMFilters" entry and are attached at every open and again
 * after a rebuild of the disk's files; the entry is only read here, except by a permanent
 * detach. Filtering is started once per handle, by the first attach, and stays started across
 * temporary detaches, so a later attach-all goes straight to the attaches.
 *
 * On this platform the framework refuses every name, so an open that attaches (one with I/O
 * and change tracking) fails with INVAL when "KMFilters" names any filter; without names the
 * handle still gets its context.
 */
#include "ruvedod/ops/ruveDodIOFilter.h"

#include <strings.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/hashTable.h"
#include "objlib/objLibError.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/plugin/vdfmLib.h"

// Keeps a filter context on a disk handle from init to shutdown and turns attach and detach
// requests into VDFMlib calls. An attach of the whole entry runs downwards: the DDB value is read,
// split into a set of names and handed on name by name, and the single attach starts the filtering
// on demand once the disk is found fit for filters. The context in handle->filters is the shared
// state, so the init has to set it, with the top link's create type and record, before an attach
// can work. An error of the single attach travels back up unchanged, with a log line added at the
// outer layers.
#define VDFM_LOG_PREFIX "RUVEDOD-LIB_VDFM   : "

namespace {

const char kFiltersKey[] = "KMFilters";
// Level for the init that is skipped and for the text of the entry being attached; failures do not
// use a level but go through Log or Warning.
const int kLogVerbose = 1545;
const int kLogInfo = 1544;

RuveDodVDFMContext *ContextOf(DiskHandle handle)
{
   return static_cast<RuveDodVDFMContext *>(handle->filters);
}

// Needs a handle that has a context, which both callers make sure of. Clearing handle->filters
// matters as much as the release: the other functions take a null pointer there as "no context",
// and a later init would otherwise return early on a freed one.
void FreeContext(DiskHandle handle)
{
   RuveDodVDFMContext *context = ContextOf(handle);
   VDFMlib_ReleaseContext(context->vdfmContext);
   Mem_Free(context);
   handle->filters = nullptr;
}

/* The library's I/O manager for the handle's object opens. */
const char *AioMgrNameOf(DiskHandle handle)
{
   const char *unbuffered = RuveDodLibSettings.unbufferedAioMgrName;
   // An unbuffered manager that is unset or empty falls through to the default, so a direct open
   // still gets the library's default name.
   if ((handle->flags & RUVEDOD_OPEN_DIRECT) != 0 && unbuffered != nullptr &&
       *unbuffered != '\0') {
      return unbuffered;
   }
   return RuveDodLibSettings.defaultAioMgrName;
}

/* Starts the filtering with the link's record; a link without one gives and takes zeros. */
RuveDodError StartFiltering(DiskHandle handle, RuveDodVDFMContext *context, const char *fn)
{
   const uint32_t openFlags = VDFMlib_ConvertOpenFlags(handle->flags);
   const char *aioMgrName = AioMgrNameOf(handle);
   // The check comes before the library is started, so a refused disk leaves started at 0 and its
   // next attach runs the check again.
   const RuveDodError allowed = RuveDodVDFMIsAttachAllowed(handle);
   if (!RuveDod_IsSuccess(allowed)) {
      return allowed;
   }
   VDFMlibLinkRecord *record = context->linkFilterRecord;
   // The results land in locals first, so a failed start leaves the link's record as it was.
   uint32_t state = 0;
   uint64_t cookie = 0;
   const ObjLibError objErr =
      VDFMlib_StartFiltering(context->vdfmContext, record != nullptr ? record->state : 0,
                             record != nullptr ? record->cookie : 0, openFlags, aioMgrName,
                             &state, &cookie);
   if (objErr != OBJLIB_SUCCESS) {
      Log(VDFM_LOG_PREFIX "%s: VDFMlib_StartFiltering failed: %s (0x%I64x).\n", fn,
          ObjLib_ErrorMessage(objErr), static_cast<unsigned long long>(objErr));
      return RuveDod_MakeErrorFromObjLib(objErr);
   }
   // The record gets the new state and cookie, which are the values a later start with the same
   // record would hand in.
   if (record != nullptr) {
      record->state = state;
      record->cookie = cookie;
   }
   // Set only after a successful start; from here on the single attach skips this function and its
   // check, and the shutdown knows that it has something to stop.
   context->started = 1;
   return RUVEDOD_SUCCESS;
}

/* NOINIT without the library, INVAL without a handle or its context. */
RuveDodError CheckHandle(DiskHandle handle)
{
   // Tested before the handle is looked at, so a call without the library gives NOINIT even for a
   // null handle.
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   return handle == nullptr || handle->filters == nullptr ? RUVEDOD_INVAL : RUVEDOD_SUCCESS;
}

} // namespace

extern "C" {

// Works in a fixed order: hang a fresh context on the handle, find the chain information, copy
// what the attach check needs from the top link, then attach. A failure after the context is made
// takes it off the handle again.
RuveDodError RuveDodVDFMInit(DiskHandle handle, DiskChainInfo *chainInfo)
{
   static const char fn[] = "RuveDodVDFMInit";
   if (handle == nullptr) {
      return RUVEDOD_INVAL;
   }
   // A repeated init succeeds without touching the existing context, and the entry is not read
   // again.
   if (handle->filters != nullptr) {
      return RUVEDOD_SUCCESS;
   }
   // Success without a context: the attach and detach calls then answer INVAL for this handle, and
   // the shutdown returns at once.
   if ((handle->flags & RUVEDOD_OPEN_NOIO) != 0) {
      Log_Level(kLogVerbose,
                VDFM_LOG_PREFIX "%s: VDFM not being inited because it's an OPEN_NOIO open.\n",
                fn);
      return RUVEDOD_SUCCESS;
   }
   RuveDodVDFMContext *context =
      static_cast<RuveDodVDFMContext *>(Mem_CallocOrPanic(1, sizeof *context));
   // Hung on the handle before the attach below, because the single attach finds its context
   // through handle->filters and answers INVAL while that is null.
   handle->filters = context;
   context->vdfmContext = VDFMlib_CreateContext(handle);

   DiskChain *chain = handle->chain;
   // Stays null when the caller passed its own chain information, which is how the end of the
   // function knows not to free what belongs to the caller.
   DiskChainInfo *ownInfo = nullptr;
   RuveDodError err = RUVEDOD_SUCCESS;
   if (chainInfo == nullptr) {
      err = chain->ops->GetInfo(chain, &ownInfo);
      if (!RuveDod_IsSuccess(err)) {
         Log(VDFM_LOG_PREFIX "%s: CHAIN_IF()->GetInfo failed: %s (0x%x).\n", fn,
             RuveDod_Err2String(err), err);
      }
      chainInfo = ownInfo;
   }
   if (RuveDod_IsSuccess(err)) {
      const DiskLinkInfo *top = chainInfo->linkInfo[0];
      // The create type has to be in place before the attach, since RuveDodVDFMIsAttachAllowed
      // judges the disk by it.
      context->createType = top->createType;
      context->linkFilterRecord = top->filterRecord;
      // With change tracking off the context stays, but started remains 0 and the entry is not
      // read; RuveDod_VDFMFilterAttachAll can still attach later.
      if ((handle->flags & RUVEDOD_OPEN_NOCHANGETRACK) == 0) {
         err = RuveDodVDFMAttachAllFromDDB(handle);
         if (RuveDod_IsSuccess(err)) {
            Log_Level(kLogInfo, VDFM_LOG_PREFIX "%s: VDFM successfully inited.\n", fn);
         } else {
            Log(VDFM_LOG_PREFIX "%s: RuveDodVDFMAttachAllFromDDB failed : %s (0x%x).\n", fn,
                RuveDod_Err2String(err), err);
         }
      }
   }
   if (!RuveDod_IsSuccess(err)) {
      FreeContext(handle);
   }
   if (ownInfo != nullptr) {
      chain->ops->FreeInfo(ownInfo);
   }
   return err;
}

// Accepts a null handle and one without a context, so it can follow an open without I/O or a
// second shutdown.
void RuveDodVDFMShutdown(DiskHandle handle)
{
   static const char fn[] = "RuveDodVDFMShutdown";
   RuveDodVDFMContext *context = handle != nullptr ? ContextOf(handle) : nullptr;
   if (context == nullptr) {
      return;
   }
   // A context whose disk named no filter was never started, so there is nothing to stop. After a
   // failed stop the context is freed all the same.
   if (context->started) {
      const ObjLibError objErr = VDFMlib_StopFiltering(context->vdfmContext);
      if (objErr != OBJLIB_SUCCESS) {
         Warning(VDFM_LOG_PREFIX "%s: VDFMlib_StopFiltering failed: %s (0x%I64x).\n", fn,
                 ObjLib_ErrorMessage(objErr), static_cast<unsigned long long>(objErr));
      }
   }
   FreeContext(handle);
   Log_Level(kLogInfo, VDFM_LOG_PREFIX "%s: VDFM successfully shutdown.\n", fn);
}

// Reports the started flag, not a count of filters. After a temporary detach it still returns
// true, and likewise when the filtering started but the attach of the name then failed.
bool RuveDodVDFMFiltersAttached(DiskHandle handle)
{
   if (!RuveDod_IsSuccess(CheckHandle(handle))) {
      return false;
   }
   return ContextOf(handle)->started != 0;
}

// Leaves started set, so a later attach goes to the library without another start or another check
// of the disk. The context stays on the handle until the shutdown.
RuveDodError RuveDod_VDFMFilterDetachAll(DiskHandle handle, uint8_t permanently)
{
   static const char fn[] = "RuveDod_VDFMFilterDetachAll";
   RuveDodError err = CheckHandle(handle);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   Log_Level(kLogInfo, VDFM_LOG_PREFIX "%s: Detaching all filters %s.\n", fn,
             permanently ? "permanently" : "temporarily");
   (void)RuveDodFiltLibExit(handle);
   // A failure here is kept in err and does not end the call, so a permanent detach still goes on
   // to remove the entry.
   const ObjLibError objErr = VDFMlib_FilterDetachAll(ContextOf(handle)->vdfmContext);
   if (objErr != OBJLIB_SUCCESS) {
      Log(VDFM_LOG_PREFIX "%s: VDFMlib_FilterDetachAll failed for some filter: %s (0x%I64x).\n",
          fn, ObjLib_ErrorMessage(objErr), static_cast<unsigned long long>(objErr));
      err = RuveDod_MakeErrorFromObjLib(objErr);
   }
   if (!permanently) {
      return err;
   }
   const RuveDodError removed = RuveDodDBRemove(handle, kFiltersKey, 0);
   if (!RuveDod_IsSuccess(removed)) {
      Log(VDFM_LOG_PREFIX "%s: RuveDodDBRemove on %s failed: %s (0x%x).\n", fn, kFiltersKey,
          RuveDod_Err2String(removed), removed);
   }
   // The detach error wins over the removal error. If the detach fails and the removal succeeds,
   // the caller gets the detach error although the entry is gone; if only the removal fails, the
   // caller gets that error.
   return RuveDod_IsSuccess(err) ? removed : err;
}

// Meant to follow a detach: a name that is still attached makes the single attach answer INVAL,
// which ends the call before RuveDodFiltLibInit is reached. An error from RuveDodFiltLibInit is
// returned while the filters just attached stay attached.
RuveDodError RuveDod_VDFMFilterAttachAll(DiskHandle handle, RuveDodInfo *info)
{
   static const char fn[] = "RuveDod_VDFMFilterAttachAll";
   RuveDodError err = CheckHandle(handle);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   Log_Level(kLogInfo, VDFM_LOG_PREFIX "%s: Reloading all filters from DDB.\n", fn);
   err = RuveDodVDFMAttachAllFromDDB(handle);
   if (!RuveDod_IsSuccess(err)) {
      Log(VDFM_LOG_PREFIX "%s: RuveDodVDFMAttachAllFromDDB failed : %s (0x%x).\n", fn,
          RuveDod_Err2String(err), err);
      return err;
   }
   err = RuveDodFiltLibInit(handle, info);
   if (!RuveDod_IsSuccess(err)) {
      Log(VDFM_LOG_PREFIX "%s: RuveDodFiltLibInit failed: %s (0x%x).\n", fn,
          RuveDod_Err2String(err), err);
   }
   return err;
}

// Owns the value text and frees it on each way out. It does not test the handle itself; its
// callers here have done so or have just made the context.
RuveDodError RuveDodVDFMAttachAllFromDDB(DiskHandle handle)
{
   static const char fn[] = "RuveDodVDFMAttachAllFromDDB";
   char *value = nullptr;
   RuveDodError err = RuveDodDBGet(handle, kFiltersKey, 0, &value);
   if (!RuveDod_IsSuccess(err)) {
      Log(VDFM_LOG_PREFIX "%s: RuveDodDBGet failed : %s (0x%x).\n", fn, RuveDod_Err2String(err),
          err);
      Mem_Free(value);
      return err;
   }
   // No entry and an empty entry are both success: no name is attached and the filtering is not
   // started.
   if (value == nullptr || *value == '\0') {
      Mem_Free(value);
      return RUVEDOD_SUCCESS;
   }
   Log_Level(kLogVerbose,
             VDFM_LOG_PREFIX "%s: Attaching all filters in existing VDFM DDB entry \"%s\".\n",
             fn, value);
   err = RuveDodVDFMAttachMultiple(handle, value);
   if (!RuveDod_IsSuccess(err)) {
      Log(VDFM_LOG_PREFIX "%s: RuveDodVDFMAttachMultiple failed for filters %s: %s (0x%x).\n",
          fn, value, RuveDod_Err2String(err), err);
   }
   Mem_Free(value);
   return err;
}

// Filters attached before a failure stay attached. If the names come out as a, b, c and b fails, a
// remains, c is not tried and the error of b is returned. A list that yields no names gives
// success.
RuveDodError RuveDodVDFMAttachMultiple(DiskHandle handle, const char *list)
{
   static const char fn[] = "RuveDodVDFMAttachMultiple";
   HashTable *set = RuveDodParseList(list, ',', 0);
   const void **names = nullptr;
   size_t count = 0;
   HashTable_ListKeys(set, &names, &count);
   RuveDodError err = RUVEDOD_SUCCESS;
   for (size_t i = 0; i < count; i++) {
      const char *name = static_cast<const char *>(names[i]);
      err = RuveDodVDFMFilterAttachOne(handle, name);
      if (!RuveDod_IsSuccess(err)) {
         Log(VDFM_LOG_PREFIX "%s: RuveDodVDFMFilterAttach failed for filter %s: %s (0x%x).\n",
             fn, name, RuveDod_Err2String(err), err);
         break;
      }
   }
   // Only the array is freed here; the names in it belong to the set, so the set has to outlive
   // the loop and its log lines.
   Mem_Free(names);
   HashTable_Free(set);
   return err;
}

// The name is judged before anything is started, so a bad name cannot start the filtering. A start
// that succeeds is kept even if the attach after it fails, and the next call then goes straight to
// the library.
RuveDodError RuveDodVDFMFilterAttachOne(DiskHandle handle, const char *name)
{
   static const char fn[] = "RuveDodVDFMFilterAttachOne";
   if (handle == nullptr || handle->filters == nullptr || name == nullptr) {
      return RUVEDOD_INVAL;
   }
   RuveDodVDFMContext *context = ContextOf(handle);
   if (!VDFMlib_IsValidFilterName(name)) {
      Log(VDFM_LOG_PREFIX "%s: Filter name %s is invalid.\n", fn, name);
      return RUVEDOD_INVAL;
   }
   /* The read-modify-write filter is the framework's own, never one that a disk names. */
   if (strcasecmp(name, "rmwfilter") == 0) {
      const RuveDodError err = RUVEDOD_NOTSUPPORTED;
      Log(VDFM_LOG_PREFIX "%s: Cannot explicitly attach RMWfilter for disk handle %p failed: %s "
                          "(0x%x).\n",
          fn, handle, RuveDod_Err2String(err), err);
      return err;
   }
   // The first acceptable name pays for the check and the start; later names on the same handle
   // skip both.
   if (!context->started) {
      const RuveDodError err = StartFiltering(handle, context, fn);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   // Asked after the start, and answered as an error, not as success: attaching the same name
   // twice without a detach between gives INVAL the second time.
   if (VDFMlib_IsFilterAttached(context->vdfmContext, name)) {
      Log(VDFM_LOG_PREFIX "%s: Filter %s is already attached.\n", fn, name);
      return RUVEDOD_INVAL;
   }
   const ObjLibError objErr = VDFMlib_FilterAttach(context->vdfmContext, name);
   if (objErr != OBJLIB_SUCCESS) {
      Log(VDFM_LOG_PREFIX "%s: VDFMlib_FilterAttach failed for filter name %s: %s (0x%I64x).\n",
          fn, name, ObjLib_ErrorMessage(objErr), static_cast<unsigned long long>(objErr));
      return RuveDod_MakeErrorFromObjLib(objErr);
   }
   return RUVEDOD_SUCCESS;
}

// Tests the host, the open flags and the create type first, as these need no disk information, and
// builds the full information only for the last test. It changes nothing on the handle.
RuveDodError RuveDodVDFMIsAttachAllowed(DiskHandle handle)
{
   static const char fn[] = "RuveDodVDFMIsAttachAllowed";
   if (handle == nullptr || handle->filters == nullptr) {
      return RUVEDOD_INVAL;
   }
   const RuveDodVDFMContext *context = ContextOf(handle);
   if (!VDFMlib_IsHyxHost()) {
      Log(VDFM_LOG_PREFIX "%s: Failing attempt to attach VDFM filters on a non-Hyx host.\n", fn);
      return RUVEDOD_NOTSUPPORTED;
   }
   if ((handle->flags & RUVEDOD_OPEN_HOSTED_IO) != 0) {
      Log(VDFM_LOG_PREFIX "%s: Failing attempt to attach VDFM filters on a disk opened with "
                          "OPEN_HOSTED_IO.\n",
          fn);
      return RUVEDOD_NOTSUPPORTED;
   }
   if (!RuveDodCreateTypeIsFiltersAllowed(context->createType)) {
      const char *typeName = RuveDodCreateTypeName(context->createType);
      Log(VDFM_LOG_PREFIX "%s: Failing attempt to attach VDFM filters on a disk with "
                          "incompatible create type %s.\n",
          fn, typeName != nullptr ? typeName : "(null)");
      return RUVEDOD_NOTSUPPORTED;
   }
   RuveDodInfo *info = nullptr;
   // The caller sees NOTSUPPORTED whatever went wrong here; the real error is only in the log. A
   // failed call leaves info null, so there is nothing to free.
   const RuveDodError err = RuveDod_GetInfo(handle, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB_VDFM   :%s: Failed to get disk info: \"%s\" (%d).\n", fn,
          RuveDod_Err2String(err), err);
      return RUVEDOD_NOTSUPPORTED;
   }
   // The answer is kept in a local so that the information can be freed once, before the two ways
   // out part.
   const bool ostrel = VDFMlib_IsOstrelDisk(handle, info);
   RuveDod_FreeInfo(info);
   if (ostrel) {
      Log("RUVEDOD-LIB_VDFM   :%s: IO filters are not supported on Ostrel.\n", fn);
      return RUVEDOD_NOTSUPPORTED;
   }
   return RUVEDOD_SUCCESS;
}

} // extern "C"

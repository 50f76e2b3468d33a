/*
 * Object parameters of new disks and the creation of their files with the configured
 * permissions.
 */
#include <atomic>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodObjType.h"
#include "ruvedod/base/ruveDodState.h"

// Builds the object parameters of a disk and creates its file with the configured mode.
// RuveDod_CreateObjExtParams settles the backing type first and then asks the object library for
// the parameters. RuveDodCreateObjectWithPermHint takes the type from the path instead, fills a
// create request and passes it to RuveDodGetCreatePermissions, which sets the mode and creates the
// object, or hands the request to the registered hook. Object-library results become RuveDod
// errors before they are returned.
#define CREATE_LOG_PREFIX "RUVEDOD-LIB_CREATE   : "

namespace {

/* The object class of disk files. */
const uint32_t kDiskObjectClass = 1;

// Atomic, so the hook can be replaced while another thread is creating an object; NULL means none
// is registered.
std::atomic<RuveDodPermissionHook> gPermissionHook{nullptr};

} // namespace

extern "C" void RuveDodSetPermissionHook(RuveDodPermissionHook hook)
{
   gPermissionHook.store(hook);
}

extern "C" RuveDodError RuveDod_CreateObjExtParams(const char *name, uint32_t createType,
                                                   ObjLibObjType objType, const char *policy,
                                                   const DDB *backendParams,
                                                   ObjLibExtParams **out)
{
   if (name == nullptr || out == nullptr) {
      return RUVEDOD_INVAL;
   }
   *out = nullptr;
   // Only an invalid type is replaced by a default. A valid type that the create type does not
   // allow is refused with RUVEDOD_NOTSUPPORTED, not swapped, and *out is still NULL on either
   // failure.
   if (!ObjLib_IsValidObjType(objType)) {
      Log(CREATE_LOG_PREFIX "CreateObjExtParams: Object backing type %u is invalid. Figuring "
                            "out the most suitable backing type...\n",
          static_cast<uint32_t>(objType));
      int32_t chosen = 0;
      RuveDodError error = RuveDodGetDefaultObjectType(name, createType, &chosen);
      if (!RuveDod_IsSuccess(error)) {
         Log("RUVEDOD-LIB_CREATE   :%s : failed to determine the object type : %s (%d)\n",
             "RuveDod_CreateObjExtParams", RuveDod_Err2String(error), error);
         return error;
      }
      objType = chosen;
   } else if (!RuveDodIsObjectTypeAllowed(createType, objType)) {
      const char *backend = ObjLib_GetBackendName(objType);
      Log(CREATE_LOG_PREFIX "Object backing type '%s' not supported.\n",
          backend != nullptr ? backend : "");
      return RUVEDOD_NOTSUPPORTED;
   }
   ObjLibError result =
      ObjLib_CreateExtParams(name, objType, kDiskObjectClass, 0, policy, backendParams, out);
   return RuveDod_MakeErrorFromObjLib(result);
}

// Besides choosing action and mode this performs the create, so objID, access and extParams must
// be filled in before the call.
extern "C" RuveDodError RuveDodGetCreatePermissions(ObjLibCreateParams *request,
                                                    const char *hint, uint8_t truncate)
{
   if (request == nullptr) {
      return RUVEDOD_INVAL;
   }
   request->action = truncate ? FILEIO_ACTION_CREATE_TRUNCATE : FILEIO_ACTION_CREATE_NEW;
   switch (RuveDodLibSettings.createPermissionMode) {
   case RUVEDOD_PERM_OWNER:
      request->mode = 0600;
      break;
   case RUVEDOD_PERM_EVERYONE:
      request->mode = 0666;
      break;
   case RUVEDOD_PERM_OWNER_LOGGED:
      Log(CREATE_LOG_PREFIX "Cannot get file permission (hint '%s'), using default\n",
          hint != nullptr ? hint : "<none>");
      request->mode = 0600;
      break;
   default: {
      // Loaded once, so the NULL test and the call use the same pointer even if the hook changes
      // in between. The hook's result is the answer: ObjLib_Create below is not reached, and mode
      // is still as the caller left it.
      RuveDodPermissionHook hook = gPermissionHook.load();
      return hook != nullptr ? hook(request, hint, 1) : RUVEDOD_INVAL;
   }
   }
   ObjLibError result = ObjLib_Create(request);
   if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      Log(CREATE_LOG_PREFIX "Cannot create the requested object : %s (%I64u)\n",
          ObjLib_ErrorMessage(result), result);
   }
   return RuveDod_MakeErrorFromObjLib(result);
}

extern "C" RuveDodError RuveDodCreateObjectWithPermHint(const char *path, const char *hint)
{
   if (path == nullptr) {
      return RUVEDOD_INVAL;
   }
   uint32_t type = 0;
   ObjLibError result = ObjLib_GetObjTypeByPath(path, &type);
   ObjLibExtParams *extParams = nullptr;
   if (ObjLib_ErrorKind(result) == OBJLIB_SUCCESS) {
      result = ObjLib_CreateExtParams(path, static_cast<ObjLibObjType>(type), kDiskObjectClass,
                                      0, nullptr, nullptr, &extParams);
   }
   // One check covers both calls, since the parameters are requested only after the type lookup
   // succeeded.
   if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      Log(CREATE_LOG_PREFIX "Cannot create the requested object : %s (%I64u)\n",
          ObjLib_ErrorMessage(result), result);
      return RuveDod_MakeErrorFromObjLib(result);
   }
   ObjLibCreateParams request = {};
   request.objID = Mem_StrdupOrPanic(path);
   request.access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
   request.extParams = extParams;
   RuveDodError error = RuveDodGetCreatePermissions(&request, hint, 1);
   // The path copy and the parameters are released whether or not the create succeeded, so a hook
   // must not keep pointers to them.
   Mem_Free(request.objID);
   ObjLib_FreeExtParams(&extParams);
   return error;
}

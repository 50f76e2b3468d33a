/*
 * The sidecar set and the close, delete and lookup of its entries.
 */
#include "ruvedod/tracking/sidecarLib.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "misc/container/hashTable.h"
#include "objlib/objDescLib.h"
#include "objlib/objLib.h"
#include "platform/platformError.h"

namespace {

constexpr uint32_t kSidecarBuckets = 32;
/* Win32 ERROR_HANDLE_EOF, the one operating-system error a deletion reports as end of file. */
constexpr uint32_t kOsErrorHandleEof = 38;

// Looks an entry up without logging. A NULL set or key counts as not found, so callers need no
// check of their own. The record returned still belongs to the set and must not be used once its
// entry is deleted.
SidecarInfo *Find(const SidecarSet *set, const char *key)
{
   void *value = nullptr;
   if (set == nullptr || key == nullptr || !HashTable_Lookup(set->table, key, &value)) {
      return nullptr;
   }
   return static_cast<SidecarInfo *>(value);
}

// Lookup for callers that treat a missing entry as an error; fn puts the caller's name in the log
// line. Sidecar_Exists goes through Find instead, because absence is an ordinary answer there.
SidecarInfo *FindOrLog(const SidecarSet *set, const char *key, const char *fn)
{
   SidecarInfo *info = Find(set, key);
   if (info == nullptr) {
      Log("%s: There is no sidecar configured for key %s.\n", fn, key != nullptr ? key : "NULL");
   }
   return info;
}

} // namespace

extern "C" {

SidecarSet *Sidecar_CreateSet(void)
{
   SidecarSet *set = static_cast<SidecarSet *>(Mem_CallocOrPanic(1, sizeof(SidecarSet)));
   // The free function makes the table the owner of its records: dropping an entry also closes its
   // handle and frees its strings, so no caller frees a record itself.
   set->table = HashTable_Alloc(kSidecarBuckets, HASH_ISTRING_KEY, SidecarFreeSidecarInfo);
   return set;
}

void Sidecar_DestroySet(SidecarSet *set)
{
   if (set == nullptr) {
      return;
   }
   // The table goes first because it is reached through the set, and freeing its records closes
   // the handles that are still open.
   HashTable_Free(set->table);
   Mem_Free(set);
}

ObjLibError Sidecar_List(const SidecarSet *set, SidecarInfo ***infos, uint32_t *count)
{
   if (set == nullptr || infos == nullptr || count == nullptr) {
      return OBJLIB_INVALID;
   }
   void **values = nullptr;
   size_t n = 0;
   // The array is a snapshot of pointers to records the set still owns; a pointer goes stale as
   // soon as its entry is deleted.
   HashTable_ListValues(set->table, &values, &n);
   *infos = reinterpret_cast<SidecarInfo **>(values);
   *count = static_cast<uint32_t>(n);
   return OBJLIB_SUCCESS;
}

bool Sidecar_HasAny(const SidecarSet *set)
{
   return set != nullptr && HashTable_Count(set->table) > 0;
}

ObjLibError SidecarAddInt(SidecarSet *set, const char *key, const char *path, uint32_t objHandle)
{
   if (set == nullptr || key == nullptr || path == nullptr) {
      return OBJLIB_INVALID;
   }
   // The lookup ignores case, so adding "ABC" after "abc" is refused here and the first entry
   // keeps its path and handle.
   if (Find(set, key) != nullptr) {
      Log("%s: Duplicate filter names detected, '%s'.\n", "SidecarAddInt", key);
      return OBJLIB_INVALID;
   }
   // The record gets its own copies before the insert, and the insert passes the copied key, since
   // the table's key has to live as long as the record and not as long as the caller's string.
   SidecarInfo *info = static_cast<SidecarInfo *>(Mem_CallocOrPanic(1, sizeof(SidecarInfo)));
   info->key = Mem_StrdupOrPanic(key);
   info->path = Mem_StrdupOrPanic(path);
   info->objHandle = objHandle;
   (void)HashTable_Insert(set->table, info->key, info);
   return OBJLIB_SUCCESS;
}

ObjLibError Sidecar_Add(SidecarSet *set, const char *key, const char *path)
{
   return SidecarAddInt(set, key, path, 0);
}

void SidecarFreeSidecarInfo(void *value)
{
   SidecarInfo *info = static_cast<SidecarInfo *>(value);
   if (info == nullptr) {
      return;
   }
   // Handle 0 means closed. Code that closes a handle by another route has to zero this field, or
   // the same handle would be closed a second time here.
   if (info->objHandle != 0) {
      (void)ObjLib_Close(&info->objHandle);
   }
   Log_Level(1545, "%s: Freeing KEY = '%s' sidecar Path = '%s'\n", "SidecarFreeSidecarInfo",
             info->key, info->path != nullptr ? info->path : "NULL");
   Mem_Free(info->key);
   Mem_Free(info->path);
   Mem_Free(info);
}

// Works with or without a set. Without one the key serves only the log text; with one the entry is
// checked before anything is closed, so a refused call leaves both the handle and the entry as
// they were.
ObjLibError Sidecar_Close(SidecarSet *set, const char *key, uint32_t *objHandle)
{
   static const char kFn[] = "Sidecar_Close";
   if (objHandle == nullptr || *objHandle == 0) {
      return OBJLIB_INVALID;
   }
   SidecarInfo *info = nullptr;
   if (set != nullptr) {
      info = FindOrLog(set, key, kFn);
      if (info == nullptr) {
         return OBJLIB_INVALID;
      }
      // An entry that is already closed holds 0, and *objHandle is known to be nonzero by now, so
      // a second close through the same key is refused here as well.
      if (info->objHandle != *objHandle) {
         Log("%s: Invalid object handle for key %s.\n", kFn, key);
         return OBJLIB_INVALID;
      }
   }
   const ObjLibError err = ObjLib_Close(objHandle);
   if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
      Log("%s: Failed to close sidecar object handle for key '%s', %s (%I64x).\n", kFn,
          key != nullptr ? key : "NULL", ObjLib_ErrorMessage(err), err);
      // On failure the entry keeps its handle, so the set still counts the sidecar as open and
      // tries the close again when the record is freed.
      return err;
   }
   if (info != nullptr) {
      info->objHandle = 0;
   }
   return OBJLIB_SUCCESS;
}

ObjLibError Sidecar_DeleteFile(const char *path)
{
   if (path == nullptr) {
      return OBJLIB_INVALID;
   }
   // A descriptor only points at an object, so it has to be removed through the descriptor
   // library; a plain file removal is used for everything else.
   if (ObjDescLib_IsObjectDescriptor(path)) {
      return ObjDescLib_UnlinkIgnoreMissing(path, 0, nullptr);
   }
   if (File_RemoveIfPresent(path) == 0) {
      return OBJLIB_SUCCESS;
   }
   // Read straight after the failed removal, before another call can replace the thread's last
   // error. Code 38 becomes OBJLIB_READEOF; any other code, 5 for example, becomes an OBJLIB_OS
   // error with 5 as its detail.
   const uint32_t osError = Platform_GetLastError();
   return osError == kOsErrorHandleEof ? static_cast<ObjLibError>(OBJLIB_READEOF)
                                       : ObjLib_MakeError(OBJLIB_OS, osError);
}

ObjLibError Sidecar_DeleteByInfo(SidecarInfo *info)
{
   static const char kFn[] = "Sidecar_DeleteByInfo";
   if (info == nullptr) {
      return OBJLIB_INVALID;
   }
   // The file is closed before it is deleted. The result of the close is ignored and the field is
   // zeroed either way, so freeing the record later does not close the handle again.
   if (info->objHandle != 0) {
      Warning("%s: Sidecar file '%s' is currently open, closing it before deleting it.\n", kFn,
              info->path);
      (void)ObjLib_Close(&info->objHandle);
      info->objHandle = 0;
   }
   const ObjLibError err = Sidecar_DeleteFile(info->path);
   if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
      Log("%s: Failed to delete the sidecar file '%s', '%s' (%I64x).\n", kFn, info->path,
          ObjLib_ErrorMessage(err), err);
   }
   return err;
}

ObjLibError Sidecar_Delete(SidecarSet *set, const char *key, uint8_t *deleted)
{
   if (deleted != nullptr) {
      *deleted = 0;
   }
   SidecarInfo *info = FindOrLog(set, key, "Sidecar_Delete");
   if (info == nullptr) {
      return OBJLIB_INVALID;
   }
   // The file is deleted before the entry. If that fails the entry survives with its path, and the
   // caller can try again under the same key, though an open handle has been closed by then.
   const ObjLibError err = Sidecar_DeleteByInfo(info);
   if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
      return err;
   }
   (void)HashTable_Delete(set->table, key);
   if (deleted != nullptr) {
      *deleted = 1;
   }
   return OBJLIB_SUCCESS;
}

ObjLibError Sidecar_DeleteAll(SidecarSet *set, uint8_t *deleted)
{
   if (deleted != nullptr) {
      *deleted = 0;
   }
   // A NULL or empty set is a success, but *deleted stays 0 because nothing was removed.
   if (!Sidecar_HasAny(set)) {
      Log_Level(1545, "%s: There is no sidecar configured.\n", "Sidecar_DeleteAll");
      return OBJLIB_SUCCESS;
   }
   SidecarInfo **infos = nullptr;
   uint32_t count = 0;
   (void)Sidecar_List(set, &infos, &count);
   ObjLibError err = OBJLIB_SUCCESS;
   // Each entry is dropped right after its own file. If the second of three deletions fails, the
   // first entry is gone, the second and third remain, and *deleted stays 0.
   for (uint32_t i = 0; i < count; i++) {
      err = Sidecar_DeleteByInfo(infos[i]);
      if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
         break;
      }
      (void)HashTable_Delete(set->table, infos[i]->key);
   }
   // Only the array is released here; the records belong to the table.
   Mem_Free(infos);
   if (ObjLib_ErrorKind(err) == OBJLIB_SUCCESS && deleted != nullptr) {
      *deleted = 1;
   }
   return err;
}

// Both outputs are optional and are left untouched when the key is absent. The handle is handed
// out as stored, so 0 tells the caller that the sidecar is known but closed.
bool Sidecar_Exists(const SidecarSet *set, const char *key, char **path, uint32_t *objHandle)
{
   const SidecarInfo *info = Find(set, key);
   if (info == nullptr) {
      return false;
   }
   Log_Level(1545, "%s: Found sidecar '%s' corresponding to filter '%s'\n", "Sidecar_Exists",
             info->path, key);
   if (path != nullptr) {
      *path = Mem_StrdupOrPanic(info->path);
   }
   if (objHandle != nullptr) {
      *objHandle = info->objHandle;
   }
   return true;
}

// Changes the record only: no file is moved, and an open handle stays as it is. Later deletions by
// key use the new path.
ObjLibError Sidecar_UpdatePath(SidecarSet *set, const char *key, const char *newPath)
{
   SidecarInfo *info = FindOrLog(set, key, "Sidecar_UpdatePath");
   if (info == nullptr) {
      return OBJLIB_INVALID;
   }
   if (newPath == nullptr) {
      return OBJLIB_INVALID;
   }
   Mem_Free(info->path);
   info->path = Mem_StrdupOrPanic(newPath);
   return OBJLIB_SUCCESS;
}

ObjLibError Sidecar_UpdateVmId(const char *sidecarPath, const char *diskObjId)
{
   static const char kFn[] = "Sidecar_UpdateVmId";
   // The VM id is copied only between objects, so a disk on another backend or a plain-file
   // sidecar leaves nothing to do and counts as success.
   if (sidecarPath == nullptr || diskObjId == nullptr || !ObjLib_IsDreenBackend(diskObjId) ||
       !ObjDescLib_IsObjectDescriptor(sidecarPath)) {
      return OBJLIB_SUCCESS;
   }
   char *sidecarObjId = nullptr;
   ObjLibError err = ObjDescLib_ReadDescriptor(sidecarPath, &sidecarObjId);
   if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
      Log("%s: Failed to get object Id for sidecar path: %s err: %s\n", kFn, sidecarPath,
          ObjLib_ErrorMessage(err));
      // Success in spite of the failed read: the caller's operation must not fail because of the
      // VM id. The update below is treated the same way.
      return OBJLIB_SUCCESS;
   }
   err = ObjLib_UpdateVmId(diskObjId, sidecarObjId);
   if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
      Log("%s: Failed to update TNX_VmID for sidecar object: %s err: %s\n", kFn, sidecarObjId,
          ObjLib_ErrorMessage(err));
   }
   Mem_Free(sidecarObjId);
   return OBJLIB_SUCCESS;
}

} // extern "C"

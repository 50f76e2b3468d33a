/*
 * Creating and opening sidecar files: plain files through the object library, object
 * descriptors through the descriptor library.
 */
#include "base/log.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "misc/container/hashTable.h"
#include "objlib/objDescLib.h"
#include "objlib/objLib.h"
#include "ruvedod/tracking/sidecarLib.h"

namespace {

// The helpers log under these two names instead of their own, so search the log for these strings
// and not for CreateDescriptor or OpenFile.
constexpr char kCreateFn[] = "SidecarCreateInt";
constexpr char kOpenFn[] = "SidecarOpenInt";
/* Every sidecar open asks for unbuffered I/O. */
constexpr uint32_t kUnbuffered = 0x10;

/* The generic FileIO failure with "exists" as its detail. */
bool IsExistsError(ObjLibError err)
{
   // Both parts are compared because the kind alone covers every FileIO failure; only the detail
   // tells an existing file from, say, a refused access.
   return ObjLib_ErrorKind(err) == OBJLIB_FILEIO && ObjLib_ErrorDetail(err) == FILEIO_EXISTS;
}

// Creates an object and its descriptor, and copes with a descriptor that is already there. One
// with a working object is accepted as it stands, without applying size or allocType; one whose
// object fails the check is unlinked and the creation is tried once more.
ObjLibError CreateDescriptor(const char *path, uint64_t size, uint32_t action,
                             KeySafeUserRing *openContext)
{
   // Action 3 gives allocType 2; actions 0 and 2 both give 3.
   const uint32_t allocType = action == SIDECAR_ACTION_CREATE_THIN ? 2 : 3;
   Log_Level(1544, "%s: Creating '%s' allocType %d size %I64u.\n", kCreateFn, path, allocType,
             size);
   ObjLibError err =
      ObjDescLib_CreateEx(path, nullptr, OBJLIB_CLASS_VMFD, allocType, size, openContext);
   // Success leaves here too, as does any failure other than "exists".
   if (!IsExistsError(err)) {
      return err;
   }
   Warning("%s: Sidecar file '%s' already exist.\n", kCreateFn, path);
   if (ObjLib_ErrorKind(ObjDescLib_CheckObject(path)) == OBJLIB_SUCCESS) {
      return OBJLIB_SUCCESS;
   }
   (void)ObjDescLib_Unlink(path, 1, nullptr);
   err = ObjDescLib_CreateEx(path, nullptr, OBJLIB_CLASS_VMFD, allocType, size, openContext);
   if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
      Log("%s: Failed to create object backed sidecar descriptor '%s' (%I64u bytes) : %s "
          "(%I64x).\n",
          kCreateFn, path, size, ObjLib_ErrorMessage(err), err);
   }
   return err;
}

// Takes no size: a plain file is created first and gets its length in AfterOpen, once there is a
// handle to truncate.
ObjLibError CreatePlainFile(const char *path, KeySafeUserRing *openContext)
{
   ObjLibExtParams *ext = nullptr;
   ObjLibError err = ObjLib_CreateExtParams(path, OBJLIB_TYPE_FILE, OBJLIB_CLASS_VMFD, 3,
                                            nullptr, nullptr, &ext);
   if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
      Log("%s: Failed to get params for '%s', %s (%I64x).\n", kCreateFn, path,
          ObjLib_ErrorMessage(err), err);
      return err;
   }
   // The ring is only lent to the parameters for the create call. It is taken out again before
   // they are freed, on success and on failure, because it belongs to the caller.
   ext->userRing = openContext;
   ObjLibCreateParams params = {};
   params.objID = const_cast<char *>(path);
   params.action = FILEIO_ACTION_OPEN_CREATE;
   params.access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
   params.mode = 0600;
   params.extParams = ext;
   err = ObjLib_Create(&params);
   if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
      Log("%s: Failed to create sidecar file '%s', '%s' (%I64x).\n", kCreateFn, path,
          ObjLib_ErrorMessage(err), err);
   }
   ext->userRing = nullptr;
   ObjLib_FreeExtParams(&ext);
   return err;
}

// The caller decides which library opens the path and passes that in descriptor. Failures are
// logged here, so callers need not log the flags again.
ObjLibError OpenFile(const char *path, bool descriptor, uint32_t flags,
                     KeySafeUserRing *openContext, uint32_t *handle)
{
   ObjLibError err;
   if (descriptor) {
      err = ObjDescLib_OpenWithKey(path, flags, openContext, handle);
      if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
         Log("%s: Failed to open sidecar descriptor '%s' with flags %x, %s (%I64x).\n", kOpenFn,
             path, flags, ObjLib_ErrorMessage(err), err);
      }
      return err;
   }
   ObjLibOpenParams params = {};
   params.path = path;
   params.flags = flags;
   params.action = FILEIO_ACTION_OPEN;
   params.objClass = OBJLIB_CLASS_VMFD;
   params.userRing = openContext;
   err = ObjLib_Open(&params, handle);
   if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
      Log("%s: Failed to open sidecar file '%s' with flags %x, %s (%I64x).\n", kOpenFn, path,
          flags, ObjLib_ErrorMessage(err), err);
   }
   return err;
}

/* After a failed open with action 2: whether the sidecar is to be made anew. */
bool ShouldRecreate(const char *path, bool descriptor)
{
   // A missing file can be made anew without losing anything, and this test comes first because
   // the object check below needs a descriptor to read.
   if (!File_Exists(path)) {
      return true;
   }
   // A plain file that exists, or a descriptor whose object is fine, failed to open for some other
   // reason, such as a wrong key or a lock. Recreating it could destroy good data, so the open
   // error stands. Only a broken descriptor is unlinked and replaced.
   if (!descriptor || ObjLib_ErrorKind(ObjDescLib_CheckObject(path)) == OBJLIB_SUCCESS) {
      return false;
   }
   (void)ObjDescLib_Unlink(path, 0, nullptr);
   return true;
}

/* A freshly opened handle: sized, and recorded in the set. */
ObjLibError AfterOpen(SidecarSet *set, const char *key, const char *path, uint64_t size,
                      uint32_t action, bool descriptor, uint32_t handle)
{
   static const char kFn[] = "Sidecar_Open";
   // Descriptors received their size at creation, so only plain files are sized here. With action
   // 0 and size 4096 the file becomes 4096 bytes long; size 0 leaves its length alone.
   if (action == SIDECAR_ACTION_CREATE && !descriptor && size != 0) {
      const ObjLibError err = ObjLib_Truncate(handle, size, 0);
      if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
         Log("%s: Failed to truncate the sidecar file '%s': %s (%I64x).\n", kFn, path,
             ObjLib_ErrorMessage(err), err);
         return err;
      }
   }
   // The handle is recorded only after sizing has succeeded. A failed truncate therefore leaves no
   // entry holding a handle that Sidecar_Open is about to close.
   if (set == nullptr) {
      return OBJLIB_SUCCESS;
   }
   void *value = nullptr;
   if (HashTable_Lookup(set->table, key, &value)) {
      // An entry that is already present takes the handle only; its stored path is not compared
      // with path or changed.
      static_cast<SidecarInfo *>(value)->objHandle = handle;
      return OBJLIB_SUCCESS;
   }
   const ObjLibError err = SidecarAddInt(set, key, path, handle);
   if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
      Log("%s: Failed to add new sidecar '%s' with path '%s', %s ((%I64x).\n", kFn, key, path,
          ObjLib_ErrorMessage(err), err);
   }
   return err;
}

} // namespace

extern "C" {

ObjLibError SidecarCreateInt(const char *path, uint64_t size, uint32_t action,
                             KeySafeUserRing *openContext)
{
   if (path == nullptr) {
      return OBJLIB_INVALID;
   }
   // The path alone decides the route. The plain route ignores size and action, which Sidecar_Open
   // deals with after the creation.
   return ObjDescLib_IsObjectDescriptor(path) ? CreateDescriptor(path, size, action, openContext)
                                              : CreatePlainFile(path, openContext);
}

// Runs create, open and AfterOpen in turn. *objHandle is written only when all of them succeed; a
// failure after the file was made or opened leaves the loop by break, so that the end of the
// function can undo it.
ObjLibError Sidecar_Open(SidecarSet *set, const char *key, const char *path, uint64_t size,
                         uint32_t openFlags, uint32_t action, KeySafeUserRing *openContext,
                         uint32_t *objHandle)
{
   static const char kFn[] = "Sidecar_Open";
   // The key may be NULL only without a set, where it is used for nothing but the log.
   if (path == nullptr || objHandle == nullptr || (set != nullptr && key == nullptr)) {
      return OBJLIB_INVALID;
   }
   Log_Level(1544, "%s: '%s' sidecarKey '%s' openFlags %u openAction %d size %I64u.\n", kFn,
             path, key != nullptr ? key : "NULL", openFlags, action, size);
   if (action > SIDECAR_ACTION_CREATE_THIN) {
      Log("%s: Failed to open sidecar '%s', invalid sidecar open action %d.\n", kFn, path,
          action);
      return OBJLIB_INVALID;
   }
   // True when this call makes the file: from the start for actions 0 and 3, after a failed open
   // for action 2, never for action 1. It selects the creation step and later the deletion on
   // failure.
   bool created = action == SIDECAR_ACTION_CREATE || action == SIDECAR_ACTION_CREATE_THIN;
   uint32_t handle = 0;
   ObjLibError err = OBJLIB_SUCCESS;
   // Runs at most twice. For action 2 on a missing path, the first pass fails to open and sets
   // created; the second creates and opens the file, and a failure there ends the loop because
   // created is now true.
   for (;;) {
      if (created) {
         err = SidecarCreateInt(path, size, action, openContext);
         if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
            return err;
         }
      }
      const bool descriptor = ObjDescLib_IsObjectDescriptor(path);
      // Thin allocation with a size exists only for descriptors. A plain file has already been
      // created at this point, so the break is needed to have it deleted; with size 0 the open
      // goes ahead.
      if (action == SIDECAR_ACTION_CREATE_THIN && !descriptor && size != 0) {
         err = OBJLIB_UNSUPP;
         break;
      }
      err = OpenFile(path, descriptor, openFlags | kUnbuffered, openContext, &handle);
      if (ObjLib_ErrorKind(err) == OBJLIB_SUCCESS) {
         err = AfterOpen(set, key, path, size, action, descriptor, handle);
         if (ObjLib_ErrorKind(err) == OBJLIB_SUCCESS) {
            *objHandle = handle;
            return OBJLIB_SUCCESS;
         }
         break;
      }
      // Cleared so that the cleanup below cannot close a value left behind by a failed open.
      handle = 0;
      if (created) {
         Log("%s: Failed to open newly created sidecar '%s', '%s' (%I64x).\n", kFn, path,
             ObjLib_ErrorMessage(err), err);
         break;
      }
      if (action != SIDECAR_ACTION_OPEN_CREATE || !ShouldRecreate(path, descriptor)) {
         // Nothing was created and nothing is open, so there is nothing to undo.
         return err;
      }
      created = true;
   }
   // The handle is closed before the file is deleted, since an open file may refuse deletion. A
   // failed truncate or a failed entry in the set arrives here with the handle still open.
   if (handle != 0) {
      (void)ObjLib_Close(&handle);
   }
   if (created) {
      // A failed deletion is only logged; the caller gets the error that caused the cleanup.
      const ObjLibError delErr = Sidecar_DeleteFile(path);
      if (ObjLib_ErrorKind(delErr) != OBJLIB_SUCCESS) {
         Warning("%s: Failed to delete sidecar file '%s', %s (%I64x).\n", kFn, path,
                 ObjLib_ErrorMessage(delErr), delErr);
      }
   }
   return err;
}

} // extern "C"

/*
 * The sidecars of a disk handle: the set's lifetime, the "sidecars" entry, file names, and
 * opening and closing one sidecar.
 */
#include "ruvedod/ops/ruveDodSidecar.h"

#include <cctype>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoKeyedData.h"
#include "crypto/hashWin32.h"
#include "file/file.h"
#include "keyLocator/keySafe.h"
#include "misc/codec/random.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodError.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/tracking/sidecarLib.h"
#include "string/str.h"

// Ties the set of sidecars on a disk handle to the "sidecars" entry in the disk's database.
// Loading reads the entry, splits it into keys and names, and places the names in the directory of
// the top descriptor; creating a sidecar or renaming the entries goes the other way, from the set
// back to the entry. The set hangs on handle->sidecars, and a null there means that none was
// loaded, so opening and closing a sidecar fail with NOIO until RuveDodSidecarInit has built one.
// File names are derived from the disk path and the key, which lets them be computed again when
// the disk's path changes.
#define SIDECAR_LOG_PREFIX "RUVEDOD-LIB_SIDECAR : "

namespace {

constexpr char kEntryKey[] = "sidecars";
constexpr uint32_t kRandomAttempts = 11;

SidecarSet *SetOf(DiskHandle handle)
{
   return static_cast<SidecarSet *>(handle->sidecars);
}

std::string Trim(const std::string &text)
{
   size_t begin = 0;
   size_t end = text.size();
   // The cast matters: isspace is undefined for negative values, which a plain char can hold for
   // bytes above 127.
   while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) {
      begin++;
   }
   while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) {
      end--;
   }
   return text.substr(begin, end - begin);
}

/* The directory of an absolute path, without its trailing '/'. */
std::string DirOf(const std::string &path)
{
   // A file in the root, such as "/d.x", also gives an empty string, and joining it with "/" again
   // leads back to the root.
   const size_t slash = path.rfind('/');
   return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Gives the part after the last '/', so "/vm/d.x" becomes "d.x", a name without '/' is returned
// whole and a path ending in '/' gives an empty string.
std::string BaseOf(const std::string &path)
{
   const size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The base name of the disk as sidecar names use it: no extension, ',' and ';' made '_'. */
std::string SidecarBase(const std::string &diskPath)
{
   std::string base = BaseOf(diskPath);
   // Only the last extension goes: "a.b.x" becomes "a.b". The search runs on the base name, so a
   // dot in a directory name has no effect.
   const size_t dot = base.rfind('.');
   if (dot != std::string::npos) {
      base.erase(dot);
   }
   // Both characters are separators in the "sidecars" entry. Left in a file name, a ';' would
   // split one entry in two when RuveDodSidecarParseEntries reads it back.
   for (char &c : base) {
      if (c == ',' || c == ';') {
         c = '_';
      }
   }
   return base;
}

} // namespace

extern "C" {

// Loads the set from the disk database. A NOIO handle without a set is left as it is and counts as
// success, unless force is given; a handle that already has a set is loaded again even with NOIO.
RuveDodError RuveDodSidecarInit(DiskHandle handle, uint8_t force)
{
   static const char fn[] = "RuveDodSidecarInit";
   if (handle == nullptr) {
      return RUVEDOD_INVAL;
   }
   if (handle->sidecars == nullptr && (handle->flags & RUVEDOD_OPEN_NOIO) != 0 && force == 0) {
      return RUVEDOD_SUCCESS;
   }
   const RuveDodError err = RuveDodSidecarAddFromDDB(handle);
   // A failed database read returns before the old set is replaced, so the set is dropped here;
   // after any failed Init the handle has no sidecars.
   if (!RuveDod_IsSuccess(err)) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to load sidecar information: %s.\n", fn,
          RuveDod_Err2String(err));
      (void)RuveDodSidecarExit(handle);
   }
   return err;
}

RuveDodError RuveDodSidecarExit(DiskHandle handle)
{
   if (handle == nullptr) {
      return RUVEDOD_INVAL;
   }
   Sidecar_DestroySet(SetOf(handle));
   // Clearing the pointer makes later calls see a handle without a set instead of a destroyed one,
   // and allows a second Exit.
   handle->sidecars = nullptr;
   return RUVEDOD_SUCCESS;
}

// The set is gone by the time Init runs, so on a NOIO handle the result is no set at all unless
// force is nonzero.
RuveDodError RuveDodSidecarReinit(DiskHandle handle, uint8_t force)
{
   const RuveDodError err = RuveDodSidecarExit(handle);
   return err != RUVEDOD_SUCCESS ? err : RuveDodSidecarInit(handle, force);
}

// With diskDir "/vm", the value "a,x.vmfd; ;b,/old/y.vmfd" adds a at "/vm/x.vmfd", skips the blank
// piece and adds b at "/vm/y.vmfd" with a warning. Entries added before a failing one stay in the
// set, so the caller has to discard it, as RuveDodSidecarAddFromDDB does.
RuveDodError RuveDodSidecarParseEntries(const char *value, const char *diskDir, SidecarSet *set,
                                        const char *fn)
{
   if (value == nullptr || diskDir == nullptr || set == nullptr) {
      return RUVEDOD_INVAL;
   }
   const std::string text(value);
   size_t begin = 0;
   // The last piece has no ';' after it, so its end is the text's size and begin moves one past
   // that, which ends the loop. When the text ends in ';', begin equals the size for one more
   // round; substr allows that and the empty piece is skipped.
   while (begin <= text.size()) {
      size_t end = text.find(';', begin);
      if (end == std::string::npos) {
         end = text.size();
      }
      const std::string entry = text.substr(begin, end - begin);
      begin = end + 1;
      if (Trim(entry).empty()) {
         continue;
      }
      // The first comma separates key from name, so "k,a,b" gives the key "k" and the name "a,b".
      const size_t comma = entry.find(',');
      const std::string key = comma != std::string::npos ? Trim(entry.substr(0, comma)) : "";
      const std::string name = comma != std::string::npos ? Trim(entry.substr(comma + 1)) : "";
      if (key.empty() || name.empty()) {
         Log(SIDECAR_LOG_PREFIX "%s: Malformed sidecar DDB entry \"%s\".\n", fn, value);
         return RUVEDOD_INVAL;
      }
      const std::string base = BaseOf(name);
      // The directory in a name is dropped in either case; the warning is kept for one that
      // differs from the disk's directory, where the resulting path really changes.
      if (base != name && DirOf(name) != diskDir) {
         Warning(SIDECAR_LOG_PREFIX "%s: Sidecar name '%s' for key '%s' has path component, "
                                    "truncating it.\n",
                 fn, name.c_str(), key.c_str());
      }
      const std::string path = std::string(diskDir) + "/" + base;
      const ObjLibError objErr = Sidecar_Add(set, key.c_str(), path.c_str());
      if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to add sidecar entry for filter '%s': %s.\n", fn,
             key.c_str(), ObjLib_ErrorMessage(objErr));
         return RuveDodSidecarObjLibError(objErr);
      }
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDodSidecarAddFromDDB(DiskHandle handle)
{
   static const char fn[] = "RuveDodSidecarAddFromDDB";
   if (handle == nullptr) {
      return RUVEDOD_INVAL;
   }
   char *value = nullptr;
   /* A chain that keeps no disk database lists no sidecars. */
   RuveDodError err = handle->chain->ops->DBGet != nullptr
                         ? RuveDodDBGet(handle, kEntryKey, 0, &value)
                         : RUVEDOD_SUCCESS;
   if (!RuveDod_IsSuccess(err)) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to get value for DDB '%s':%s.\n", fn, kEntryKey,
          RuveDod_Err2String(err));
      return err;
   }
   // The old set is replaced only after the entry has been read, so a failed read leaves the
   // handle as it was.
   Sidecar_DestroySet(SetOf(handle));
   // A disk without the entry still gets an empty set. RuveDodSidecarOpenInt needs one to be there
   // before it can create the disk's first sidecar.
   handle->sidecars = Sidecar_CreateSet();
   if (value != nullptr) {
      std::string top;
      err = RuveDodSidecarTopPath(handle, fn, &top);
      if (RuveDod_IsSuccess(err)) {
         err = RuveDodSidecarParseEntries(value, DirOf(top).c_str(), SetOf(handle), fn);
      }
      Mem_Free(value);
      // A set filled only up to the failing entry is not kept, because writing it back would lose
      // the remaining entries.
      if (!RuveDod_IsSuccess(err)) {
         (void)RuveDodSidecarExit(handle);
      }
   }
   return err;
}

// The name depends on nothing but the disk's absolute path and the seed, so the same pair gives
// the same name each time. The result is not checked against existing files;
// RuveDodSidecarMakeFileNameRandom does that for its own names.
char *RuveDodSidecarMakeFileName(const char *diskPath, const char *seed)
{
   if (diskPath == nullptr || seed == nullptr) {
      return nullptr;
   }
   char *full = File_FullPath(diskPath);
   if (full == nullptr) {
      return nullptr;
   }
   const std::string path(full);
   Mem_Free(full);
   // The cleaned base goes into both the hash and the visible name, so the two agree whatever
   // separators the disk's name held.
   const std::string base = SidecarBase(path);
   CryptoHashState state;
   CryptoHash_InitSHA1(&state);
   CryptoHash_Update(&state, base.data(), base.size());
   CryptoHash_Update(&state, seed, strlen(seed));
   uint8_t digest[20];
   (void)CryptoHash_FinishSHA1(&state, digest);
   uint64_t value = 0;
   // Takes the first eight digest bytes with digest[0] as the lowest. A digest starting 01 02
   // followed by six zero bytes gives 0x201, printed as 0000000000000201; the other twelve bytes
   // are not used.
   for (int i = 7; i >= 0; i--) {
      value = value << 8 | digest[i];
   }
   return Str_AllocPrintfOrPanic(nullptr, "%s%c%s-%016I64x.%s", DirOf(path).c_str(), '/',
                                 base.c_str(), value, "vmfd");
}

char *RuveDodSidecarMakeFileNameRandom(const char *diskPath, const char *key)
{
   static const char fn[] = "RuveDodSidecarMakeFileNameRandom";
   if (diskPath == nullptr || key == nullptr) {
      return nullptr;
   }
   for (uint32_t attempt = 0; attempt < kRandomAttempts; attempt++) {
      std::string seed(key);
      uint8_t bytes[16];
      // The seed becomes the key followed by 32 hex digits. If no random bytes can be had, it
      // stays the bare key, and the name is then the one RuveDodSidecarOpenInt would derive for
      // that key.
      if (RandomBytesWin32(sizeof bytes, bytes)) {
         static const char kHex[] = "0123456789ABCDEF";
         for (uint8_t b : bytes) {
            // The high half of the byte comes first, so 0xAF adds "AF".
            seed += kHex[b >> 4];
            seed += kHex[b & 0xF];
         }
      } else {
         Log("%s: Random_Crypto failure!\n", fn);
      }
      char *name = RuveDodSidecarMakeFileName(diskPath, seed.c_str());
      // A null name means that the disk path could not be resolved, which another seed would not
      // change, so it is returned at once. Otherwise the first name not in use goes to the caller,
      // who frees it.
      if (name == nullptr || !File_Exists(name)) {
         return name;
      }
      Log("%s: File %s exists, retrying new file name.\n", fn, name);
      Mem_Free(name);
   }
   return nullptr;
}

uint32_t RuveDodSidecarOpenFlagsFromDiskFlags(uint32_t diskOpenFlags)
{
   // Read-only is tested first, so a disk opened with both RDONLY and MULTIWRITER gets 0x11 and
   // not 0x4013.
   const uint32_t objFlags = (diskOpenFlags & RUVEDOD_OPEN_RDONLY) != 0        ? 0x11
                             : (diskOpenFlags & RUVEDOD_OPEN_MULTIWRITER) != 0 ? 0x4013
                                                                               : 0x13;
   Log_Level(1544,
             SIDECAR_LOG_PREFIX "%s: Disk open flags: 0x%x sidecar obj open flags: 0x%x.\n",
             "RuveDodSidecarOpenFlagsFromDiskFlags", diskOpenFlags, objFlags);
   return objFlags;
}

RuveDodError RuveDodSidecarGetUserRing(DiskHandle handle, KeySafeUserRing **ring)
{
   static const char fn[] = "RuveDodSidecarGetUserRing";
   if (handle == nullptr || ring == nullptr) {
      return RUVEDOD_INVAL;
   }
   *ring = nullptr;
   DiskChain *chain = handle->chain;
   DiskChainInfo *info = nullptr;
   RuveDodError err = chain->ops->GetInfo(chain, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to get disk chain info : %s.\n", fn,
          RuveDod_Err2String(err));
      return err;
   }
   const DiskLinkInfo *top = info->linkInfo[0];
   if (top->encrypted) {
      // An encrypted link whose key is absent ends in NEEDKEY rather than in success with a null
      // ring, which would look like a plain disk to the caller.
      err = top->dataKey == nullptr || top->dataKey->key == nullptr
               ? RuveDod_MakeError(RUVEDOD_NEEDKEY, 0)
               : RuveDodCreateUserRingFromCipherCtx(top->dataKey->key, ring);
   }
   // The chain info is released only now because the ring is made from the cipher key that it
   // holds.
   chain->ops->FreeInfo(info);
   return err;
}

// Finds the path in the set, or derives one for a new key, then opens the object with the disk's
// key ring. Only a new key changes the disk's entry, and if that write fails the new sidecar is
// closed and deleted again.
RuveDodError RuveDodSidecarOpenInt(DiskHandle handle, const char *key, uint64_t size,
                                   uint32_t action, uint32_t *objHandle)
{
   static const char fn[] = "RuveDodSidecarOpenInt";
   if (handle == nullptr || key == nullptr || objHandle == nullptr) {
      return RUVEDOD_INVAL;
   }
   if (action > SIDECAR_ACTION_CREATE_THIN) {
      Log("%s: Failed to open sidecar '%s', invalid sidecar open action %d.\n", fn, key, action);
      return RUVEDOD_INVAL;
   }
   SidecarSet *set = SetOf(handle);
   if (set == nullptr) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to create/open sidecar file for '%s', no "
                             "sidecarcontext exists for this handle, %s.\n",
          fn, key, RuveDod_Err2String(RUVEDOD_NOIO));
      return RUVEDOD_NOIO;
   }
   std::string top;
   RuveDodError err = RuveDodSidecarTopPath(handle, fn, &top);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   const uint32_t objFlags = RuveDodSidecarOpenFlagsFromDiskFlags(handle->flags);
   char *known = nullptr;
   uint32_t openHandle = 0;
   std::string path;
   // The set returns the path as an allocation that is freed below, and an object handle that is
   // zero while the sidecar is not open.
   const bool inSet = Sidecar_Exists(set, key, &known, &openHandle);
   if (inSet) {
      path = known;
      Mem_Free(known);
      // The test is on the set alone: a key listed there cannot be created again, whether or not
      // its file is present.
      if (action == SIDECAR_ACTION_CREATE || action == SIDECAR_ACTION_CREATE_THIN) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to create file for '%s', %s.\n", fn, key,
             RuveDod_Err2String(RUVEDOD_FILEEXISTS));
         return RUVEDOD_FILEEXISTS;
      }
      // An open sidecar is shared: the caller gets the existing handle, and size and action have
      // no effect.
      if (openHandle != 0) {
         Log_Level(1545,
                   SIDECAR_LOG_PREFIX "%s: Sidecar file '%s' is already open, returning "
                                      "existing object handle.\n",
                   fn, path.c_str());
         *objHandle = openHandle;
         return RUVEDOD_SUCCESS;
      }
   } else if (action == SIDECAR_ACTION_OPEN) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to open sidecar file for '%s', %s.\n", fn, key,
          RuveDod_Err2String(RUVEDOD_FILENOTFOUND));
      return RUVEDOD_FILENOTFOUND;
   } else if ((handle->flags & RUVEDOD_OPEN_RDONLY) != 0) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to create sidecar file for '%s', %s.\n", fn, key,
          RuveDod_Err2String(RUVEDOD_RDONLY));
      return RUVEDOD_RDONLY;
   } else {
      // The key alone is the seed, so RuveDod_SidecarUpdateDDB can later compute the name again
      // from the disk's path and the key.
      char *made = RuveDodSidecarMakeFileName(top.c_str(), key);
      if (made == nullptr) {
         return RUVEDOD_INVAL;
      }
      path = made;
      Mem_Free(made);
   }
   KeySafeUserRing *ring = nullptr;
   err = RuveDodSidecarGetUserRing(handle, &ring);
   if (!RuveDod_IsSuccess(err)) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to get user ring for sidecar '%s': %s.\n", fn, key,
          RuveDod_Err2String(err));
      return err;
   }
   const ObjLibError objErr =
      Sidecar_Open(set, key, path.c_str(), size, objFlags, action, ring, objHandle);
   // The ring is needed only during the open and is destroyed whether that succeeded or not; for a
   // plain disk it is null.
   KeySafeUserRing_Destroy(ring);
   if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to open side car for filter '%s': %s.\n", fn, key,
          ObjLib_ErrorMessage(objErr));
      return RuveDodSidecarObjLibError(objErr);
   }
   // A key that came from the set needs no write to the disk database, which also lets existing
   // sidecars be opened on a read-only disk.
   if (inSet) {
      return RUVEDOD_SUCCESS;
   }
   err = RuveDodSidecarUpdateConfig(handle, set);
   if (!RuveDod_IsSuccess(err)) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to update descriptor file after adding the sidecar "
                             "'%s': %s.\n",
          fn, key, RuveDod_Err2String(err));
      (void)Sidecar_Close(set, key, objHandle);
      *objHandle = 0;
      // The cleanup runs in the order close, then delete, with the caller's handle set to zero so
      // that it does not name a closed object. A failed delete is only logged, and the error
      // returned stays that of the entry update.
      uint8_t deleted = 0;
      const ObjLibError delErr = Sidecar_Delete(set, key, &deleted);
      if (ObjLib_ErrorKind(delErr) != OBJLIB_SUCCESS) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to delete the sidecar '%s' during cleanup: %s.\n",
             fn, key, ObjLib_ErrorMessage(delErr));
      }
   }
   return err;
}

// Closes the object but leaves the "sidecars" entry alone, so the sidecar still belongs to the
// disk and can be opened again later.
RuveDodError RuveDod_SidecarClose(DiskHandle handle, const char *key, uint32_t *objHandle)
{
   static const char fn[] = "RuveDod_SidecarClose";
   if (!RuveDod_IsValidHandle(handle)) {
      Log(SIDECAR_LOG_PREFIX "%s: Invalid ruvedod handle.\n", fn);
      return RUVEDOD_INVAL;
   }
   if (SetOf(handle) == nullptr) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to close sidecar handle, there is no valid sidecar "
                             "context associated with this handle, %s.\n",
          fn, RuveDod_Err2String(RUVEDOD_NOIO));
      return RUVEDOD_NOIO;
   }
   const ObjLibError objErr = Sidecar_Close(SetOf(handle), key, objHandle);
   if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to close sidecar handle for key '%s', %s (%I64x).\n",
          fn, key != nullptr ? key : "NULL", ObjLib_ErrorMessage(objErr), objErr);
      return RuveDodSidecarObjLibError(objErr);
   }
   return RUVEDOD_SUCCESS;
}

// Rebuilds the whole value from the set instead of editing the stored one. Two sidecars give
// "k1,a.vmfd;k2,b.vmfd"; a null or empty set removes the entry rather than storing an empty value.
RuveDodError RuveDodSidecarUpdateConfig(DiskHandle handle, SidecarSet *set)
{
   static const char fn[] = "RuveDodSidecarUpdateConfig";
   if (handle == nullptr) {
      return RUVEDOD_INVAL;
   }
   SidecarInfo **infos = nullptr;
   uint32_t count = 0;
   if (set != nullptr) {
      (void)Sidecar_List(set, &infos, &count);
   }
   std::string text;
   for (uint32_t i = 0; i < count; i++) {
      RuveDodSidecarAppendEntry(&text, infos[i]->key, infos[i]->path);
   }
   // Only the array is freed here; its elements are left alone.
   Mem_Free(infos);
   RuveDodError err;
   if (count != 0) {
      err = RuveDodSidecarSetEntry(handle, text.c_str());
      if (!RuveDod_IsSuccess(err)) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to set value for DDB '%s': %s.\n", fn, kEntryKey,
             RuveDod_Err2String(err));
      }
   } else {
      err = RuveDodDBRemove(handle, kEntryKey, 0);
      if (!RuveDod_IsSuccess(err)) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to remove DDB '%s': %s.\n", fn, kEntryKey,
             RuveDod_Err2String(err));
      }
   }
   return err;
}

RuveDodError RuveDod_SidecarUpdateDDB(DiskHandle handle)
{
   static const char fn[] = "RuveDod_SidecarUpdateDDB";
   if (!RuveDod_IsValidHandle(handle)) {
      Log(SIDECAR_LOG_PREFIX "%s: Inavlid disk handle.\n", fn);
      return RUVEDOD_INVAL;
   }
   // The set is read afresh from the disk so that the renaming starts from the stored entries.
   // Force is given because a NOIO handle would otherwise end up without a set.
   RuveDodError err = RuveDodSidecarReinit(handle, 1);
   if (!RuveDod_IsSuccess(err)) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to reinitialize sidecars: %s\n", fn,
          RuveDod_Err2String(err));
      return err;
   }
   SidecarSet *set = SetOf(handle);
   if (!Sidecar_HasAny(set)) {
      Log_Level(1544, SIDECAR_LOG_PREFIX "%s: There is no sidecar configured on the disk.\n",
                fn);
      return RUVEDOD_SUCCESS;
   }
   std::string top;
   err = RuveDodSidecarTopPath(handle, fn, &top);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   SidecarInfo **infos = nullptr;
   uint32_t count = 0;
   (void)Sidecar_List(set, &infos, &count);
   // Stops at the first failure. The entry is written only after every path has been updated, so a
   // failure here leaves the stored entry unchanged although some paths in the set are already
   // new.
   for (uint32_t i = 0; i < count && RuveDod_IsSuccess(err); i++) {
      char *path = RuveDodSidecarMakeFileName(top.c_str(), infos[i]->key);
      const ObjLibError objErr = path != nullptr
                                    ? Sidecar_UpdatePath(set, infos[i]->key, path)
                                    : static_cast<ObjLibError>(OBJLIB_INVALID);
      Mem_Free(path);
      if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to update path for '%s', %s(%I64x).\n", fn,
             infos[i]->key, ObjLib_ErrorMessage(objErr), objErr);
         err = RuveDodSidecarObjLibError(objErr);
      }
   }
   Mem_Free(infos);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   err = RuveDodSidecarUpdateConfig(handle, set);
   if (!RuveDod_IsSuccess(err)) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to update descriptor file after updating sidecar "
                             "names for disk '%s', %s.\n",
          fn, top.c_str(), RuveDod_Err2String(err));
   }
   return err;
}

// Hands out copies of the paths, which stay valid after the set is destroyed.
RuveDodError RuveDodSidecarGetPaths(DiskHandle handle, char ***paths, uint32_t *count)
{
   if (handle == nullptr || paths == nullptr || count == nullptr) {
      return RUVEDOD_INVAL;
   }
   *paths = nullptr;
   *count = 0;
   SidecarInfo **infos = nullptr;
   uint32_t n = 0;
   // A handle without a set, a failed listing and an empty set all end in success with null paths
   // and a count of 0.
   if (SetOf(handle) == nullptr || Sidecar_List(SetOf(handle), &infos, &n) != OBJLIB_SUCCESS ||
       n == 0) {
      Mem_Free(infos);
      return RUVEDOD_SUCCESS;
   }
   *paths = static_cast<char **>(Mem_CallocOrPanic(n, sizeof(char *)));
   for (uint32_t i = 0; i < n; i++) {
      (*paths)[i] = Mem_StrdupOrPanic(infos[i]->path);
   }
   *count = n;
   Mem_Free(infos);
   return RUVEDOD_SUCCESS;
}

void RuveDodSidecarFreePaths(char **paths, uint32_t count)
{
   // The null test lets a caller pass a null array with any count.
   for (uint32_t i = 0; paths != nullptr && i < count; i++) {
      Mem_Free(paths[i]);
   }
   Mem_Free(paths);
}

RuveDodError RuveDodSidecarDeleteFile(const char *path)
{
   if (path == nullptr) {
      return RUVEDOD_INVAL;
   }
   return RuveDod_MakeErrorFromObjLib(Sidecar_DeleteFile(path));
}

} // extern "C"

// Drops the directory, so "/vm/d.vmfd" under key "k" is stored as "k,d.vmfd".
// RuveDodSidecarParseEntries adds the disk's current directory on loading, and the entry stays
// usable when disk and sidecars move together.
void RuveDodSidecarAppendEntry(std::string *text, const char *key, const char *path)
{
   if (!text->empty()) {
      *text += ';';
   }
   *text += key;
   *text += ',';
   *text += BaseOf(path != nullptr ? path : "");
}

RuveDodError RuveDodSidecarTopPath(DiskHandle handle, const char *fn, std::string *path)
{
   DiskChain *chain = handle->chain;
   DiskChainInfo *info = nullptr;
   const RuveDodError err = chain->ops->GetInfo(chain, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to get disk chain info : %s.\n", fn,
          RuveDod_Err2String(err));
      return err;
   }
   const char *name = info->linkInfo[0]->descFileName;
   // If the name cannot be made absolute it is used as it stands, and a link without a descriptor
   // name gives an empty path with success.
   char *full = name != nullptr ? File_FullPath(name) : nullptr;
   *path = full != nullptr ? full : (name != nullptr ? name : "");
   Mem_Free(full);
   // The name points into the info, so the path has to be copied out before this call.
   chain->ops->FreeInfo(info);
   return RUVEDOD_SUCCESS;
}


RuveDodError RuveDodSidecarSetEntry(DiskHandle handle, const char *value)
{
   // The old value is fetched before the set so that there is something to put back. If it cannot
   // be read it counts as absent, and a failed set then removes the entry.
   char *old = nullptr;
   if (!RuveDod_IsSuccess(RuveDodDBGet(handle, kEntryKey, 0, &old))) {
      old = nullptr;
   }
   const RuveDodError err = RuveDodDBSet(handle, kEntryKey, value, 0, 0);
   if (!RuveDod_IsSuccess(err)) {
      (void)(old != nullptr ? RuveDodDBSet(handle, kEntryKey, old, 0, 1)
                            : RuveDodDBRemove(handle, kEntryKey, 1));
   }
   // The result of putting the old value back is ignored; the caller gets the error of the set
   // that failed.
   Mem_Free(old);
   return err;
}

RuveDodError RuveDodSidecarObjLibError(ObjLibError error)
{
   // The object library's error moves up eight bits to make room for the OBJLIB code in the low
   // byte, so an error of 0x5 becomes 0x500 | RUVEDOD_OBJLIB and the original can still be read
   // from the upper bits.
   return ObjLib_ErrorKind(error) == OBJLIB_SUCCESS
             ? RUVEDOD_SUCCESS
             : static_cast<RuveDodError>(error << 8 | RUVEDOD_OBJLIB);
}

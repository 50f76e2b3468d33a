/*
 * Copies of a descriptor record, and the lock that covers its extents while they are open.
 */
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/fileIO.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/base/ruveDodObjType.h"

namespace {

/* Keys that belong to the disk they were set on: filters, sidecars, native snapshots. */
bool StaysWithOriginal(const char *key)
{
   // The first three keys must match whole and in case. The last test is a prefix match over the 9
   // characters of "fcd.snap.".
   return strcmp(key, "KMFilters") == 0 || strcmp(key, "sidecars") == 0 ||
          strcmp(key, "iofilters") == 0 || strncmp(key, "fcd.snap.", 9) == 0;
}

} // namespace

extern "C" {

// Builds an independent record that the caller frees with DescriptorFree. The key safes, the
// plug-in handle and the lock file are not carried over.
RuveDodError
DescriptorClone(const Descriptor *desc, Descriptor **out)
{
   Descriptor *copy = DescriptorAlloc(desc->path);
   copy->embeddedOffset = desc->embeddedOffset;
   copy->embeddedSize = desc->embeddedSize;
   copy->kind = desc->kind;
   copy->changed = desc->changed;
   copy->encoding = desc->encoding;
   copy->encodingInHeader = desc->encodingInHeader;
   copy->version = desc->version;
   copy->CID = desc->CID;
   copy->parentCID = desc->parentCID;
   copy->keyID = desc->keyID;
   copy->parentFileNameHint = Mem_StrdupOrPanic(desc->parentFileNameHint);
   copy->createType = desc->createType;
   for (int32_t i = 0; i < desc->numExtents; i++) {
      const DescriptorExtent &e = desc->extents[i];
      // The new record takes the text it is given, so it needs a duplicate. Sharing the pointer
      // would free it twice.
      DescriptorAddExtent(copy, e.type, e.access, e.length, Mem_StrdupOrPanic(e.text));
   }
   for (const DDBPair *p = desc->ddb->first; p != nullptr; p = p->next) {
      if (!StaysWithOriginal(p->key)) {
         // The value goes through "%s" so that a percent sign in it is not read as a format.
         DDB_Set(copy->ddb, p->key, "%s", p->value);
      }
   }
   *out = copy;
   return RUVEDOD_SUCCESS;
}

// Names the lock file and stores its access flags, then takes the lock only when the translated
// flags include FILEIO_OPEN_LOCKED. Without that flag the call succeeds with nothing locked.
RuveDodError
DescriptorLock(Descriptor *desc, uint32_t openFlags)
{
   FileIO_SetName(&desc->lockFile, desc->path);
   const uint32_t access = RuveDodOpenFlagsToObjLibFlags(openFlags) | FILEIO_OPEN_ACCESS_READ;
   desc->lockFile.flags = access;
   if ((access & FILEIO_OPEN_LOCKED) == 0) {
      return RUVEDOD_SUCCESS;
   }
   const FileIOResult locked = FileIO_Lock(&desc->lockFile, access);
   if (locked != FILEIO_SUCCESS) {
      // A failed lock must not leave the record with a named lock file.
      FileIO_ClearName(&desc->lockFile);
      Log("RUVEDOD-DSCPTR: Couldn't lock descriptor file %s: %s (%d).\n", desc->displayName,
          FileIO_MsgError(locked), locked);
      return RuveDod_MakeErrorFromFileIO(locked);
   }
   return RUVEDOD_SUCCESS;
}

} // extern "C"

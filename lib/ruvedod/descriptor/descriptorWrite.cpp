/*
 * Writing a descriptor text to its file: lock retries, the embedded area rewritten whole, the
 * atomic replacement through a temporary file, and the in-place rewrite as the fallback.
 */
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "base/utilSleep.h"
#include "crypto/cryptoError.h"
#include "keyLocator/keySafe.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "ruvedod/descriptor/descriptorLegacy.h"
#include "ruvedod/descriptor/descriptorEncrypted.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/descriptor/descriptorWrite.h"

#include "ruvedod/descriptor/descriptorForeign.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// Turns descriptor records into text and puts that text on disk, as a file of its own or inside an
// area of a larger file. Record writes enter through DescriptorWriteInt, which fixes the version,
// composes the form for the record's kind and, for normal and encrypted records, hands the bytes
// to DescriptorWriteFromBufferInt. That function opens the file with lock retries and picks one of
// three ways to store the bytes: the embedded area, the in-place rewrite or the temporary file.
// DescriptorCreate composes a new link's text first and makes the file only afterwards. Buffers
// holding key material or packaged text are wiped before release.
constexpr uint64_t kLockRetrySleepUs = 300000;

// Checks each line with its newline counted, then the tail after the last newline. For "ab\ncd"
// the first line measures 2 + 1 - 0 = 3 and the tail 5 - 3 = 2. A line of exactly
// DESCRIPTOR_MAX_LINE bytes passes.
bool LineTooLong(const char *text, size_t length)
{
   size_t start = 0;
   for (size_t i = 0; i < length; i++) {
      if (text[i] == '\n') {
         if (i + 1 - start > DESCRIPTOR_MAX_LINE) {
            return true;
         }
         start = i + 1;
      }
   }
   // A last line without a newline is not measured in the loop, so it is checked here; when the
   // text ends in a newline this length is 0.
   return length - start > DESCRIPTOR_MAX_LINE;
}

/* True when the file at path, read under a shared lock, already holds this DDB. */
bool AlreadyHolds(const char *fn, const char *path, const DDB *ddb)
{
   Descriptor *current = nullptr;
   // The open gets an empty key cache of its own, which is released whether or not the open
   // succeeds.
   RuveDodKeyCache *ring = RuveDodKeyCacheNew();
   RuveDodError read = DescriptorOpen(path, &current, RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY,
                                      nullptr, ring, nullptr, nullptr);
   RuveDodKeyCacheFree(ring);
   // A file that cannot be read counts as different, so the caller goes on trying to write instead
   // of reporting success for content nobody has compared.
   if (read != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-DSCPTR: %s(): Failed to read the descriptor (%s). Will try updating it "
          "anyway: %s(%d)\n",
          fn, path, RuveDod_Err2String(read), read);
      return false;
   }
   const bool same = DDB_Equal(current->ddb, ddb);
   DescriptorFree(current);
   if (same) {
      Log("RUVEDOD-DSCPTR: %s: Descriptor file %s up-to-date. Skip updating it again\n", fn,
          path);
   }
   return same;
}

// Keeps a full disk apart from all other system errors, so a caller can still tell that space ran
// out; every other errno becomes the generic file error.
RuveDodError FromErrno(int error)
{
   return RuveDod_MakeErrorFromFileIO(error == ENOSPC ? FILEIO_NOSPC
                                                      : FILEIO_GENERIC);
}

/* Writes the text over the old one through the temporary file; FILEIO_SUCCESS when done. */
FileIOResult AtomicReplace(FileIODescriptor *fd, const char *path, const char *text,
                           size_t length, uint32_t *retriesLeft)
{
   static const char fn[] = "DescriptorWriteFromBuffer";
   FileIODescriptor temp;
   // Marks the descriptor as not open, so the validity test before the cleanup gives a meaningful
   // answer.
   FileIO_Invalidate(&temp);
   FileIOResult r;
   // Retries draw on the counter that opening the descriptor already used. If the library allows
   // 10 retries and the open took 4, only 6 remain here, which bounds the total sleep of one write
   // at 10 x 0.3 = 3 seconds.
   while ((r = FileIO_AtomicTempFile(fd, &temp)) == FILEIO_LOCK && *retriesLeft > 0) {
      (*retriesLeft)--;
      Log("RUVEDOD-DSCPTR: %s: Temporary descriptor file is locked (retries left %u).\n", fn,
          *retriesLeft);
      Util_SleepMicroseconds(kLockRetrySleepUs);
   }
   if (r != FILEIO_SUCCESS) {
      Log("RUVEDOD-DSCPTR: %s: Couldn't open temporary descriptor file for writing: %s (%d).\n",
          fn, FileIO_MsgError(r), r);
      return r;
   }
   // The full text is written and synced to the temporary file before the swap, so the old
   // descriptor is replaced only by one whose data has been committed. Each step runs only if the
   // one before it succeeded.
   r = FileIO_Pwrite(&temp, text, length, 0);
   if (r != FILEIO_SUCCESS) {
      Log("RUVEDOD-DSCPTR: Could not update descriptor \"%s\": %s (%d)\n", path,
          FileIO_MsgError(r), r);
   } else if ((r = FileIO_Sync(&temp)) != FILEIO_SUCCESS) {
      Log("RUVEDOD-DSCPTR: Could not commit descriptor \"%s\" after update: %s (%d)\n", path,
          FileIO_MsgError(r), r);
   } else if (FileIO_AtomicUpdateEx(&temp, fd) != 1) {
      // The swap reports success as 1 and not as a FileIOResult, so any other answer is mapped to
      // the generic error, which sends the caller to the in-place rewrite.
      r = FILEIO_GENERIC;
      Log("RUVEDOD-DSCPTR: Error while updating descriptor file \"%s\": %s (%d)\n", path,
          FileIO_MsgError(r), r);
   }
   if (FileIO_IsValid(&temp)) {
      // Runs after success and failure alike. A removal error is logged but not put into r: after
      // a successful swap it must not make the caller rewrite a descriptor that is already in
      // place.
      const FileIOResult removed = FileIO_CloseAndRemove(&temp);
      if (removed != FILEIO_SUCCESS) {
         Log(r == FILEIO_SUCCESS
                ? "RUVEDOD-DSCPTR: Error while closing and unlinking temporary descriptor "
                  "\"%s\": %s (%d)\n"
                : "RUVEDOD-DSCPTR: Ignoring error while closing and unlinking temporary "
                  "descriptor \"%s\": %s (%d)\n",
             path, FileIO_MsgError(removed), removed);
      }
   }
   return r;
}

/* Wipes and releases a buffer that held a plain descriptor text. */
void WipeText(ByteBuffer *text)
{
   // Wipes the allocated size, not just the used size, because bytes past the end of the text may
   // be left from composing. The memory is freed here, so the pointer is cleared before
   // ByteBuffer_Destroy to avoid a second free.
   Crypto_ZeroFree(text->data, text->allocated);
   text->data = nullptr;
   ByteBuffer_Destroy(text);
}

/*
 * The key id and exported key safe of a new encrypted link. The data key enters the
 * parameter's key cache under the parameter's id, or a new one, and the cache is sealed for
 * the parameter's user ring; a key safe the parameter already holds for its named key is
 * used as it stands. Nothing without an enabled parameter and a data key.
 */
RuveDodError DataKeySafeText(RuveDodCryptoCreateParam *crypto, CryptoKeyedData *dataKey,
                             uint32_t *keyID, char **text)
{
   *keyID = 0;
   *text = nullptr;
   if (crypto == nullptr || !crypto->encrypt || dataKey == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   // Id 0 means the parameter names no key, so a new id is drawn. In that case a key safe held by
   // the parameter is not used either, and a new one is sealed below.
   const uint32_t id = crypto->keyId != 0 ? crypto->keyId : RuveDodNewKeyId();
   KeySafe *made = nullptr;
   // This key safe is borrowed from the parameter. Only one made here goes into "made", which is
   // what gets destroyed at the end.
   const KeySafe *safe = crypto->keyId != 0 ? crypto->keySafe : nullptr;
   RuveDodError error = RUVEDOD_SUCCESS;
   if (safe == nullptr) {
      RuveDodKeyCache *cache =
         crypto->keyCache != nullptr ? crypto->keyCache : RuveDodKeyCacheNew();
      RuveDodKeyCacheAdd(cache, id, dataKey);
      error = RuveDodKeyCacheSeal(crypto->keyRing, cache, &made);
      // Only a cache made for this call is freed; the parameter's own cache stays alive and now
      // also holds the data key under this id.
      if (cache != crypto->keyCache) {
         RuveDodKeyCacheFree(cache);
      }
      safe = made;
   }
   if (error == RUVEDOD_SUCCESS) {
      size_t size = 0;
      const KeySafeError exported = KeySafe_Export(safe, text, &size);
      if (exported != KEYSAFE_SUCCESS) {
         *text = nullptr;
         error = RuveDod_MakeError(RUVEDOD_KEYSAFE, static_cast<uint64_t>(exported));
      }
   }
   KeySafe_Destroy(made);
   // The id is handed out only together with an exported key safe, so on failure the caller sees
   // id 0 and no text.
   if (error == RUVEDOD_SUCCESS) {
      *keyID = id;
   }
   return error;
}

/* Replaces the text by its package under a fresh key safe, with an all-zero clear header. */
RuveDodError PackageForCreate(KeySafeUserRing *credentialRing, ByteBuffer *text)
{
   KeySafe *safe = nullptr;
   RuveDodError error = RuveDodNewKeySafeFromUserRing(credentialRing, &safe);
   uint8_t *package = nullptr;
   size_t length = 0;
   if (error == RUVEDOD_SUCCESS) {
      const uint8_t header[DESCRIPTOR_CLEAR_HEADER_SIZE] = {};
      error = DescriptorAssembleEncrypted(text->data, text->size, header, safe, &package,
                                          &length);
   }
   // The key safe is needed only while the package is assembled. The plain text is wiped next on
   // both paths, so after an error the buffer is already destroyed and the caller has nothing left
   // to release.
   KeySafe_Destroy(safe);
   WipeText(text);
   if (error == RUVEDOD_SUCCESS) {
      // The buffer now owns the package and releases it when the caller destroys it.
      ByteBuffer_Attach(text, length, package);
   }
   return error;
}

/* The record's normal text, packaged under the key safe the package was read with. */
RuveDodError WriteEncrypted(Descriptor *desc, bool create, bool compare)
{
   // Without the key safe that the package was read with, the record cannot be packaged again
   // under the same key, so it is treated as read only.
   if (desc->packageKeySafe == nullptr) {
      return RuveDod_MakeError(RUVEDOD_RDONLY, 0);
   }
   ByteBuffer text;
   ByteBuffer_Init(&text);
   // Composes the same text as for a normal record; it exists in the clear only in this buffer,
   // which is wiped at the end even if composing fails part way.
   RuveDodError error = DescriptorComposeNormal(desc, &text);
   if (error == RUVEDOD_SUCCESS) {
      uint8_t header[DESCRIPTOR_CLEAR_HEADER_SIZE];
      DescriptorClearHeaderOf(desc, header);
      uint8_t *package = nullptr;
      size_t length = 0;
      error = DescriptorAssembleEncrypted(text.data, text.size, header, desc->packageKeySafe,
                                          &package, &length);
      if (error == RUVEDOD_SUCCESS) {
         /* A package that is the whole file (offset 0) is rewritten as a file of its own;
          * one in a sparse extent's area stays in that area. */
         const uint64_t area = desc->embeddedOffset != 0 ? desc->embeddedSize : 0;
         // The lock token tells the writer whether this record already holds the descriptor's
         // lock. The path serves as its own permission hint, which matters only when create is
         // set.
         error = DescriptorWriteFromBufferInt(
            desc->path, desc->embeddedOffset, area, compare ? desc->ddb : nullptr,
            reinterpret_cast<const char *>(package), length, create, desc->directWrite,
            desc->path, desc->lockFile.lockToken != nullptr);
         Crypto_ZeroFree(package, length);
      }
   }
   WipeText(&text);
   return error;
}

} // namespace

extern "C" {

// Rewrites in place in one of two ways, chosen by comparing the old size with the new length. With
// a 1500-byte text, a 1000-byte file is first extended to 1500 and synced, then overwritten; a
// 2000-byte file gets 1501 bytes including a NUL, a sync, and a cut to 1500. An empty file skips
// the reservation and is simply written.
RuveDodError
DescriptorDirectWrite(FileIODescriptor *fd, const char *path, const char *text, size_t length)
{
   const int64_t size = FileIO_GetSize(fd);
   FileIOResult r;
   if (size > 0 && static_cast<uint64_t>(size) < length) {
      /* Reserve the space first: a hole would let the overwrite run out of space half way. */
      const int reserved =
         Platform_PosixFallocate(static_cast<int>(fd->handle), 0, static_cast<off_t>(length));
      // The call returns the error number itself, so the value is passed to strerror and FromErrno
      // without looking at errno. Nothing has been overwritten yet at this point.
      if (reserved != 0) {
         Log("RUVEDOD-DSCPTR: Could not extend descriptor \"%s\": %s (%d)\n", path,
             strerror(reserved), reserved);
         return FromErrno(reserved);
      }
      // Commits the new size before the first old byte is replaced.
      if ((r = FileIO_Sync(fd)) != FILEIO_SUCCESS) {
         Log("RUVEDOD-DSCPTR: Could not commit descriptor \"%s\" after extend: %s (%d)\n", path,
             FileIO_MsgError(r), r);
         return RuveDod_MakeErrorFromFileIO(r);
      }
   }
   // The size is read again because the reservation may have changed it. A negative size, meaning
   // it could not be read, fails the test below and takes the branch that ends with a truncate, so
   // the final length is still set.
   const int64_t now = FileIO_GetSize(fd);
   if (now >= 0 && static_cast<uint64_t>(now) <= length) {
      if ((r = FileIO_Pwrite(fd, text, length, 0)) != FILEIO_SUCCESS) {
         Log("RUVEDOD-DSCPTR: Could not update descriptor \"%s\": %s (%d)\n", path,
             FileIO_MsgError(r), r);
         return RuveDod_MakeErrorFromFileIO(r);
      }
   } else {
      /* A reader that meets the file before the cut stops at the NUL. */
      char *withNul = static_cast<char *>(Mem_MallocOrPanic(length + 1));
      memcpy(withNul, text, length);
      withNul[length] = '\0';
      // Text and NUL go out in a single write; the buffer is one byte longer than the text for
      // this.
      r = FileIO_Pwrite(fd, withNul, length + 1, 0);
      Mem_Free(withNul);
      if (r != FILEIO_SUCCESS) {
         Log("RUVEDOD-DSCPTR: Could not update descriptor \"%s\": %s (%d)\n", path,
             FileIO_MsgError(r), r);
         return RuveDod_MakeErrorFromFileIO(r);
      }
      // The new text and its NUL must be on disk before the file is cut, so that an interruption
      // between the two steps leaves a terminated text followed by old bytes.
      if ((r = FileIO_Sync(fd)) != FILEIO_SUCCESS) {
         Log("RUVEDOD-DSCPTR: Could not commit descriptor \"%s\" after write: %s (%d)\n", path,
             FileIO_MsgError(r), r);
         return RuveDod_MakeErrorFromFileIO(r);
      }
      if (!FileIO_Truncate(fd, length)) {
         Log("RUVEDOD-DSCPTR: Could not truncate descriptor \"%s\" after write: %s (%d)\n", path,
             FileIO_MsgError(FILEIO_GENERIC), FILEIO_GENERIC);
         return RuveDod_MakeErrorFromFileIO(FILEIO_GENERIC);
      }
   }
   if ((r = FileIO_Sync(fd)) != FILEIO_SUCCESS) {
      Log("RUVEDOD-DSCPTR: Could not commit descriptor \"%s\" after update: %s (%d)\n", path,
          FileIO_MsgError(r), r);
      return RuveDod_MakeErrorFromFileIO(r);
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError
DescriptorWriteFromBuffer(const char *path, uint64_t embeddedOffset, uint64_t embeddedSize,
                          const DDB *compare, const char *text, size_t length, bool create,
                          bool directWrite, const char *permHint)
{
   // The last argument says that no lock is held, so the file is opened with a lock of its own.
   return DescriptorWriteFromBufferInt(path, embeddedOffset, embeddedSize, compare, text,
                                       length, create, directWrite, permHint, false);
}

RuveDodError
DescriptorWriteFromBufferInt(const char *path, uint64_t embeddedOffset, uint64_t embeddedSize,
                             const DDB *compare, const char *text, size_t length, bool create,
                             bool directWrite, const char *permHint, bool holdsLock)
{
   static const char fn[] = "DescriptorWriteFromBuffer";
   // Size 0 means the descriptor is not embedded. A text that exactly fills the area is accepted.
   // This check and the line check come before any file is made or opened, so a refused text
   // changes nothing on disk.
   if (embeddedSize != 0 && embeddedSize < length) {
      Log("RUVEDOD-DSCPTR: %s: New descriptor file (%I64u bytes) is longer than embedded "
          "descriptor size (%I64u).\n",
          fn, static_cast<uint64_t>(length), embeddedSize);
      return RUVEDOD_INVAL;
   }
   if (LineTooLong(text, length)) {
      Log("RUVEDOD-DSCPTR: %s: A line in the descriptor exceeds maximum line length.\n", fn);
      return RUVEDOD_INVAL;
   }
   // Stays false when the file already existed, which create accepts; the cleanup at the end then
   // leaves that file alone.
   bool created = false;
   if (create) {
      const RuveDodError made = RuveDodCreateObjectWithPermHint(path, permHint);
      if (made == RUVEDOD_SUCCESS) {
         created = true;
      } else if (RuveDod_ErrorCode(made) != RUVEDOD_FILEEXISTS) {
         Log("RUVEDOD-DSCPTR: %s: %s: Couldn't create descriptor file.\n", fn, path);
         return made;
      }
   }
   uint32_t retriesLeft = RuveDodLibSettings.lockRetryCount;
   /* The record that holds the descriptor's lock (its extents are open) writes under it. */
   const uint32_t access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE |
                           (holdsLock ? 0u : static_cast<uint32_t>(FILEIO_OPEN_LOCKED));
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   RuveDodError error = RUVEDOD_SUCCESS;
   FileIOResult r;
   // Only a lock conflict is retried; any other error ends the loop at once. With n retries
   // allowed there are at most n + 1 opens, with a 0.3 second sleep after each failed one but the
   // last.
   while ((r = FileIO_Open(&fd, path, access, FILEIO_ACTION_OPEN)) == FILEIO_LOCK && retriesLeft > 0) {
      retriesLeft--;
      Log("RUVEDOD-DSCPTR: %s: %s: Descriptor file is locked (retries left %u/%d).\n", fn, path,
          retriesLeft, static_cast<int>(RuveDodLibSettings.lockRetryCount));
      Util_SleepMicroseconds(kLockRetrySleepUs);
      // Whoever holds the lock may have written the same DDB already, so the file is compared
      // after each sleep. The descriptor is still not open here, so returning early leaves nothing
      // to close.
      if (compare != nullptr && AlreadyHolds(fn, path, compare)) {
         return RUVEDOD_SUCCESS;
      }
   }
   if (r != FILEIO_SUCCESS) {
      Log("RUVEDOD-DSCPTR: %s: Couldn't open descriptor file for writing: %s (%d).\n", fn,
          FileIO_MsgError(r), r);
      error = RuveDod_MakeErrorFromFileIO(r);
   } else if (embeddedSize != 0) {
      char *area = static_cast<char *>(Mem_CallocOrPanic(1, embeddedSize));
      memcpy(area, text, length);
      // Writes the whole area so no tail of a longer old text survives. With an area of 4096 bytes
      // and a text of 900, the remaining 3196 bytes are zeros from the calloc.
      r = FileIO_Pwrite(&fd, area, embeddedSize, embeddedOffset);
      Mem_Free(area);
      if (r != FILEIO_SUCCESS) {
         Log("RUVEDOD-DSCPTR: Could not update embedded descriptor in \"%s\": %s (%d)\n", path,
             FileIO_MsgError(r), r);
         error = RuveDod_MakeErrorFromFileIO(r);
      }
   } else if (directWrite) {
      error = DescriptorDirectWrite(&fd, path, text, length);
      if (error != RUVEDOD_SUCCESS) {
         Log("RUVEDOD-DSCPTR: %s(): DescriptorDirectWrite failed on descriptor (%s): %s (%d)\n",
             fn, path, RuveDod_Err2String(error), error);
      }
   } else if (AtomicReplace(&fd, path, text, length, &retriesLeft) != FILEIO_SUCCESS) {
      // The failed replacement has been logged, and only the result of this fallback is returned,
      // so a write that succeeds in place counts as a success.
      error = DescriptorDirectWrite(&fd, path, text, length);
   }
   // Also reached after a failed open, where there is nothing to close.
   if (FileIO_IsValid(&fd)) {
      r = FileIO_Close(&fd);
      if (r != FILEIO_SUCCESS) {
         Log(error == RUVEDOD_SUCCESS
                ? "RUVEDOD-DSCPTR: Error while closing descriptor \"%s\": %s (%d)\n"
                : "RUVEDOD-DSCPTR: Additional error while closing descriptor \"%s\": %s (%d)\n",
             path, FileIO_MsgError(r), r);
         // The first error wins; a close error is returned only when all else succeeded, since it
         // can mean the write did not complete.
         if (error == RUVEDOD_SUCCESS) {
            error = RuveDod_MakeErrorFromFileIO(r);
         }
      }
   }
   // Removes only a file that this call made, and only after it has been closed.
   if (error != RUVEDOD_SUCCESS && created && Platform_Unlink(path) != 0) {
      Log("RUVEDOD-DSCPTR: Additional error while deleting descriptor \"%s\": %s (%d)\n", path,
          strerror(errno), errno);
   }
   return error;
}

// Saves a record in the form its kind requires. The extent is used only by the BIGCOW kind, and
// create only by the normal and encrypted kinds.
RuveDodError
DescriptorWriteInt(Descriptor *desc, Extent *firstExtent, bool create, bool compare)
{
   static const char fn[] = "DescriptorWriteInt";
   Log("RUVEDOD-DSCPTR: %s: '%s', changed = %d, directWrite = %d\n", fn, desc->displayName,
       desc->changed, desc->directWrite);
   // An unchanged record succeeds without touching the file, so a caller that edits a record must
   // set this flag for the edit to be saved.
   if (!desc->changed) {
      return RUVEDOD_SUCCESS;
   }
   // The version must be settled before the text is composed. A record refused here returns with
   // its file untouched and its changed flag still set.
   RuveDodError error = DescriptorUpdateVersion(desc);
   if (error != RUVEDOD_SUCCESS) {
      Log("%s: Failed to update the descriptor version of '%s', %s.\n", fn, desc->displayName,
          RuveDod_Err2String(error));
      return error;
   }
   Log("RUVEDOD-DSCPTR: %s: The updated decsriptor version of '%s' is %d.\n", fn,
       desc->displayName, desc->version);
   switch (desc->kind) {
   case DESCRIPTOR_KIND_NORMAL: {
      ByteBuffer text;
      ByteBuffer_Init(&text);
      error = DescriptorComposeNormal(desc, &text);
      if (error == RUVEDOD_SUCCESS) {
         // With compare set, the DDB is passed along so that a locked file already holding it ends
         // the write early. No permission hint is given.
         error = DescriptorWriteFromBufferInt(
            desc->path, desc->embeddedOffset, desc->embeddedSize,
            compare ? desc->ddb : nullptr, text.data, text.size, create, desc->directWrite,
            nullptr, desc->lockFile.lockToken != nullptr);
      }
      // Runs after a compose error too, so a partly filled buffer is released.
      ByteBuffer_Destroy(&text);
      break;
   }
   case DESCRIPTOR_KIND_SPARSE_NO_AREA:
      // A record of this kind has no area to take the text, so a change to it is reported as an
      // invalid disk.
      error = RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
      break;
   case DESCRIPTOR_KIND_ENCRYPTED:
      error = WriteEncrypted(desc, create, compare);
      break;
   case DESCRIPTOR_KIND_LEGACY:
      error = DescriptorWriteLegacy(desc, compare);
      break;
   case DESCRIPTOR_KIND_BIGCOW:
      // This kind is not written as text here: the record's values are passed on through its first
      // extent.
      error = DescriptorSetLegacyInfo(desc, firstExtent);
      break;
   case DESCRIPTOR_KIND_VHDX:
      /* A changed record of a VHDX image has no place to go: the image is read only. */
      error = RUVEDOD_NOTSUPPORTED;
      break;
   case DESCRIPTOR_KIND_NBD:
      /* An NBD disk's record is rebuilt from the server at every open, and its keys live in
       * the server's database (set through the link): a changed record here would be lost. */
      error = RUVEDOD_NOTSUPPORTED;
      break;
   default:
      break;
   }
   // Cleared only on success, so after a failed write the next call tries again.
   if (error == RUVEDOD_SUCCESS) {
      desc->changed = 0;
   }
   return error;
}

RuveDodError
DescriptorWrite(Descriptor *desc, Extent *firstExtent)
{
   return DescriptorWriteInt(desc, firstExtent, false, false);
}

RuveDodError
DescriptorWriteCompare(Descriptor *desc, Extent *firstExtent)
{
   return DescriptorWriteInt(desc, firstExtent, false, true);
}

// Unlike DescriptorWriteInt, this does not look at the changed flag, the kind or the version, and
// leaves all three as they are. An existing file at the path is accepted and overwritten.
RuveDodError
DescriptorWriteNew(Descriptor *desc)
{
   ByteBuffer text;
   ByteBuffer_Init(&text);
   RuveDodError error = DescriptorComposeNormal(desc, &text);
   if (error == RUVEDOD_SUCCESS) {
      error = DescriptorWriteFromBuffer(desc->path, desc->embeddedOffset, desc->embeddedSize,
                                        nullptr, text.data, text.size, true, desc->directWrite,
                                        nullptr);
   }
   ByteBuffer_Destroy(&text);
   return error;
}

// Works in a fixed order: seal the data key, compose the text, package it if a credential ring is
// given, make the file, write it. Every step that can fail without disk access to the descriptor
// comes before the file is made.
RuveDodError
DescriptorCreate(const RuveDodCreateParam *param, RuveDodCryptoCreateParam *cryptoParam,
                 CryptoKeyedData *dataKey, const char *changeTrackPath,
                 KeySafeUserRing *credentialRing, bool version4, bool *created)
{
   static const char fn[] = "DescriptorCreate";
   *created = false;
   const RuveDodCreateCustom *custom = &param->u.custom;
   // Without a file name the descriptor belongs in the first extent's file; the count is tested
   // first so an empty extent list is not indexed.
   const char *path = param->fileName != nullptr
                         ? param->fileName
                         : (custom->numExtents > 0 ? custom->extents[0].backingFile : nullptr);
   if (custom->numExtents == 0 || path == nullptr) {
      /* A descriptor without extents could not be read back. */
      return RUVEDOD_INVAL;
   }
   Log("RUVEDOD-DSCPTR: %s: Creating descriptor file: '%s'\n", fn, path);
   /* Composed before the file is made, so a record that cannot be written leaves no file. */
   ByteBuffer text;
   ByteBuffer_Init(&text);
   bool noDescriptor = false;
   uint64_t offset = 0;
   uint64_t size = 0;
   uint32_t keyID = 0;
   char *keySafeText = nullptr;
   // Leaves id 0 and no key safe text when the link is not encrypted, and the composer receives
   // those values as they are.
   RuveDodError error = DataKeySafeText(cryptoParam, dataKey, &keyID, &keySafeText);
   if (error == RUVEDOD_SUCCESS) {
      error = DescriptorComposeFromCreateParam(param, keyID, keySafeText, changeTrackPath,
                                               version4 ? 4 : 1, &text, &noDescriptor, &offset,
                                               &size);
   }
   // The composed text has taken in what it needs from the exported key safe, so this copy is
   // wiped, also when composing failed.
   if (keySafeText != nullptr) {
      Crypto_ZeroFreeText(keySafeText);
   }
   // When the link needs no descriptor this returns success with *created still false.
   if (error != RUVEDOD_SUCCESS || noDescriptor) {
      ByteBuffer_Destroy(&text);
      return error;
   }
   if (credentialRing != nullptr) {
      /* The text is written as a package under a new key sealed to the ring. */
      error = PackageForCreate(credentialRing, &text);
      // The buffer was already wiped and destroyed by PackageForCreate, so it is not destroyed
      // again here.
      if (error != RUVEDOD_SUCCESS) {
         return error;
      }
   }
   if (param->fileName != nullptr) {
      // The file is made here and not through the writer's create flag, because the writer accepts
      // an existing file, while here that is an error and the file is left alone.
      error = RuveDodCreateObjectWithPermHint(path, param->hintFile);
      if (error != RUVEDOD_SUCCESS) {
         ByteBuffer_Destroy(&text);
         return error;
      }
      *created = true;
   }
   Log("RUVEDOD-DSCPTR: \"%s\" : creation successful.\n", path);
   // Written directly, without a temporary file: a file just made has no old content to preserve.
   // When the composer returned an area size, the writer uses the embedded area instead.
   error = DescriptorWriteFromBuffer(path, offset, size, nullptr, text.data, text.size, false,
                                     true, path);
   ByteBuffer_Destroy(&text);
   // Only a descriptor file made by this call is removed; a failed write into the first extent's
   // area leaves that extent in place.
   if (error != RUVEDOD_SUCCESS && *created) {
      Platform_Unlink(path);
      *created = false;
   }
   return error;
}

} // extern "C"

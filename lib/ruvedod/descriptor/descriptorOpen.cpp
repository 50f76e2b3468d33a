/*
 * Opening a descriptor: what kind of file a link's path names, the parse of a
 * normal text descriptor, and the opening of its extents under the descriptor's
 * lock.
 */
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoKeyedData.h"
#include "objlib/objLib.h"
#include "objlib/objLibError.h"
#include "ruvedod/formats/parallels/parallelsSparse.h"
#include "ruvedod/formats/vhd/vpcFlat.h"
#include "ruvedod/formats/vhd/vpcSparse.h"
#include "ruvedod/formats/vhdx/vhdx.h"
#include "ruvedod/formats/nbd/nbdExtent.h"
#include "ruvedod/descriptor/descriptorForeign.h"
#include "ruvedod/descriptor/descriptorLegacy.h"
#include "ruvedod/descriptor/descriptorEncrypted.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/interface/extent.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodObjType.h"
#include "ruvedod/base/ruveDodSize.h"
#include "ruvedod/plugins/ruveDodPlugin.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/sparse/sparse.h"
#include "string/str.h"

namespace {

constexpr uint32_t kObjLibRead = 0x1;
constexpr uint32_t kObjLibWrite = 0x2;
// Masked out together with write access when the file is opened for recognition, which has to read
// its contents.
constexpr uint32_t kObjLibNoIO = 0x20000;
constexpr uint32_t kExtentExtraSize = 16;

// Does nothing when the object is not open, so the open paths can call it again at their end. A
// failed close is only logged, and the flag is cleared anyway so that the handle is not closed
// twice.
void CloseObject(Descriptor *desc, const char *fn)
{
   if (!desc->objectOpen) {
      return;
   }
   const ObjLibError closed = ObjLib_Close(&desc->object);
   desc->objectOpen = 0;
   if (closed != OBJLIB_SUCCESS) {
      Log("RUVEDOD-DSCPTR:%s: Failed to close: %s (%I64u)\n", fn, ObjLib_ErrorMessage(closed),
          static_cast<uint64_t>(closed));
   }
}

/* The first line that is neither a comment nor blank, or NULL. */
char *FirstMeaningfulLine(Descriptor *desc)
{
   // A reader of its own leaves no position behind, so the later parse starts from the beginning
   // again. The caller frees the returned line, which does not depend on the reader. A read error
   // also gives NULL, as the state is not looked at.
   DescriptorLineReader *reader = DescriptorAllocGetLine(desc);
   uint32_t state = DESCRIPTOR_LINE_MORE;
   char *line;
   while ((line = DescriptorFileGetLine(reader, &state)) != nullptr) {
      // Only a '#' in the first column makes a comment, and blank means empty or made of spaces
      // and tabs.
      if (line[0] != '#' && line[strspn(line, " \t")] != '\0') {
         break;
      }
      Mem_Free(line);
   }
   DescriptorFreeGetLine(reader);
   return line;
}

// Requires "version=" at the very start, in lower case, with a number after it: "version=1"
// matches, while "version=x" and " version=1" do not. The number itself is not judged here.
bool IsNormalForm(const char *line)
{
   int version = 0;
   return line != nullptr && sscanf(line, "version=%d", &version) == 1;
}

/* Steps of recognition that need the opened file. */
RuveDodError RecogniseFile(Descriptor *desc, uint64_t size)
{
   static const char fn[] = "DescriptorOpenInt";
   // The text forms are tried before the probes of image headers. The order of the tests decides
   // the kind, since the first match wins.
   char *line = FirstMeaningfulLine(desc);
   const bool normal = IsNormalForm(line);
   Mem_Free(line);
   if (normal) {
      desc->kind = DESCRIPTOR_KIND_NORMAL;
      Log("RUVEDOD-DSCPTR: %s: '%s' is normal descriptor\n", fn, desc->displayName);
      return RUVEDOD_SUCCESS;
   }
   if (DescriptorIsLegacy(desc, nullptr)) {
      desc->kind = DESCRIPTOR_KIND_LEGACY;
      Log("RUVEDOD-DSCPTR: %s: '%s' is legacy descriptor\n", fn, desc->displayName);
      return RUVEDOD_SUCCESS;
   }
   uint64_t areaOffset = 0;
   uint64_t areaSize = 0;
   if (SparseExtentIsLegacySparse(desc->object, nullptr, nullptr)) {
      desc->kind = DESCRIPTOR_KIND_BIGCOW;
   } else if (SparseExtentGetDescriptorInfo(desc->object, 0, &areaOffset, &areaSize, nullptr)) {
      // Recognised, so a check-only open succeeds, but DescriptorOpen refuses this kind because
      // there is no text to parse.
      if (areaOffset == 0 || areaSize == 0) {
         desc->kind = DESCRIPTOR_KIND_SPARSE_NO_AREA;
      } else {
         // The line reader later starts at this offset and stops after this size, which is how a
         // descriptor inside a sparse file goes through the same parse as a plain text file.
         desc->embeddedOffset = areaOffset;
         desc->embeddedSize = areaSize;
         // All outputs are null because only the result matters here: an area that reads as an
         // encrypted descriptor is encrypted, and any other is taken for normal text and left to
         // the parser to judge.
         desc->kind = DescriptorReadEncDescFromObj(desc->object, areaOffset, areaSize, nullptr,
                                                   nullptr, nullptr, nullptr) == RUVEDOD_SUCCESS
                         ? DESCRIPTOR_KIND_ENCRYPTED
                         : DESCRIPTOR_KIND_NORMAL;
      }
   } else if (VhdxExtentIsVhdxExtent(desc->object)) {
      desc->kind = DESCRIPTOR_KIND_VHDX;
   } else if (VpcSparseExtentIsVpcSparse(desc->object)) {
      desc->kind = DESCRIPTOR_KIND_VPCSPARSE;
   } else if (VpcFlatExtentIsVpcFlat(desc->object)) {
      desc->kind = DESCRIPTOR_KIND_VPCFLAT;
   } else if (ParallelsSparseExtentIs3xBundle(desc->path)) {
      desc->kind = DESCRIPTOR_KIND_PARALLELS3X;
   } else if (ParallelsSparseExtentIs2xSparse(desc->object)) {
      desc->kind = DESCRIPTOR_KIND_PARALLELS2X_SPARSE;
   } else if (ParallelsSparseExtentHasMagic(desc->object)) {
      /* Read as a flat image, such a file would show its own header and table as data. */
      Log("RUVEDOD-DSCPTR: %s: '%s' has a Parallels header that does not match its block "
          "table\n", fn, desc->displayName);
      return RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
   } else if (!ParallelsSparseExtentIsHddName(desc->path)) {
      // By now every header probe has failed. A file without the hdd name must be an encrypted
      // descriptor as a whole, from offset 0 to its size, or it is rejected.
      if (DescriptorReadEncDescFromObj(desc->object, 0, size, nullptr, nullptr, nullptr,
                                       nullptr) != RUVEDOD_SUCCESS) {
         return RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
      }
      desc->kind = DESCRIPTOR_KIND_ENCRYPTED;
      desc->embeddedOffset = 0;
      desc->embeddedSize = size;
   } else {
      // Chosen by name alone after all the content tests failed, so it has to stay last.
      desc->kind = DESCRIPTOR_KIND_PARALLELS2X_FLAT;
   }
   return RUVEDOD_SUCCESS;
}

// A check-only open gets no retries either, so it does not wait for a lock held elsewhere.
uint32_t LockRetries(uint32_t openFlags)
{
   if ((openFlags & (RUVEDOD_OPEN_NO_LOCK_RETRIES | RUVEDOD_OPEN_CHECKONLY)) != 0) {
      return 0;
   }
   return RuveDodLibSettings.lockRetryCount;
}

// Parses the text into the record, closes the object and then opens the extents, if the caller
// wants them. It expects the object still open from DescriptorOpenInt.
RuveDodError OpenNormal(Descriptor *desc, uint32_t openFlags, KeySafeUserRing *credentialRing,
                        RuveDodKeyCache *dataKeyRing, Extent **firstExtent,
                        CryptoKeyedData **dataKey)
{
   CryptoKeyedData *key = nullptr;
   DescriptorLineReader *reader = DescriptorAllocGetLine(desc);
   RuveDodError error = DescriptorOpenGetLine(DescriptorFileGetLine, reader, desc, openFlags,
                                              credentialRing, dataKeyRing, &key);
   DescriptorFreeGetLine(reader);
   // The text is now in the record, so this handle is given up before the extents are opened, and
   // it is closed when the parse fails too.
   CloseObject(desc, "DescriptorOpenNormal");
   if (error == RUVEDOD_SUCCESS && firstExtent != nullptr) {
      error = DescriptorOpenExtents(desc, openFlags, key, firstExtent);
   }
   // The key passes to the caller only on success and only if asked for. In every other case this
   // reference is released here, even when extents were opened with the key.
   if (error == RUVEDOD_SUCCESS && dataKey != nullptr) {
      *dataKey = key;
   } else if (key != nullptr) {
      CryptoKeyedData_Release(key);
   }
   return error;
}

// Returns a new string: "/vm/a" gives "/vm" and "a" gives ".". For "/a" the slash is the first
// character, and cutting there would leave an empty string, so the root is returned.
char *DirectoryOf(const char *path)
{
   const char *slash = strrchr(path, '/');
   if (slash == nullptr) {
      return Mem_StrdupOrPanic(".");
   }
   if (slash == path) {
      return Mem_StrdupOrPanic("/");
   }
   return Mem_StrndupOrPanic(path, static_cast<size_t>(slash - path));
}

/* True when the type has a table that can open an extent of it from a line. */
bool OpensFromLine(uint32_t type)
{
   // The table is fetched only after ExtentTypeHasOps has confirmed the type. A table that still
   // holds the default open counts as unable to open from a line.
   return ExtentTypeHasOps(type) && ExtentTypeToOps(type)->Open != nullptr &&
          ExtentTypeToOps(type)->Open != ExtentDefaultOpen;
}

/*
 * An image of another format is known only through its first member, so its members are
 * opened even when the caller wants none; they are closed again then.
 */
RuveDodError OpenForeign(Descriptor *desc, uint32_t openFlags, Extent **firstExtent)
{
   Extent *first = nullptr;
   // Stands for a kind that has no case below.
   RuveDodError error = RUVEDOD_NOTSUPPORTED;
   switch (desc->kind) {
   case DESCRIPTOR_KIND_BIGCOW:
      error = DescriptorOpenBigCOWMembers(desc, openFlags, &first);
      break;
   case DESCRIPTOR_KIND_VHDX:
      error = DescriptorOpenVhdx(desc, openFlags, &first);
      break;
   case DESCRIPTOR_KIND_VPCSPARSE:
      error = DescriptorOpenVpcSparse(desc, openFlags, &first);
      break;
   case DESCRIPTOR_KIND_VPCFLAT:
      error = DescriptorOpenVpcFlat(desc, openFlags, &first);
      break;
   case DESCRIPTOR_KIND_NBD:
      error = DescriptorOpenNbdDevice(desc, openFlags, &first);
      break;
   case DESCRIPTOR_KIND_PARALLELS2X_SPARSE:
      error = DescriptorOpenParallels2x(desc, openFlags, &first);
      break;
   case DESCRIPTOR_KIND_PARALLELS2X_FLAT:
      error = DescriptorOpenParallels2xFlat(desc, openFlags, &first);
      break;
   case DESCRIPTOR_KIND_PARALLELS3X:
      error = DescriptorOpenParallels3x(desc, openFlags, &first);
      break;
   default:
      break;
   }
   if (error != RUVEDOD_SUCCESS) {
      return error;
   }
   // Ownership of the opened list goes to the caller; otherwise the list has served its purpose
   // once the record is filled.
   if (firstExtent != nullptr) {
      *firstExtent = first;
   } else {
      DescriptorCloseExtents(first);
   }
   return RUVEDOD_SUCCESS;
}

} // namespace

extern "C" {

// Finds the kind without parsing. On success the object stays open for the normal and legacy
// kinds, whose text is read next, and is closed for all others; on failure it is closed as well.
// Plug-in and NBD names are settled from the record and path alone, so no file is opened for them.
RuveDodError DescriptorOpenInt(Descriptor *desc, uint32_t openFlags)
{
   static const char fn[] = "DescriptorOpenInt";
   const char *path = desc->path;
   // Has to come before the "://" test, which rejects any path with a scheme that neither a
   // plug-in nor NBD has claimed.
   if (RuveDodPluginClaims(desc)) {
      desc->kind = DESCRIPTOR_KIND_PLUGIN;
      return RUVEDOD_SUCCESS;
   }
   if (NbdExtentIsNbdName(path)) {
      desc->kind = DESCRIPTOR_KIND_NBD;
      return RUVEDOD_SUCCESS;
   }
   const char *scheme = strstr(path, "://");
   if (scheme != nullptr) {
      char *name = Mem_StrndupOrPanic(path, static_cast<size_t>(scheme - path));
      Log("RUVEDOD-DSCPTR: %s: Attempt to open non-existent plugin %s.\n", fn, name);
      Mem_Free(name);
      return RuveDod_MakeError(RUVEDOD_FILENOTFOUND, 0);
   }
   ObjLibOpenParams params = {};
   params.path = path;
   uint32_t flags = RuveDodOpenFlagsToObjLibFlags(
      openFlags & ~static_cast<uint32_t>(RUVEDOD_OPEN_DIRECT | RUVEDOD_OPEN_OBJLIB_SHARED));
   // Whatever access the caller wants for the disk, the descriptor is opened here for reading
   // only.
   params.flags = (flags & ~(kObjLibWrite | kObjLibNoIO)) | kObjLibRead;
   params.lockRetries = static_cast<int32_t>(LockRetries(openFlags));
   params.ioMgrName = "Simple";
   const ObjLibError opened = ObjLib_Open(&params, &desc->object);
   if (opened != OBJLIB_SUCCESS) {
      Log("RUVEDOD-DSCPTR: %s: failed to open '%s' with flags %#x: %s (%I64x)\n", fn,
          desc->displayName, params.flags, ObjLib_ErrorMessage(opened),
          static_cast<uint64_t>(opened));
      return RuveDod_MakeError(RUVEDOD_OBJLIB, opened);
   }
   desc->objectOpen = 1;
   uint64_t size = 0;
   ObjLibError sized = ObjLib_GetSize(desc->object, &size);
   RuveDodError error = RUVEDOD_SUCCESS;
   if (sized != OBJLIB_SUCCESS) {
      error = RuveDod_MakeError(RUVEDOD_OBJLIB, sized);
   } else if (size == 0) {
      Log("RUVEDOD-DSCPTR:%s: Cannot open disk descriptor \"%s\" because it is "
          "an empty file. "
          "If this is in the context of s/xzindle, it is most likely because the "
          "workflow "
          "initially creates empty destination disk descriptor files as "
          "placeholders.\n",
          fn, desc->displayName);
      error = RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
   } else {
      error = RecogniseFile(desc, size);
   }
   // The parsers of these two kinds read through this same handle. The others open what they need
   // themselves.
   if (error != RUVEDOD_SUCCESS ||
       (desc->kind != DESCRIPTOR_KIND_NORMAL && desc->kind != DESCRIPTOR_KIND_LEGACY)) {
      CloseObject(desc, fn);
   }
   return error;
}

// On success the caller owns *out; on failure the record is freed and *out is left untouched. A
// check-only open ends after recognition, so its record has a kind but no parsed contents.
RuveDodError DescriptorOpen(const char *path, Descriptor **out, uint32_t openFlags,
                            KeySafeUserRing *credentialRing, RuveDodKeyCache *dataKeyRing,
                            Extent **firstExtent, CryptoKeyedData **dataKey)
{
   Descriptor *desc = DescriptorAlloc(path);
   RuveDodError error = DescriptorOpenInt(desc, openFlags);
   if (error == RUVEDOD_SUCCESS && (openFlags & RUVEDOD_OPEN_CHECKONLY) == 0) {
      switch (desc->kind) {
      case DESCRIPTOR_KIND_NORMAL:
         error = OpenNormal(desc, openFlags, credentialRing, dataKeyRing, firstExtent, dataKey);
         break;
      case DESCRIPTOR_KIND_SPARSE_NO_AREA:
         error = RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
         break;
      case DESCRIPTOR_KIND_LEGACY:
         error = DescriptorOpenLegacy(desc, openFlags, firstExtent);
         break;
      case DESCRIPTOR_KIND_ENCRYPTED:
         error = DescriptorOpenEncrypted(desc, openFlags, credentialRing, dataKeyRing,
                                         firstExtent, dataKey);
         break;
      case DESCRIPTOR_KIND_PLUGIN:
         error = RuveDodPluginOpen(desc, openFlags, firstExtent);
         break;
      default:
         error = OpenForeign(desc, openFlags, firstExtent);
         break;
      }
   }
   // Catches the handle that is still open when a check-only open stopped at a normal or legacy
   // descriptor, and has no effect where the object was closed earlier.
   CloseObject(desc, "DescriptorOpen");
   if (error != RUVEDOD_SUCCESS) {
      DescriptorFree(desc);
      return error;
   }
   *out = desc;
   return RUVEDOD_SUCCESS;
}

// Opens the record's extents in order and links them into a list, placing each directly after the
// one before. The record is updated with what the opened extents report. On failure the extents
// opened so far are closed and *firstExtent is not set.
RuveDodError DescriptorOpenExtents(Descriptor *desc, uint32_t openFlags, CryptoKeyedData *dataKey,
                                   Extent **firstExtent)
{
   // A tolerant open may put filler in place of a missing extent, so it is allowed only when no
   // I/O will follow.
   if ((openFlags & RUVEDOD_OPEN_TOLERANT) != 0 && (openFlags & RUVEDOD_OPEN_NOIO) == 0) {
      Log("RUVEDOD-DSCPTR: %s : Invalid disk open flags (0x%x)\n", "DescriptorOpenExtents",
          openFlags);
      return RUVEDOD_INVAL;
   }
   RuveDodError error = DescriptorLock(desc, openFlags);
   if (error != RUVEDOD_SUCCESS) {
      return error;
   }
   // The lock was taken just above for the descriptor as a whole, so the flag is not passed on to
   // the extents.
   const uint32_t extentFlags = openFlags & ~static_cast<uint32_t>(RUVEDOD_OPEN_LOCK);
   char *dir = DirectoryOf(desc->path);
   // Stays NULL for a record without extents, which is a success with an empty list.
   Extent *first = nullptr;
   ExtentListNode *last = nullptr;
   uint64_t start = 0;
   for (int32_t i = 0; i < desc->numExtents && error == RUVEDOD_SUCCESS; i++) {
      DescriptorExtent *e = &desc->extents[i];
      // Corrects the create type before the parameters are built, so this extent already opens
      // with the new one. The changed flag marks that the record no longer matches its file.
      if (e->type == EXTENT_TYPE_KRAVO &&
          (desc->createType == RUVEDOD_CREATE_SPARSE_SPLIT ||
           desc->createType == RUVEDOD_CREATE_NATIVE_DELTA ||
           desc->createType == RUVEDOD_CREATE_NATIVE_SPACE_SPARSE)) {
         desc->createType = RUVEDOD_CREATE_NATIVE_FLAT;
         desc->changed = 1;
      }
      uint32_t type = e->type;
      char *text = nullptr;
      // These two types are opened by the sparse table, with the matching create type name added
      // at the end of the line text to tell them apart. The record keeps its own type and text.
      if (type == EXTENT_TYPE_KRAVOSPARSE || type == EXTENT_TYPE_SESPARSE) {
         const char *name = RuveDodCreateTypeName(type == EXTENT_TYPE_KRAVOSPARSE
                                                     ? RUVEDOD_CREATE_NATIVE_DELTA
                                                     : RUVEDOD_CREATE_NATIVE_SPACE_SPARSE);
         text = Str_AllocPrintf(nullptr, "%s%s", e->text != nullptr ? e->text : "", name);
         type = EXTENT_TYPE_SPARSE;
      } else if (type == EXTENT_TYPE_KRAVO) {
         // Opened by the flat table with a 0 added to the text, so "d.bin" is passed on as "d.bin"
         // 0.
         text = Str_AllocPrintf(nullptr, "%s %s", e->text != nullptr ? e->text : "", "0");
         type = EXTENT_TYPE_FLAT;
      } else if (e->text != nullptr && type != EXTENT_TYPE_THIRDPARTY) {
         // A copy shields the record's text from the opener; the third-party type is left out
         // because its opener works on the original.
         text = Mem_StrdupOrPanic(e->text);
      }
      /* An image password follows the name in the record's own text: the "v2i" extent zeroes
       * it there, so it reaches neither the log lines below nor a later write. */
      const char *lineRest = type == EXTENT_TYPE_THIRDPARTY ? e->text : text;
      // The start is the sum of the capacities opened so far, while the length is still what the
      // line claims.
      ExtentOpenParams params = {extentFlags, e->access, start, e->length, desc->createType};
      Extent *extent = nullptr;
      if (OpensFromLine(type)) {
         error = ExtentTypeToOps(type)->Open(&params, lineRest, dir, kExtentExtraSize, dataKey,
                                             &extent);
      } else {
         /* A type that only its own disk reader makes (Parallels, plug-in) is no
          * line of a normal descriptor. */
         error = RUVEDOD_INVAL;
      }
      // The filler takes the same start and length, so the following extents keep their places.
      // Its own result replaces the error, and the loop goes on if it could be opened. This also
      // covers types that no line can open.
      if (error != RUVEDOD_SUCCESS && (openFlags & RUVEDOD_OPEN_TOLERANT) != 0) {
         Log("RUVEDOD-DSCPTR: %s : Failed to open the extent. Creating a filler "
             "extent\n",
             "DescriptorOpenExtents");
         error = ExtentTypeToOps(EXTENT_TYPE_ZERO)
                    ->Open(&params, text, nullptr, kExtentExtraSize, nullptr, &extent);
      }
      // Freed on success as well, so an opener must not keep a pointer into the text.
      Mem_Free(text);
      if (error != RUVEDOD_SUCCESS) {
         break;
      }
      // Linked before the size checks, so that a failed check still gets this extent closed with
      // the rest.
      DescriptorAppendExtent(&first, &last, extent);
      const uint64_t capacity = extent->params.numSectors;
      if (capacity != e->length) {
         // A wrong size in the middle would shift everything after it; at the end nothing follows.
         // With lines of 100 and 200 sectors, a first extent that opens with 120 is an error,
         // while a second that opens with 250 is accepted and the record is marked changed.
         if (i != desc->numExtents - 1) {
            Log("RUVEDOD-DSCPTR: Capacity of [%d]: %s changed from %I64u to %I64u. "
                " Disk "
                "corrupted.\n",
                i, e->text != nullptr ? e->text : "", e->length, capacity);
            error = RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
            break;
         }
         desc->changed = 1;
      }
      /* An extent's own header may name a size its line did not, and the extents add up. */
      if (capacity > RUVEDOD_MAX_CAPACITY_SECTORS - start) {
         Log("RUVEDOD-DSCPTR: Capacity of [%d]: %s of %I64u sectors at sector %I64u is beyond "
             "the largest disk (%I64u sectors).\n",
             i, e->text != nullptr ? e->text : "", capacity, start, RUVEDOD_MAX_CAPACITY_SECTORS);
         error = RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
         break;
      }
      // The record takes the access and size actually obtained, which may differ from those asked
      // for.
      e->access = extent->params.access;
      e->length = capacity;
      // Cannot pass the largest capacity after the check above, which in turn keeps that check's
      // subtraction from wrapping in the next round.
      start += capacity;
      if ((openFlags & RUVEDOD_OPEN_NOIO) == 0) {
         Log("RUVEDOD-DSCPTR: Opened [%d]: %s (%#x)\n", i, e->text != nullptr ? e->text : "",
             openFlags);
      }
   }
   Mem_Free(dir);
   if (error != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-DSCPTR: Failed to open extents for %sdescriptor file in "
          "normal mode\n",
          desc->embeddedOffset != 0 ? "embedded " : "");
      DescriptorCloseExtents(first);
      return error;
   }
   *firstExtent = first;
   return RUVEDOD_SUCCESS;
}

// Adds at the tail in constant time. A NULL *last means an empty list, so both pointers must start
// as NULL and be passed together on each call.
void DescriptorAppendExtent(Extent **first, ExtentListNode **last, Extent *extent)
{
   ExtentListNode *node = extent->node;
   // The new node becomes the tail, and DescriptorCloseExtents walks until it meets this NULL.
   node->next = nullptr;
   if (*last == nullptr) {
      *first = extent;
   } else {
      (*last)->next = node;
   }
   *last = node;
}

// Closes the whole list from its first extent; NULL is an empty list.
void DescriptorCloseExtents(Extent *first)
{
   ExtentListNode *node = first != nullptr ? first->node : nullptr;
   while (node != nullptr) {
      // Read before the close, because the node belongs to the extent and may be gone afterwards.
      ExtentListNode *next = node->next;
      Extent *extent = node->extent;
      extent->ops->Close(extent);
      node = next;
   }
}

// Refuses every move, whatever the arguments.
RuveDodError DescriptorPrepareMove(Descriptor *, const char *)
{
   return RUVEDOD_NOTSUPPORTED;
}

} // extern "C"

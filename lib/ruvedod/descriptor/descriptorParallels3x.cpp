/*
 * Parallels 3.x bundles as descriptor records: "DiskDescriptor.xml" beside the image names the
 * storages of the image's snapshot, each one member, FLAT or (for "Compressed" images)
 * Parallels sparse, and the snapshot's parent image.
 */
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/descriptor/descriptorForeign.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/formats/parallels/parallelsDescriptor.h"
#include "ruvedod/formats/parallels/parallelsSparse.h"
#include "string/str.h"

namespace {

// Turns a parsed bundle into a linked list of open extents and fills the descriptor record to
// match. DescriptorOpenParallels3x takes the lock, parses the XML and hands the result to
// OpenBundleMembers, which finds the storages and the parent for the image's file name and then
// walks the storages in order. For each one PlaceStorage works out the range and OpenStorage opens
// the member and checks its size, before it joins both the list and the record. The sectors opened
// so far give the next member its start in the link, so the order of the walk matters. A failure
// closes the whole list.
constexpr uint32_t kExtraSize = 16;
// Stored as parentCID when the bundle names no parent; with a parent the field is 0 instead.
constexpr uint32_t kNoParentCID = 0xFFFFFFFF;
constexpr uint32_t kCreateParallels = 23;

RuveDodError Invalid()
{
   // Each failure found in this file gets this one code, with no second error value; the log line
   // tells the cases apart.
   return RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
}

std::string BaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

// The result has no trailing slash except for the root: "/vm/a.hds" gives "/vm", "/a.hds" gives
// "/", and a bare "a.hds" gives ".", so a path can be built by adding "/" and a name.
std::string DirectoryName(const char *path)
{
   const char *slash = strrchr(path, '/');
   if (slash == nullptr) {
      return ".";
   }
   return slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
}

/* Where one storage of a bundle lies in the link and in its image. */
struct StoragePlace {
   // The range is half open: start belongs to the storage and end does not, so its length is end -
   // start.
   uint64_t start;
   uint64_t end;
   uint64_t fileOffset;
};

/*
 * The first storage starts at its Start and its image at Padding; the others start Padding
 * earlier. Every storage but the last ends Padding early; the last ends at End without
 * Padding, else a block early. False when that leaves no sectors.
 */
bool PlaceStorage(const ParallelsExtentList *e, uint32_t padding, int32_t index, int32_t count,
                  StoragePlace *place)
{
   // With padding 63 and two storages, 0 to 1063 and 1063 to 3063 with blockSize 100, the first
   // becomes 0 to 1000 at file offset 63. The second starts at 1063 - 63 = 1000 and ends at 3063 -
   // 100 = 2963 at offset 0, so the two meet without a gap.
   const uint64_t start = e->start;
   const uint64_t end = e->end;
   // The values are unsigned, so a start below the padding would wrap to a huge number when
   // subtracted.
   if (index > 0 && start < padding) {
      return false;
   }
   place->start = index > 0 ? start - padding : start;
   // A single storage counts as the last one, so it too loses a block when there is padding and
   // nothing when padding is 0.
   const uint64_t cut = index < count - 1 ? padding : padding == 0 ? 0 : e->blockSize;
   if (end < cut) {
      return false;
   }
   place->end = end - cut;
   place->fileOffset = index == 0 ? padding : 0;
   // An empty or reversed range is refused here, which keeps the unsigned length in OpenStorage
   // from wrapping.
   return place->end > place->start;
}

/* Opens one storage's member; its capacity must be the storage's length. */
RuveDodError OpenStorage(Descriptor *desc, const std::string &dir, const ParallelsExtentList *e,
                         bool compressed, int32_t index, const StoragePlace &place,
                         uint32_t openFlags, uint64_t linkStart, Extent **extent, char **text)
{
   static const char fn[] = "DescriptorOpenParallels3x";
   // The length comes from the XML alone; it is compared below with what the opened image reports.
   const uint64_t length = place.end - place.start;
   // DescriptorLock has already dealt with locking for the whole bundle, so the members are opened
   // without the lock flag. Compressed members are opened read-only, flat ones for reading and
   // writing.
   ExtentOpenParams params = {openFlags & ~static_cast<uint32_t>(RUVEDOD_OPEN_LOCK),
                              compressed ? uint32_t{EXTENT_ACCESS_RDONLY}
                                         : uint32_t{EXTENT_ACCESS_RW},
                              linkStart, 0, kCreateParallels};
   *text = nullptr;
   RuveDodError error;
   if (compressed) {
      // No text is built for a sparse member, so *text stays null and its extent is recorded
      // without one.
      error = ParallelsSparseExtentOpen(&params, e->file, dir.c_str(), kExtraSize,
                                        place.fileOffset, extent);
   } else {
      *text = Str_AllocPrintf(nullptr, " \"%s%s%s\" %d", dir.c_str(), "/", e->file,
                              static_cast<int>(place.fileOffset));
      // The flat opener takes the file and offset as the tail of an extent line, for example a
      // quoted "/vm/a.hds" followed by 63. The same string becomes the extent's text in the
      // record, so on success it passes to the caller.
      error = FlatExtentInterface.Open(&params, *text, nullptr, kExtraSize, nullptr, extent);
   }
   if (error != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-DSCPTR: : \"%s\" : Failed to open Parallels 3x member.\n", desc->path);
      Mem_Free(*text);
      *text = nullptr;
      *extent = nullptr;
      // The opener's own error is dropped in favour of the general one. Both out values are null
      // on this path, so the caller has nothing to release.
      return Invalid();
   }
   const uint64_t capacity = (*extent)->params.numSectors;
   // The next member's start is the sum of the opened capacities, so a member of another size
   // would shift all that follow it.
   if (capacity != length) {
      Log("RUVEDOD-DSCPTR: Capacity of [%d]: %s changed from %I64u to %I64u.  Disk "
          "corrupted.\n",
          index, e->file, length, capacity);
      (*extent)->ops->Close(*extent);
      *extent = nullptr;
      Mem_Free(*text);
      *text = nullptr;
      return Invalid();
   }
   // An open without I/O leaves no success line in the log; failures are logged either way.
   if ((openFlags & RUVEDOD_OPEN_NOIO) == 0) {
      Log("RUVEDOD-DSCPTR:%s: Opened [%d]: %s (%#x)\n", fn, index,
          *text != nullptr ? *text : e->file, openFlags);
   }
   return RUVEDOD_SUCCESS;
}

/* The bundle's member count and the parent or geometry, handed to a compressed first member. */
RuveDodError HandBundleInfo(Extent *extent, const ParallelsDescriptor *bundle, int32_t count,
                            const char *parentFile)
{
   // Zeroed first, because only one of the parent and the geometry is filled in and the other has
   // to read as absent.
   LegacyDiskInfo info = {};
   info.numMembers = static_cast<uint32_t>(count);
   info.memberIndex = 0;
   if (parentFile != nullptr) {
      info.hasParent = 1;
      // The name is lent for the length of the call; the cast only fits it to the structure's
      // field type.
      info.parent.parentFileName = const_cast<char *>(parentFile);
   } else {
      info.geometry.cylinders = bundle->cylinders;
      info.geometry.heads = bundle->heads;
      info.geometry.sectorsPerTrack = bundle->sectors;
   }
   return extent->ops->SetLegacyInfo(extent, &info);
}

/* Opens the members in sector order into the list at *first; on failure none stays open. */
RuveDodError OpenBundleMembers(Descriptor *desc, const ParallelsDescriptor *bundle,
                               const std::string &dir, uint32_t openFlags, Extent **first)
{
   ExtentListNode *last = nullptr;
   uint64_t linkStart = 0;
   ParallelsExtentList *list = nullptr;
   int32_t count = 0;
   // The snapshot is chosen by the image's bare file name, not by its full path.
   const std::string base = BaseName(desc->path);
   if (!ParallelsDescriptorGetSnapshotExtents(bundle, base.c_str(), &list, &count) ||
       count == 0) {
      Log("RUVEDOD-DSCPTR: ParallelsParserGetLinkInfo for file %s failed.\n", desc->path);
      ParallelsDescriptorFreeExtentList(list);
      return Invalid();
   }
   const char *parentFile = nullptr;
   // The first storage's GUID stands for the whole snapshot. Success with parentFile still null
   // means a base image, which is not an error.
   if (!ParallelsDescriptorGetParentGUID(bundle, list->guid, &parentFile)) {
      Log("RUVEDOD-DSCPTR: ParallelsParserGetParent for GUID %s failed.\n", list->guid);
      ParallelsDescriptorFreeExtentList(list);
      return Invalid();
   }
   DescriptorSetParallelsKeys(desc);
   if (parentFile != nullptr) {
      desc->parentCID = 0;
      // The record needs its own copy of the name, since the bundle is freed as soon as the open
      // ends.
      desc->parentFileNameHint = Mem_StrdupOrPanic(parentFile);
      Log("RUVEDOD-DSCPTR:%s: parent = %s(%d)\n", "DescriptorOpenParallels3x", parentFile, 0);
   } else {
      desc->parentCID = kNoParentCID;
      // Geometry keys are written only for a base image; an image with a parent gets the parent's
      // name instead.
      DescriptorSetGeometryKeys(desc, bundle->cylinders, bundle->heads, bundle->sectors);
   }
   /* The first storage's image type decides for every member. */
   const bool compressed = strcmp(list->type, "Compressed") == 0;
   RuveDodError error = RUVEDOD_SUCCESS;
   int32_t index = 0;
   // The condition also ends the walk when HandBundleInfo has failed at the bottom of the body.
   for (const ParallelsExtentList *e = list; e != nullptr && error == RUVEDOD_SUCCESS;
        e = e->next, index++) {
      StoragePlace place;
      if (!PlaceStorage(e, bundle->padding, index, count, &place)) {
         Log("RUVEDOD-DSCPTR: : \"%s\" : Failed to open Parallels 3x member.\n", desc->path);
         error = Invalid();
         break;
      }
      Extent *extent = nullptr;
      char *text = nullptr;
      error = OpenStorage(desc, dir, e, compressed, index, place, openFlags, linkStart,
                          &extent, &text);
      if (error != RUVEDOD_SUCCESS) {
         break;
      }
      // From here the list owns the extent, so a later failure closes it together with the others.
      DescriptorAppendExtent(first, &last, extent);
      // After members of 1000 and 1963 sectors a third would start at 2963 in the link.
      linkStart += extent->params.numSectors;
      // Access and length are taken from the opened extent rather than the XML, and the record
      // takes over text without copying it.
      DescriptorAddExtent(desc, compressed ? EXTENT_TYPE_PARALLELSSPARSE : EXTENT_TYPE_FLAT,
                          extent->params.access, extent->params.numSectors, text);
      if (index == 0 && compressed) {
         error = HandBundleInfo(extent, bundle, count, parentFile);
      }
   }
   // This has to wait until the loop is over, as its cursor and the file names it uses belong to
   // the list.
   ParallelsDescriptorFreeExtentList(list);
   if (error != RUVEDOD_SUCCESS) {
      // Members opened before the failure are closed here, so the caller gets either the full list
      // or null.
      DescriptorCloseExtents(*first);
      *first = nullptr;
   }
   return error;
}

} // namespace

extern "C" RuveDodError DescriptorOpenParallels3x(Descriptor *desc, uint32_t openFlags,
                                                  Extent **first)
{
   *first = nullptr;
   Log("RUVEDOD-DSCPTR: \"%s\" : opening collection of Parallels 3.x extents.\n", desc->path);
   RuveDodError error = DescriptorLock(desc, openFlags);
   if (error != RUVEDOD_SUCCESS) {
      return error;
   }
   // The XML and the members are both looked for in the image's own directory, so the bundle can
   // be moved as a whole.
   const std::string dir = DirectoryName(desc->path);
   const std::string xml = dir + "/DiskDescriptor.xml";
   ParallelsDescriptor bundle;
   if (!ParallelsDescriptorParse(xml.c_str(), &bundle)) {
      Log("RUVEDOD-DSCPTR: Parsing disk descriptor %s failed.\n", xml.c_str());
      return Invalid();
   }
   error = OpenBundleMembers(desc, &bundle, dir, openFlags, first);
   // Freed on success and failure alike; the bundle has to live through the call above, which
   // reads its padding, geometry and names.
   ParallelsDescriptorFree(&bundle);
   return error;
}


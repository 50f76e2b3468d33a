/*
 * Images of other formats as descriptor records. Each kind opens its first member with its
 * extent type's own open, asks it for its LegacyDiskInfo, refuses a member that is not the
 * first, and builds the record (create type, CID, parent or geometry, DDB keys, extents) from
 * that. The records are never written back, except that the values of a split legacy sparse
 * disk are pushed into its members' headers.
 */
#include "ruvedod/descriptor/descriptorForeign.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "nbdclient/nbdClientFS.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/formats/parallels/parallelsSparse.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodAdapterType.h"
#include "string/str.h"

namespace {

// Turns images without descriptor text into descriptor records with open extents. The one-file
// kinds share one path: a constant table entry names the extent type, OpenSingle builds the extent
// line, OpenFirst takes the lock, opens the extent and asks for its LegacyDiskInfo, and the record
// is filled from that. Split legacy sparse disks begin the same way and then open their other
// members, while NBD devices and flat Parallels images have openers of their own. An opener owns
// an extent's text until it hands it to DescriptorAddExtent. DescriptorSetLegacyInfo runs the
// other way, from the record to the members.
constexpr uint32_t kExtraSize = 16;
// Stored as the parent CID of a record that has no parent.
constexpr uint32_t kNoParentCID = 0xFFFFFFFF;
constexpr uint32_t kCreateVpcFlat = 20;
constexpr uint32_t kCreateVpcSparse = 21;
constexpr uint32_t kCreateParallels = 23;
constexpr uint32_t kCreateVhdx = 28;

// Clears the lock bit for an extent's own open. OpenFirst and DescriptorOpenParallels2xFlat give
// the uncut flags to DescriptorLock first, so there the lock is asked for once, for the record,
// and the members are opened without it.
uint32_t MemberFlags(uint32_t openFlags)
{
   return openFlags & ~static_cast<uint32_t>(RUVEDOD_OPEN_LOCK);
}

/* The extents opened so far, in order. */
struct Members {
   Extent *first = nullptr;
   // The tail of the list that starts at first; DescriptorAppendExtent gets both ends, so they
   // must be reset together, as CloseAll does.
   ExtentListNode *last = nullptr;

   void Add(Extent *extent) { DescriptorAppendExtent(&first, &last, extent); }
   void CloseAll()
   {
      DescriptorCloseExtents(first);
      first = nullptr;
      last = nullptr;
   }
};

/* What tells the one-file kinds apart: their table, their create type and their lines. */
struct Collection {
   const ExtentInterface *ops;   /* NULL: the Parallels sparse extent's own open */
   uint32_t extentType;
   // Used both for opening the extent and for the record's extent entry, so the two agree.
   uint32_t access;
   uint32_t createType;
   bool keepsCID;                /* the info's CID stays; else the record's CID is 0 */
   // False when the extent is opened by its path; the record's entry and the log then get no text.
   bool hasText;
   // This and the next three are formats given the path as their one argument, so each must keep
   // exactly one %s.
   const char *opening;
   const char *failedOpen;
   const char *failedInfo;
   const char *notFirst;
};

// Used by DescriptorOpenBigCOWMembers and not by OpenSingle: the table entry serves for the first
// member, and the loop there opens the others through SparseExtentInterface directly.
const Collection kBigCOW = {
   &SparseExtentInterface, EXTENT_TYPE_SPARSE, EXTENT_ACCESS_RW, RUVEDOD_CREATE_LEGACY_SPARSE,
   true, true,
   "RUVEDOD-DSCPTR: \"%s\" : opening collection of BigCOWMembers.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : Failed to open first BigCOWMember.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : Failed to open first BigCOWMember.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : This is not the first COWMember.\n",
};
const Collection kVhdx = {
   &VhdxExtentInterface, EXTENT_TYPE_VHDX, EXTENT_ACCESS_RW, kCreateVhdx, false, true,
   "RUVEDOD-DSCPTR: \"%s\" : opening collection of VHDX extents.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : Failed to open first VHDX member.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : Failed to get info on first VHDX member.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : This is not the first VHDX member.\n",
};
const Collection kVpcSparse = {
   &VpcSparseExtentInterface, EXTENT_TYPE_VPCSPARSE, EXTENT_ACCESS_RW, kCreateVpcSparse, false,
   true,
   "RUVEDOD-DSCPTR: \"%s\" : opening collection of VPC sparse extents.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : Failed to open first VPC sparse member.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : Failed to get info on first VPC Sparse member.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : This is not the first VPC sparse member.\n",
};
const Collection kVpcFlat = {
   &VpcFlatExtentInterface, EXTENT_TYPE_VPCFLAT, EXTENT_ACCESS_RW, kCreateVpcFlat, false, true,
   "RUVEDOD-DSCPTR: \"%s\" : opening collection of VPC flat extents.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : Failed to open first VPC flat member.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : Failed to get info on first VPC flat member.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : This is not the first VPC flat member.\n",
};
/* Opened read-only: the extent cannot allocate blocks. */
const Collection kParallels2x = {
   nullptr, EXTENT_TYPE_PARALLELSSPARSE, EXTENT_ACCESS_RDONLY, kCreateParallels, false, false,
   "RUVEDOD-DSCPTR: \"%s\" : opening collection of Parallels extents.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : Failed to open 2x sparse Parallels member.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : Failed to get info on 2x sparse Parallels member.\n",
   "RUVEDOD-DSCPTR: : \"%s\" : This is not the 2x sparse Parallels member.\n",
};

RuveDodError Invalid()
{
   return RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
}

// The extent text for a file: the name in double quotes with a blank on each side, so names with
// blanks stay whole. The result is allocated; the caller frees it or passes it on to
// DescriptorAddExtent.
char *NameText(const char *name)
{
   return Str_AllocPrintf(nullptr, " \"%s\" ", name);
}

// Releases the parent name that GetLegacyInfo left in the info. The pointer is cleared as well, so
// a second call does no harm. It is not for the info built in DescriptorSetLegacyInfo, whose name
// is borrowed from the record.
void FreeInfoStrings(LegacyDiskInfo *info)
{
   if (info->hasParent) {
      Mem_Free(info->parent.parentFileName);
      info->parent.parentFileName = nullptr;
   }
}

// Stays silent for opens without I/O; a missing text is logged as an empty one.
void LogOpened(int32_t index, const char *text, uint32_t openFlags)
{
   if ((openFlags & RUVEDOD_OPEN_NOIO) == 0) {
      Log("RUVEDOD-DSCPTR: Opened [%d]: %s (%#x)\n", index, text != nullptr ? text : "",
          openFlags);
   }
}

/* Opens the first member and gets what it tells; the member is closed again on failure. */
RuveDodError OpenFirst(Descriptor *desc, const Collection &kind, uint32_t openFlags,
                       const char *text, Extent **extent, LegacyDiskInfo *info)
{
   const char *path = desc->path;
   Log(kind.opening, path);
   RuveDodError error = DescriptorLock(desc, openFlags);
   if (error != RUVEDOD_SUCCESS) {
      return error;
   }
   // Start and length are 0 because the size is not known before the open; OpenSingle takes it
   // afterwards from the extent's own numSectors.
   ExtentOpenParams params = {MemberFlags(openFlags), kind.access, 0, 0, kind.createType};
   // The Parallels open takes the plain path, the table's Open takes the quoted text.
   error = kind.ops != nullptr
              ? kind.ops->Open(&params, text, nullptr, kExtraSize, nullptr, extent)
              : ParallelsSparseExtentOpen(&params, path, nullptr, kExtraSize, 0, extent);
   if (error != RUVEDOD_SUCCESS) {
      Log(kind.failedOpen, path);
      *extent = nullptr;
      return error;
   }
   *info = {};
   // The info was zeroed first, so a field the extent type leaves alone reads as 0, which the
   // later steps take as not told.
   error = (*extent)->ops->GetLegacyInfo(*extent, info);
   // A later member of a split disk, say one with index 1, opens well by itself but would give a
   // disk that starts in the middle, so it is refused as an invalid disk.
   if (error == RUVEDOD_SUCCESS && info->memberIndex != 0) {
      Log(kind.notFirst, path);
      FreeInfoStrings(info);
      error = RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
   } else if (error != RUVEDOD_SUCCESS) {
      Log(kind.failedInfo, path);
   }
   // Both the refused member and the failed query end here, so the caller gets either an open
   // extent or NULL and has only its own text to free.
   if (error != RUVEDOD_SUCCESS) {
      (*extent)->ops->Close(*extent);
      *extent = nullptr;
   }
   return error;
}

/* The one-file kinds: one extent over the whole image. */
RuveDodError OpenSingle(Descriptor *desc, const Collection &kind, uint32_t openFlags,
                        Extent **first)
{
   *first = nullptr;
   char *text = kind.hasText ? NameText(desc->path) : nullptr;
   Extent *extent = nullptr;
   LegacyDiskInfo info;
   const RuveDodError error = OpenFirst(desc, kind, openFlags, text, &extent, &info);
   if (error != RUVEDOD_SUCCESS) {
      Mem_Free(text);
      return error;
   }
   // From here on nothing can fail, so the record is changed only after the open has succeeded.
   desc->createType = kind.createType;
   DescriptorLegacyInfo2DescriptorInfo(desc, &info);
   // The parent name has been copied into the record by now, so the info's own string can go.
   FreeInfoStrings(&info);
   // Replaces the CID that the call above took from the info.
   desc->CID = 0;
   LogOpened(0, text, openFlags);
   // The record takes over the text here, which is why it is not freed on success.
   DescriptorAddExtent(desc, kind.extentType, kind.access, extent->params.numSectors, text);
   *first = extent;
   return RUVEDOD_SUCCESS;
}

} // namespace

// Stores the three numbers as decimal text; DescriptorSetLegacyInfo reads the same keys back
// through DecimalKey, so names and format must match there.
extern "C" void DescriptorSetGeometryKeys(Descriptor *desc, uint32_t cylinders, uint32_t heads,
                                          uint32_t sectors)
{
   DDB_Set(desc->ddb, "geometry.cylinders", "%u", cylinders);
   DDB_Set(desc->ddb, "geometry.heads", "%u", heads);
   DDB_Set(desc->ddb, "geometry.sectors", "%u", sectors);
}

// Sets fixed values and not ones read from the image. The parent CID is not touched, so the caller
// has to set it.
extern "C" void DescriptorSetParallelsKeys(Descriptor *desc)
{
   desc->createType = kCreateParallels;
   desc->CID = 0;
   DDB_Set(desc->ddb, "virtualHWVersion", "%d", 1);
   DDB_Set(desc->ddb, "toolsVersion", "%d", 1);
   DDB_Set(desc->ddb, "adapterType", "%s", "buslogic");
}

namespace {

/* A decimal DDB value, the whole of it. */
bool DecimalKey(const Descriptor *desc, const char *key, uint32_t *out)
{
   char *value = DDB_Get(desc->ddb, key);
   // The first character must be a digit because strtoull itself would accept leading blanks and a
   // sign: "-1" or " 5" is refused here.
   bool ok = value != nullptr && value[0] >= '0' && value[0] <= '9';
   if (ok) {
      char *end = nullptr;
      const unsigned long long number = strtoull(value, &end, 10);
      // Trailing text such as "12x" fails, and so does anything above 32 bits: 4294967296 is
      // refused, 4294967295 passes. The output may be written even when the result is false, so
      // callers must look at the result first.
      ok = *end == '\0' && number <= 0xFFFFFFFFull;
      *out = static_cast<uint32_t>(number);
   }
   Mem_Free(value);
   return ok;
}

} // namespace

extern "C" {

// Versions of 0 and adapter ids outside the known range leave their keys as they are. An image
// with a parent gets the parent's CID and name but no geometry keys; one without gets the
// no-parent CID and its geometry. The strings are copied, so the info stays the caller's to free.
void DescriptorLegacyInfo2DescriptorInfo(Descriptor *desc, const LegacyDiskInfo *info)
{
   desc->CID = info->cid;
   if (info->virtualHWVersion != 0) {
      DDB_Set(desc->ddb, "virtualHWVersion", "%u", info->virtualHWVersion);
   }
   if (info->toolsVersion != 0) {
      DDB_Set(desc->ddb, "toolsVersion", "%u", info->toolsVersion);
   }
   if (info->adapterId >= RUVEDOD_ADAPTER_IDE && info->adapterId <= RUVEDOD_ADAPTER_LEGACY) {
      char *name = RuveDodAdapterTypeName(info->adapterId);
      DDB_Set(desc->ddb, "adapterType", "%s", name);
      Mem_Free(name);
   }
   if (info->hasParent) {
      const char *parent = info->parent.parentFileName != nullptr ? info->parent.parentFileName
                                                                  : "";
      desc->parentCID = info->parent.parentCID;
      // The old hint is freed first, since the record may already hold one.
      Mem_Free(desc->parentFileNameHint);
      desc->parentFileNameHint = Mem_StrdupOrPanic(parent);
      Log("RUVEDOD-DSCPTR:%s: parent = %s(%d)\n", "DescriptorLegacyInfo2DescriptorInfo", parent,
          static_cast<int>(info->parent.parentCID));
      return;
   }
   desc->parentCID = kNoParentCID;
   DescriptorSetGeometryKeys(desc, info->geometry.cylinders, info->geometry.heads,
                             info->geometry.sectorsPerTrack);
}

RuveDodError DescriptorOpenVhdx(Descriptor *desc, uint32_t openFlags, Extent **first)
{
   return OpenSingle(desc, kVhdx, openFlags, first);
}

RuveDodError DescriptorOpenVpcSparse(Descriptor *desc, uint32_t openFlags, Extent **first)
{
   return OpenSingle(desc, kVpcSparse, openFlags, first);
}

RuveDodError DescriptorOpenVpcFlat(Descriptor *desc, uint32_t openFlags, Extent **first)
{
   return OpenSingle(desc, kVpcFlat, openFlags, first);
}

RuveDodError DescriptorOpenParallels2x(Descriptor *desc, uint32_t openFlags, Extent **first)
{
   return OpenSingle(desc, kParallels2x, openFlags, first);
}

/*
 * Member i (from 0) covers min(sectors per member, capacity - its start) sectors; member 0 is
 * the file itself and the others are named after it.
 */
RuveDodError DescriptorOpenBigCOWMembers(Descriptor *desc, uint32_t openFlags, Extent **first)
{
   *first = nullptr;
   char *text = NameText(desc->path);
   Extent *extent = nullptr;
   LegacyDiskInfo info;
   RuveDodError error = OpenFirst(desc, kBigCOW, openFlags, text, &extent, &info);
   if (error != RUVEDOD_SUCCESS) {
      Mem_Free(text);
      return error;
   }
   desc->createType = kBigCOW.createType;
   DescriptorLegacyInfo2DescriptorInfo(desc, &info);
   FreeInfoStrings(&info);
   const uint64_t perMember = info.sectorsPerMember;
   const uint64_t capacity = info.capacity;
   const uint64_t members = info.numMembers;
   /* Every member holds at least one sector and together they hold the capacity. */
   if (members == 0 || perMember == 0 || (members - 1) >= (capacity + perMember - 1) / perMember ||
       capacity > members * perMember) {
      Log("RUVEDOD-DSCPTR: : \"%s\" : Failed to open first BigCOWMember.\n", desc->path);
      // The first member is not in the list yet, so it has to be closed by hand here.
      extent->ops->Close(extent);
      Mem_Free(text);
      return Invalid();
   }
   Members opened;
   for (uint64_t i = 0; i < members && error == RUVEDOD_SUCCESS; i++) {
      const uint64_t start = i * perMember;
      // Only the last member can be short: for capacity 10 and 4 per member the lengths are 4, 4
      // and 2.
      const uint64_t length = std::min(perMember, capacity - start);
      // Member 0 was opened by OpenFirst and still has its extent and text from above; the others
      // get theirs here.
      if (i > 0) {
         char *name = RuveDodMakeLegacyExtentFileName(desc->path, static_cast<uint32_t>(i));
         text = NameText(name);
         Mem_Free(name);
         ExtentOpenParams params = {MemberFlags(openFlags), EXTENT_ACCESS_RW, start, length,
                                    kBigCOW.createType};
         error = SparseExtentInterface.Open(&params, text, nullptr, kExtraSize, nullptr, &extent);
         // This member never joined the list, so only its text needs freeing; the ones before it
         // are closed after the loop.
         if (error != RUVEDOD_SUCCESS) {
            Mem_Free(text);
            break;
         }
      }
      // Added before the size check, so that CloseAll also closes a member whose size turns out
      // wrong.
      opened.Add(extent);
      // The size the member reports must match its computed share exactly, shorter or longer being
      // refused, or sectors of later members would be found at the wrong place.
      if (extent->params.numSectors != length) {
         Log("RUVEDOD-DSCPTR: Capacity of [%d]: %s changed from %I64u to %I64u.  Disk "
             "corrupted.\n",
             static_cast<int>(i), text, length, extent->params.numSectors);
         Mem_Free(text);
         error = Invalid();
         break;
      }
      LogOpened(static_cast<int32_t>(i), text, openFlags);
      // The text now belongs to the record; the next round puts a new one into the variable.
      DescriptorAddExtent(desc, EXTENT_TYPE_SPARSE, EXTENT_ACCESS_RW, length, text);
   }
   if (error != RUVEDOD_SUCCESS) {
      opened.CloseAll();
      return error;
   }
   *first = opened.first;
   return RUVEDOD_SUCCESS;
}

RuveDodError DescriptorOpenNbdDevice(Descriptor *desc, uint32_t openFlags, Extent **first)
{
   *first = nullptr;
   char shown[1024];
   // The shortened form is used for this function's log lines, while the open gets the full path.
   NbdCutConnectionString(desc->path, shown, sizeof shown);
   Log("RUVEDOD-DSCPTR: \"%s\" : opening NBD disk.\n", shown);
   ExtentOpenParams params = {MemberFlags(openFlags), EXTENT_ACCESS_RW, 0, 0,
                              RUVEDOD_CREATE_CUSTOM};
   Extent *extent = nullptr;
   RuveDodError error =
      NbdExtentInterface.Open(&params, desc->path, nullptr, kExtraSize, nullptr, &extent);
   if (error != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-DSCPTR: : \"%s\" : Failed to open NBD extent.\n", shown);
      return error;
   }
   LegacyDiskInfo info = {};
   error = extent->ops->GetLegacyInfo(extent, &info);
   if (error != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-DSCPTR: : \"%s\" : Failed to get info on NBD extent.\n", shown);
      extent->ops->Close(extent);
      return error;
   }
   desc->createType = RUVEDOD_CREATE_CUSTOM;
   DescriptorLegacyInfo2DescriptorInfo(desc, &info);
   FreeInfoStrings(&info);
   // As with the one-file kinds, the CID from the info is not kept.
   desc->CID = 0;
   DescriptorAddExtent(desc, EXTENT_TYPE_NBD, EXTENT_ACCESS_RW, extent->params.numSectors,
                       nullptr);
   *first = extent;
   return RUVEDOD_SUCCESS;
}

RuveDodError DescriptorOpenParallels2xFlat(Descriptor *desc, uint32_t openFlags, Extent **first)
{
   *first = nullptr;
   RuveDodError error = DescriptorLock(desc, openFlags);
   if (error != RUVEDOD_SUCCESS) {
      return error;
   }
   Log("RUVEDOD-DSCPTR: \"%s\" : opening collection of Parallels 2.x Flat extents.\n",
       desc->path);
   // The quoted path is followed by the offset 0, so the extent covers the image from its start.
   char *text = Str_AllocPrintf(nullptr, " \"%s\" 0", desc->path);
   ExtentOpenParams params = {MemberFlags(openFlags), EXTENT_ACCESS_RW, 0, 0, kCreateParallels};
   Extent *extent = nullptr;
   error = FlatExtentInterface.Open(&params, text, nullptr, kExtraSize, nullptr, &extent);
   if (error != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-DSCPTR: : \"%s\" : Failed to open Parallels 2.x Flat extent.\n", desc->path);
      Mem_Free(text);
      return error;
   }
   DescriptorSetParallelsKeys(desc);
   // Set here because no LegacyDiskInfo is asked for in this opener, so
   // DescriptorLegacyInfo2DescriptorInfo does not run.
   desc->parentCID = kNoParentCID;
   LogOpened(0, text, openFlags);
   DescriptorAddExtent(desc, EXTENT_TYPE_FLAT, EXTENT_ACCESS_RW, extent->params.numSectors, text);
   *first = extent;
   return RUVEDOD_SUCCESS;
}

// Gathers one info from the record and gives it to each member in list order, changing only
// memberIndex. The hardware version is required, as is the geometry when there is no parent; the
// tools version and the adapter may be absent.
RuveDodError DescriptorSetLegacyInfo(Descriptor *desc, Extent *first)
{
   LegacyDiskInfo info = {};
   info.numMembers = static_cast<uint32_t>(desc->numExtents);
   info.cid = desc->CID;
   uint32_t tools = 0;
   info.toolsVersion = DecimalKey(desc, "toolsVersion", &tools) ? tools : 0;
   char *adapter = DDB_Get(desc->ddb, "adapterType");
   info.adapterId =
      adapter == nullptr ? uint32_t{RUVEDOD_ADAPTER_NONE} : RuveDodAdapterTypeFromName(adapter);
   Mem_Free(adapter);
   bool complete = DecimalKey(desc, "virtualHWVersion", &info.virtualHWVersion);
   if (desc->parentFileNameHint != nullptr) {
      info.hasParent = 1;
      info.parent.parentCID = desc->parentCID;
      // Borrowed from the record, so it must not be freed through the info.
      info.parent.parentFileName = desc->parentFileNameHint;
   } else {
      complete = complete && DecimalKey(desc, "geometry.cylinders", &info.geometry.cylinders) &&
                 DecimalKey(desc, "geometry.heads", &info.geometry.heads) &&
                 DecimalKey(desc, "geometry.sectors", &info.geometry.sectorsPerTrack);
   }
   if (!complete) {
      Warning("RUVEDOD-DSCPTR:Attempt to write incomplete descriptor cancelled.  Bad.\n");
      return RUVEDOD_SUCCESS;
   }
   uint32_t index = 0;
   for (ExtentListNode *node = first != nullptr ? first->node : nullptr; node != nullptr;
        node = node->next, index++) {
      info.memberIndex = index;
      // Stops at the first failure; members before it have already been given the new values.
      const RuveDodError error = node->extent->ops->SetLegacyInfo(node->extent, &info);
      if (error != RUVEDOD_SUCCESS) {
         Log("RUVEDOD-DSCPTR:SetLegacyInfo failed\n");
         return error;
      }
   }
   return RUVEDOD_SUCCESS;
}

} // extern "C"

#include "sparseDisk.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/formats/sparse/sparse.h"

namespace RuveDodTest {

namespace {

// Relies on the constructor having stored the disk in the chain's private pointer.
SparseDisk *DiskOf(DiskChain *chain)
{
   return static_cast<SparseDisk *>(chain->priv);
}

/* Serves [sector, sector + n) of the parent image into the vector's entries. */
void FromParent(SparseDisk *disk, IOVector *iov, uint64_t diskSector)
{
   std::vector<uint8_t> bytes(iov->numBytes, 0);
   const uint64_t at = diskSector * 512;
   // Whatever lies past the end of the image stays zero. With a two-sector image, a read of four
   // sectors at sector 1 copies 512 bytes and leaves 1536 zero bytes.
   if (at < disk->parent.size()) {
      const uint64_t n = std::min<uint64_t>(bytes.size(), disk->parent.size() - at);
      std::memcpy(bytes.data(), disk->parent.data() + at, n);
   }
   IOV_ScatterFromBuffer(bytes.data(), bytes.size(), iov->entries, iov->numEntries);
}

RuveDodError LinkParentRWv(DiskLink *link, DiskChain *chain, Extent *extent, IOVector *iov,
                           RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *,
                           uint32_t rwFlags)
{
   (void)link;
   /* As the chain does, the run's vector is freed once the run is served. */
   RuveDodError result = RUVEDOD_ASYNC;
   // Writes go to the extent whatever the mode says; the mode only decides where a read gets its
   // data.
   if (!iov->read || mode == LINK_RUN_IN_EXTENT) {
      result = extent->ops->DoRWv(extent, chain, iov, completion, rwFlags);
   } else {
      if (mode == LINK_RUN_ZEROS) {
         IOV_ZeroFill(iov);
      } else {
         // The run counts sectors from the start of the extent, while the image counts from the
         // start of the disk. Sector 8 of an extent that starts at 100 is read from sector 108.
         FromParent(DiskOf(chain), iov, extent->params.startSector + iov->startSector);
      }
      DiskLinkIOCompletionDone(completion, iov->numBytes, RUVEDOD_SUCCESS);
   }
   // Freed after the completion call, which still needs the byte count from the vector. DoRWv must
   // also be finished with the vector when it returns.
   IOV_Free(iov);
   return result;
}

// Each read is recorded before its outcome is chosen, so refused and deferred ones appear in
// parentReads too. An error is returned directly, without running the completion.
RuveDodError ChainRWv(DiskChain *chain, IOVector *iov, RuveDodIOCompletion *completion, uint32_t)
{
   SparseDisk *disk = DiskOf(chain);
   disk->parentReads.emplace_back(iov->startSector, iov->numSectors);
   if (disk->parentReadError != 0) {
      return disk->parentReadError;
   }
   if (disk->deferParentReads) {
      // Vector and completion are kept by pointer, so whoever sent the read must keep both alive
      // until CompleteParentReads. This function does not free the vector in any branch.
      disk->deferred.emplace_back(iov, completion);
      return RUVEDOD_ASYNC;
   }
   FromParent(disk, iov, iov->startSector);
   DiskLinkIOCompletionDone(completion, iov->numBytes, RUVEDOD_SUCCESS);
   return RUVEDOD_ASYNC;
}

// Fills in one link with its capacity and leaves its other fields zero. ChainFreeInfo releases the
// three allocations.
RuveDodError ChainGetInfo(DiskChain *chain, DiskChainInfo **out)
{
   DiskChainInfo *info = static_cast<DiskChainInfo *>(Mem_CallocOrPanic(1, sizeof *info));
   info->numLinks = 1;
   info->linkInfo = static_cast<DiskLinkInfo **>(Mem_CallocOrPanic(1, sizeof(DiskLinkInfo *)));
   info->linkInfo[0] = static_cast<DiskLinkInfo *>(Mem_CallocOrPanic(1, sizeof(DiskLinkInfo)));
   info->linkInfo[0]->capacity = DiskOf(chain)->capacity;
   *out = info;
   return RUVEDOD_SUCCESS;
}

void ChainFreeInfo(DiskChainInfo *info)
{
   Mem_Free(info->linkInfo[0]);
   Mem_Free(info->linkInfo);
   Mem_Free(info);
}

const DiskLinkInterface kLinkOps = {
   .typeName = "link",
   .ParentRWv = LinkParentRWv,
};

const DiskChainInterface kChainOps = {
   .typeName = "chain",
   .RWv = ChainRWv,
   .GetInfo = ChainGetInfo,
   .FreeInfo = ChainFreeInfo,
};

} // namespace

SparseDisk::SparseDisk()
{
   link.ops = &kLinkOps;
   chain.ops = &kChainOps;
   // The chain points back at this object, so a disk must not be copied or moved: the copy's chain
   // would still lead to the original.
   chain.priv = this;
}

namespace {

// The path is borrowed, not copied, so the string must outlive the parameters. Fields not set here
// start at zero.
ExtentCreateParam Param(const std::string &path, uint64_t capacity, uint64_t grain)
{
   ExtentCreateParam p{};
   p.backingFile = const_cast<char *>(path.c_str());
   p.length = capacity;
   p.create = 1;
   p.type = EXTENT_TYPE_SPARSE;
   p.grainSize = grain;
   return p;
}

// Parameters that fail the check are refused with its error, and Create is not called.
RuveDodError CheckAndCreate(ExtentCreateParam *p)
{
   RuveDodError error = SparseExtentInterface.CheckCreateParams(p);
   if (error != RUVEDOD_SUCCESS) {
      return error;
   }
   return SparseExtentInterface.Create(p, nullptr, 0, nullptr, 0);
}

} // namespace

RuveDodError SparseDisk::Create(const std::string &path, uint64_t capacity, uint64_t grain,
                                uint32_t compress, bool stream, uint64_t embeddedDesc)
{
   ExtentCreateParam p = Param(path, capacity, grain);
   p.embeddedDescSize = embeddedDesc;
   p.sparseLegacyType = RUVEDOD_SPARSE_NEW;
   p.compressAlgorithm = compress;
   p.streamOptimized = stream ? 1 : 0;
   return CheckAndCreate(&p);
}

// The capacity is narrowed to 32 bits for the legacy fields, so it must be below 2^32 sectors.
RuveDodError SparseDisk::CreateLegacy(const std::string &path, uint64_t capacity, uint64_t grain)
{
   RuveDodLegacyMagic magic{};
   magic.isRoot = 1;
   magic.driveType = const_cast<char *>("ide");
   magic.virtualHWVersion = 2;
   magic.root = {static_cast<uint32_t>(capacity), 1, 1};
   magic.numDisks = 1;
   magic.totalCapacity = static_cast<uint32_t>(capacity);
   ExtentCreateParam p = Param(path, capacity, grain);
   p.sparseLegacyType = RUVEDOD_SPARSE_LEGACY;
   // The parameters point at a local, which is enough because creation finishes before this
   // function returns.
   p.legacyMagic = &magic;
   p.dynamicAllocGT = 1;
   return CheckAndCreate(&p);
}

RuveDodError SparseDisk::Open(const std::string &path, uint32_t openFlags, const std::string &rest,
                              CryptoKeyedData *key)
{
   ExtentOpenParams params = {openFlags, EXTENT_ACCESS_RW, 0, 0, EXTENT_TYPE_SPARSE};
   // Rebuilds the part of an extent line that starts at the quoted name; the rest is appended as
   // given, so it must bring its own leading space.
   const std::string line = "\"" + path + "\"" + rest;
   RuveDodError error =
      SparseExtentInterface.Open(&params, line.c_str(), "", 0, key, &extent);
   if (error == RUVEDOD_SUCCESS) {
      // A capacity set by the test beforehand wins over the extent's size. It also survives Close,
      // so a second Open on the same object keeps the first value.
      capacity = capacity != 0 ? capacity : extent->params.numSectors;
   }
   return error;
}

// Works on a disk object of its own, so the caller should not need one open for the same path.
RuveDodError SparseDisk::CheckAndRepair(const std::string &path, RuveDodCheckSummary *summary)
{
   SparseDisk disk;
   RuveDodError error = disk.Open(path, SPARSE_OPEN_NOIO);
   if (error != RUVEDOD_SUCCESS) {
      return error;
   }
   RuveDodCheckSummary scratch = {};
   // The check needs a summary to write to, and its unrepairable field is read below, so a local
   // one stands in when the caller passes none.
   RuveDodCheckSummary *into = summary != nullptr ? summary : &scratch;
   *into = {};
   ExtentCheckResult *report = nullptr;
   error = SparseExtentCheckInternal(SparseExtentOf(disk.extent), true, into, &report);
   // Repair is tried only after a check that succeeded and left a report. Damage marked
   // unrepairable is answered with NEEDSREPAIR and the file is not repaired.
   if (error == RUVEDOD_SUCCESS && report != nullptr) {
      error = into->unrepairable ? RUVEDOD_NEEDSREPAIR
                                 : SparseExtentRepair(disk.extent, report);
   }
   SparseExtentFreeCheckResult(report);
   const RuveDodError closed = disk.Close();
   // The extent is closed whatever happened, but a close error is returned only when nothing
   // failed earlier.
   return error != RUVEDOD_SUCCESS ? error : closed;
}

RuveDodError SparseDisk::Close()
{
   RuveDodError error = SparseExtentInterface.Close(extent);
   extent = nullptr;
   return error;
}

namespace {

// The error starts as ASYNC, which marks a request that has not reported yet.
struct Result {
   int calls = 0;
   RuveDodError error = RUVEDOD_ASYNC;
};

void Record(void *data, RuveDodError error)
{
   Result *r = static_cast<Result *>(data);
   r->calls++;
   r->error = error;
}

} // namespace

// The vector, the completion and the result live on this stack frame, so the request has to finish
// before the function returns. With deferred parent reads, use Start instead.
RuveDodError SparseDisk::IO(bool read, uint64_t sector, uint8_t *buffer, uint64_t sectors)
{
   IOVector iov;
   struct iovec entry;
   IOV_InitSingle(&iov, &entry, sector, sectors, 512, buffer, read ? 1 : 0);
   Result r;
   RuveDodIOCompletion completion = {iov.numBytes, RUVEDOD_SUCCESS, Record, &r, 0, 0, 0};
   /* An extent's RWv takes the vector it is handed, as the link hands it a piece of its own. */
   RuveDodError answer =
      extent->ops->RWv(extent, &link, &chain, IOV_Clone(&iov), &completion, nullptr, 0);
   // An immediate answer is the final result, and the callback's record is ignored.
   if (answer != RUVEDOD_ASYNC) {
      return answer;
   }
   // Catches a request that never reported as well as one that reported more than once.
   if (r.calls != 1) {
      ADD_FAILURE() << "the request did not complete: " << completion.bytesRemaining
                    << " bytes remain";
      return RUVEDOD_ASYNC;
   }
   return r.error;
}

void PendingDone(void *data, RuveDodError error)
{
   SparseDisk::Pending *p = static_cast<SparseDisk::Pending *>(data);
   p->calls++;
   p->error = error;
}

// The request lives on the heap because the completion holds its address, which stays the same
// when the unique pointer moves. The caller must keep it and the buffer until the request
// completes.
std::unique_ptr<SparseDisk::Pending> SparseDisk::Start(bool read, uint64_t sector,
                                                       uint8_t *buffer, uint64_t sectors)
{
   auto p = std::make_unique<Pending>();
   IOV_InitSingle(&p->iov, &p->entry, sector, sectors, 512, buffer, read ? 1 : 0);
   p->completion = {p->iov.numBytes, RUVEDOD_SUCCESS, PendingDone, p.get(), 0, 0, 0};
   RuveDodError answer =
      extent->ops->RWv(extent, &link, &chain, IOV_Clone(&p->iov), &p->completion, nullptr, 0);
   if (answer != RUVEDOD_ASYNC) {
      // An immediate answer is stored as if the callback had run, so callers can test calls in
      // both cases.
      p->calls = 1;
      p->error = answer;
   }
   return p;
}

void SparseDisk::CompleteParentReads()
{
   // The list is moved out first because a completion may defer further reads, and appending
   // during the loop would invalidate it. Those new reads wait for the next call.
   auto reads = std::move(deferred);
   deferred.clear();
   for (auto &[iov, completion] : reads) {
      FromParent(this, iov, iov->startSector);
      DiskLinkIOCompletionDone(completion, iov->numBytes, RUVEDOD_SUCCESS);
   }
}

RuveDodError SparseDisk::Read(uint64_t sector, std::vector<uint8_t> &out, uint64_t sectors)
{
   // The filler makes sectors that the read failed to write stand out from zeros and from stale
   // data.
   out.assign(sectors * 512, 0xEE);
   return IO(true, sector, out.data(), sectors);
}

RuveDodError SparseDisk::Write(uint64_t sector, const std::vector<uint8_t> &data)
{
   // The length is rounded down to whole sectors, so 1000 bytes would write one sector. The cast
   // serves the shared request path, which takes a mutable buffer for reads.
   return IO(false, sector, const_cast<uint8_t *>(data.data()), data.size() / 512);
}

} // namespace RuveDodTest

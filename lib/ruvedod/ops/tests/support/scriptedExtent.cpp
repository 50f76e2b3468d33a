/*
 * The scripted extent table.
 */
#include "scriptedExtent.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/link/link.h"

namespace RuveDodTest {

namespace {

// Keeps test disks in a process-wide map and serves extent requests from their memory. Open finds
// a disk by the name in the extent line, RWv cuts a request into held and unheld runs for the
// link's ParentRWv, and DoRWv moves the data of the runs that come back. The data moves at once,
// while a read's completion may be reported immediately, from a delayed thread or by
// ScriptedReleaseHeldReads. This lock guards the counters, the list of held reads and the storing
// of writes; completions are reported without it, because they may start new requests.
std::mutex gFlightLock;
// Reads whose data is already delivered but whose report is pending, with their byte counts. The
// completions must stay alive until they are released.
std::vector<std::pair<RuveDodIOCompletion *, uint64_t>> gHeld;
uint32_t gInFlight = 0;
uint32_t gPeak = 0;

/* The data is placed at once; only the report comes late, from another thread. */
void CompleteLater(uint32_t ms, RuveDodIOCompletion *completion, uint64_t bytes)
{
   {
      std::lock_guard<std::mutex> guard(gFlightLock);
      gInFlight++;
      // The peak is taken on entry, the one moment when the count can rise.
      gPeak = gInFlight > gPeak ? gInFlight : gPeak;
   }
   // Nothing joins the thread, so the completion must outlive the delay.
   std::thread([ms, completion, bytes] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      {
         std::lock_guard<std::mutex> guard(gFlightLock);
         // The count drops before the report. A read started from the completion would otherwise
         // overlap with the finished one, and strictly sequential reads would show a peak of 2
         // instead of 1.
         gInFlight--;
      }
      DiskLinkIOCompletionDone(completion, bytes, RUVEDOD_SUCCESS);
   }).detach();
}

// The generic extent must stay the first member, because Of casts between the two pointers.
struct ScriptedExtent {
   Extent head;
   ScriptedDisk *disk;
   char *name;
};

ScriptedExtent *Of(Extent *extent)
{
   return reinterpret_cast<ScriptedExtent *>(extent);
}

RuveDodError Open(ExtentOpenParams *params, const char *line, const char *, uint32_t extraSize,
                  CryptoKeyedData *, Extent **out)
{
   char *name = line != nullptr ? DescriptorExtentName(line) : nullptr;
   // The lookup uses count because indexing the map would create an empty disk for an unknown
   // name.
   if (name == nullptr || ScriptedDisks().count(name) == 0) {
      Mem_Free(name);
      return RUVEDOD_FILENOTFOUND;
   }
   ScriptedExtent *extent = reinterpret_cast<ScriptedExtent *>(
      ExtentAllocate(sizeof(ScriptedExtent), extraSize, ExtentTypeToOps(EXTENT_TYPE_SPARSE),
                     params));
   // Map nodes do not move when other disks are added, so the pointer stays good until the disks
   // are cleared. Extents must be closed before that.
   extent->disk = &ScriptedDisks()[name];
   // The extent takes over the allocated name, and Close frees it.
   extent->name = name;
   *out = &extent->head;
   return RUVEDOD_SUCCESS;
}

RuveDodError Close(Extent *extent)
{
   Mem_Free(Of(extent)->name);
   Mem_Free(extent);
   return RUVEDOD_SUCCESS;
}

/* Hands the request back in runs of sectors that are alike in being held or not. */
RuveDodError RWv(Extent *extent, DiskLink *link, DiskChain *chain, IOVector *iov,
                 RuveDodIOCompletion *completion, ChainIOHook *hook, uint32_t rwFlags)
{
   const ScriptedDisk *disk = Of(extent)->disk;
   while (iov->numSectors > 0) {
      const uint64_t start = iov->startSector;
      const uint8_t held = disk->held[start];
      uint64_t n = 1;
      // Extends the run while the held flag stays the same. Flags 1 1 0 0 1 over five sectors give
      // runs of 2, 2 and 1.
      while (n < iov->numSectors && disk->held[start + n] == held) {
         n++;
      }
      IOVector *run = IOV_SplitFront(iov, n, 512);
      const uint32_t mode = held ? static_cast<uint32_t>(LINK_RUN_IN_EXTENT) : disk->unheldMode;
      const RuveDodError err =
         link->ops->ParentRWv(link, chain, extent, run, completion, mode, hook, rwFlags);
      // Anything but ASYNC ends the request: the rest of the vector is freed and later runs are
      // not sent. Runs already handed on are not called back.
      if (err != RUVEDOD_ASYNC) {
         IOV_Free(iov);
         return err;
      }
   }
   IOV_Free(iov);
   return RUVEDOD_ASYNC;
}

// The vector's range must lie within the disk, as it is turned straight into a byte offset: sector
// 3 starts at byte 1536.
RuveDodError DoRWv(Extent *extent, DiskChain *, IOVector *iov, RuveDodIOCompletion *completion,
                   uint32_t)
{
   ScriptedDisk *disk = Of(extent)->disk;
   uint8_t *at = disk->bytes.data() + iov->startSector * 512;
   if (iov->read) {
      IOV_ScatterFromBuffer(at, iov->numBytes, iov->entries, iov->numEntries);
      // Holding takes precedence over the delay when a disk has both set.
      if (disk->holdReads) {
         std::lock_guard<std::mutex> guard(gFlightLock);
         gHeld.emplace_back(completion, iov->numBytes);
         return RUVEDOD_ASYNC;
      }
      if (disk->readLaterMs != 0) {
         CompleteLater(disk->readLaterMs, completion, iov->numBytes);
         return RUVEDOD_ASYNC;
      }
   } else {
      /* Pieces of a copy may land here from several threads at once. */
      std::lock_guard<std::mutex> guard(gFlightLock);
      IOV_GatherToBuffer(iov->entries, iov->numEntries, at, iov->numBytes);
      // Written sectors become held, so later reads of them are served from the extent.
      memset(disk->held.data() + iov->startSector, 1, iov->numSectors);
      // Records the addresses and lengths of the caller's buffers, not their contents, so a test
      // can compare where the data came from.
      disk->writes.push_back(
         {iov->startSector, std::vector<struct iovec>(iov->entries, iov->entries + iov->numEntries)});
   }
   DiskLinkIOCompletionDone(completion, iov->numBytes, RUVEDOD_SUCCESS);
   return RUVEDOD_ASYNC;
}

RuveDodError GetInfo(Extent *extent, ExtentInfo **out)
{
   ExtentInfo *info = static_cast<ExtentInfo *>(Mem_CallocOrPanic(1, sizeof *info));
   info->fileName = Mem_StrdupOrPanic(Of(extent)->name);
   info->numSectors = extent->params.numSectors;
   info->extentType = EXTENT_TYPE_SPARSE;
   *out = info;
   return RUVEDOD_SUCCESS;
}

RuveDodError GetFragmentation(Extent *extent, uint32_t *fragmented, uint32_t *total)
{
   *fragmented = Of(extent)->disk->fragmented;
   *total = Of(extent)->disk->total;
   return RUVEDOD_SUCCESS;
}

// Starts from the default table and replaces the operations scripted here, so the others keep
// their default behaviour.
constexpr ExtentInterface Table()
{
   ExtentInterface t = ExtentTableWithDefaults("scripted");
   t.Open = Open;
   t.Close = Close;
   t.RWv = RWv;
   t.DoRWv = DoRWv;
   t.GetInfo = GetInfo;
   t.GetFragmentation = GetFragmentation;
   return t;
}

const ExtentInterface kScriptedTable = Table();

} // namespace

// Hold(2, 3, fill) marks sectors 2 to 4 and fills bytes 1024 to 2559. The range must fit the size
// the disk was made with.
void ScriptedDisk::Hold(uint64_t start, uint64_t count, uint8_t fill)
{
   memset(held.data() + start, 1, count);
   memset(bytes.data() + start * 512, fill, count * 512);
}

uint32_t ScriptedPeakReadsInFlight()
{
   std::lock_guard<std::mutex> guard(gFlightLock);
   return gPeak;
}

size_t ScriptedReleaseHeldReads()
{
   size_t count = 0;
   // Each pass swaps the list out under the lock and reports without it, since a completion may
   // queue another held read. Two held reads, one of which starts a third, take two passes and
   // return 3.
   for (;;) {
      std::vector<std::pair<RuveDodIOCompletion *, uint64_t>> held;
      {
         std::lock_guard<std::mutex> guard(gFlightLock);
         held.swap(gHeld);
      }
      if (held.empty()) {
         return count;
      }
      for (const auto &[completion, bytes] : held) {
         DiskLinkIOCompletionDone(completion, bytes, RUVEDOD_SUCCESS);
         count++;
      }
   }
}

void ScriptedResetPeak()
{
   std::lock_guard<std::mutex> guard(gFlightLock);
   // Reads still in flight stay counted. With two pending at the reset, the next delayed read sets
   // the peak to 3.
   gPeak = 0;
}

std::map<std::string, ScriptedDisk> &ScriptedDisks()
{
   static std::map<std::string, ScriptedDisk> disks;
   return disks;
}

void InstallScriptedExtents()
{
   // Clears the disks of an earlier test, so a test adds its own after this call. The peak and the
   // held reads are left as they are.
   ScriptedDisks().clear();
   ExtentSetTypeOpsForTest(EXTENT_TYPE_SPARSE, &kScriptedTable);
}

void RemoveScriptedExtents()
{
   ExtentSetTypeOpsForTest(EXTENT_TYPE_SPARSE, nullptr);
   ScriptedDisks().clear();
}

} // namespace RuveDodTest

/*
 * One disk's backup, in the order that keeps a failure cheap: every server question and the
 * remote open come before the local disk exists, so a refused ticket, a wrong thumbprint or a
 * server fault for the changed areas leaves nothing to clean up.
 *
 * The NFC connect checks the host's certificate against the thumbprint that the process-wide
 * in-memory store holds for the host name, and takes the entry out when it connects. Two
 * machines backed up at once may name the same host, so storing the ticket's thumbprint and
 * opening the remote disk happen under one lock; the transfers that follow run unlocked.
 */
#include "backupDisk.h"

#include "backupSignals.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "ruveDod.h"

namespace Backup {

namespace {

constexpr uint64_t kSectorSize = 512;
/*
 * One transfer, and the transfers in flight per disk: all the data memory a disk takes. An
 * incremental's changed areas are often much shorter than a transfer, so each read carries
 * only an area; eight in flight keep the connection busy through the local writes that the
 * backing-up thread makes between taking one read and issuing the next.
 */
constexpr uint64_t kTransferSectors = 2048;
constexpr size_t kReadsInFlight = 8;
/* Chunks asked of the allocation map at a time. */
constexpr uint64_t kMapWindowChunks = 16384;
constexpr uint64_t kLocalGrainSectors = 128;
constexpr uint32_t kSha1Digest = 1;
/* The descriptor entry of a finished local disk: its own file name. */
const char kFinishedKey[] = "grixzylBackup.finished";

std::mutex gRemoteOpenLock;

struct Area {
   uint64_t startSector;
   uint64_t numSectors;
};

class ReadPipeline;

/* One read in flight: its buffer, what it asked for and, once done, its result. */
struct ReadSlot {
   ReadPipeline *owner = nullptr;
   std::vector<uint8_t> buffer;
   uint64_t sector = 0;
   uint64_t numSectors = 0;
   bool done = false;
   RuveDodError result = RUVEDOD_SUCCESS;
};

/*
 * The remote reads in flight. Their completions come on the transport's receive thread; the
 * backing-up thread takes them in the order it issued them and writes the local disk itself.
 */
class ReadPipeline {
public:
   ReadPipeline() : mSlots(kReadsInFlight)
   {
      for (ReadSlot &slot : mSlots) {
         slot.owner = this;
         slot.buffer.assign(kTransferSectors * kSectorSize, 0);
      }
   }
   ~ReadPipeline() { Drain(); }

   bool Full() const { return mInFlight == mSlots.size(); }
   bool Empty() const { return mInFlight == 0; }

   /* Starts a read into the next free slot; its result comes through Next. */
   void Issue(DiskHandle remote, uint64_t sector, uint64_t numSectors)
   {
      ReadSlot &slot = mSlots[(mOldest + mInFlight) % mSlots.size()];
      {
         std::lock_guard<std::mutex> guard(mLock);
         slot.sector = sector;
         slot.numSectors = numSectors;
         slot.done = false;
      }
      mInFlight++;
      /* With a callback every result, an early refusal too, arrives through it. */
      (void)RuveDod_Read(remote, sector, numSectors, slot.buffer.data(), Done, &slot);
   }

   /* The oldest read, once it has ended; it stays valid until the next Issue. */
   ReadSlot &Next()
   {
      ReadSlot &slot = mSlots[mOldest];
      std::unique_lock<std::mutex> hold(mLock);
      mCond.wait(hold, [&] { return slot.done; });
      mOldest = (mOldest + 1) % mSlots.size();
      mInFlight--;
      return slot;
   }

   /* Waits for every read still in flight, so that no buffer is written after it goes. */
   void Drain()
   {
      while (!Empty()) {
         (void)Next();
      }
   }

private:
   static void Done(void *data, RuveDodError result)
   {
      auto *slot = static_cast<ReadSlot *>(data);
      ReadPipeline *self = slot->owner;
      std::lock_guard<std::mutex> guard(self->mLock);
      slot->result = result;
      slot->done = true;
      self->mCond.notify_all();
   }

   std::vector<ReadSlot> mSlots;
   size_t mOldest = 0;
   size_t mInFlight = 0;
   std::mutex mLock;
   std::condition_variable mCond;
};

/* Where a full backup stands in the remote disk's allocation map, asked a window at a time. */
struct AllocationMap {
   uint64_t chunk = 0;       /* sectors a bit stands for; 0 until first asked */
   uint64_t windowStart = 0; /* the window's first sector */
   uint64_t bits = 0;        /* chunks in the window */
   uint64_t at = 0;          /* the window's next chunk to look at */
   BitVector *map = nullptr; /* the window, or null before the first and after the last */
};

/* The state of one run; Fail records the first failure only. */
class DiskRun {
public:
   DiskRun(const DiskJob &job, const Progress *progress, DiskResult &result)
      : mJob(job), mProgress(progress), mResult(result)
   {
   }

   ~DiskRun()
   {
      mReads.reset();
      RuveDod_FreeChunkBitmap(mMap.map);
      GrixZylAccess_FreeFileName(mFileName);
      GrixZylAccess_FreeNfcTicket(mTicket);
      GrixZylAccess_FreeChangeId(mChangeId);
      CloseDisks();
      if (mLocalCreated && !mResult.ok) {
         RemoveLocalDisk();
      }
   }

   bool Run(GrixZylAccess_Session *session, const char *snapshotRef);

private:
   bool AskServer(GrixZylAccess_Session *session, const char *snapshotRef);
   bool CollectChangedAreas(GrixZylAccess_Session *session, const char *snapshotRef);
   bool OpenRemote();
   bool CreateLocal();
   bool ChooseLocalPath(uint32_t *generation);
   bool CountAllocated();
   /* The next range to copy: true with it in area, false at the end or on a failure. */
   using NextRange = bool (DiskRun::*)(Area &area);
   bool CopyRanges(NextRange next, bool skipZeros);
   bool NextAllocatedRun(Area &run);
   bool NextChangedArea(Area &area);
   bool Finish();
   void CloseDisks();
   void RemoveLocalDisk();

   bool FailRecord(const char *step, GrixZylAccess_ErrorRecord *error);
   bool FailDisk(const char *step, RuveDodError err);
   bool Fail(const char *step, const std::string &message,
             ErrorSource source = ErrorSource::Program, uint64_t code = 0);
   /* False, the disk failed as interrupted, once a signal asked the run to stop. */
   bool Continue();
   void ReportTotal(uint64_t bytes);

   const DiskJob &mJob;
   const Progress *mProgress;
   DiskResult &mResult;
   char *mFileName = nullptr;
   GrixZylAccess_NfcTicket *mTicket = nullptr;
   char *mChangeId = nullptr;
   std::vector<Area> mAreas;
   size_t mNextArea = 0;
   AllocationMap mMap;
   DiskHandle mRemote = nullptr;
   DiskHandle mLocal = nullptr;
   uint64_t mCapacity = 0; /* sectors */
   bool mLocalCreated = false;
   std::string mLocalPath;
   std::unique_ptr<ReadPipeline> mReads;
   /* A range source's failure, reported once the reads issued before it have ended. */
   const char *mSourceStep = nullptr;
   RuveDodError mSourceError = RUVEDOD_SUCCESS;
};

bool DiskRun::FailRecord(const char *step, GrixZylAccess_ErrorRecord *error)
{
   if (error == nullptr) {
      return Fail(step, "the server gave no answer");
   }
   bool failed = Fail(step, GrixZylAccess_GetErrorMessage(error), ErrorSource::AccessLibrary,
                      GrixZylAccess_GetYoxError(error));
   GrixZylAccess_FreeError(error);
   return failed;
}

bool DiskRun::FailDisk(const char *step, RuveDodError err)
{
   return Fail(step, RuveDod_Err2String(err), ErrorSource::DiskLibrary, err);
}

bool DiskRun::Fail(const char *step, const std::string &message, ErrorSource source,
                   uint64_t code)
{
   if (mResult.failedStep.empty()) {
      mResult.failedStep = step;
      mResult.errorSource = source;
      mResult.errorCode = code;
      mResult.errorMessage = message;
   }
   return false;
}

bool DiskRun::Continue()
{
   if (StopSignal() == 0) {
      return true;
   }
   mResult.interrupted = true;
   return Fail("backing up", "interrupted");
}

void DiskRun::ReportTotal(uint64_t bytes)
{
   if (mProgress != nullptr && mProgress->total != nullptr) {
      mProgress->total(mProgress->data, mJob.diskPath, bytes);
   }
}

bool DiskRun::AskServer(GrixZylAccess_Session *session, const char *snapshotRef)
{
   GrixZylAccess_ErrorRecord *error = nullptr;
   const char *disk = mJob.diskPath.c_str();
   mFileName = GrixZylAccess_GetFileName(session, disk, &error);
   if (mFileName == nullptr) {
      return FailRecord("GrixZylAccess_GetFileName", error);
   }
   mTicket = GrixZylAccess_GetNfcTicket(session, disk, 1, &error);
   if (mTicket == nullptr) {
      return FailRecord("GrixZylAccess_GetNfcTicket", error);
   }
   if (mTicket->encrypted) {
      return Fail("GrixZylAccess_GetNfcTicket",
                  "the disk is encrypted, which this program does not back up");
   }
   mChangeId = GrixZylAccess_GetChangeId(session, snapshotRef, disk, &error);
   if (mChangeId == nullptr) {
      return FailRecord("GrixZylAccess_GetChangeId", error);
   }
   if (!IsStorableText(mChangeId) || mChangeId[0] == '\0') {
      return Fail("GrixZylAccess_GetChangeId",
                  "the disk has no change id that a later incremental could use");
   }
   return true;
}

/*
 * The changed areas since the last backup, over the whole disk: the server may answer a span
 * shorter than the disk, and the next question starts where the span ended.
 */
bool DiskRun::CollectChangedAreas(GrixZylAccess_Session *session, const char *snapshotRef)
{
   const uint64_t capacityBytes = mCapacity * kSectorSize;
   uint64_t offset = 0;
   while (offset < capacityBytes) {
      GrixZylAccess_ErrorRecord *error = nullptr;
      GrixZylAccess_ChangedDiskAreas *areas =
         GrixZylAccess_GetChangedDiskAreas(session, snapshotRef, mJob.diskPath.c_str(),
                                           mJob.previous->changeId.c_str(), offset, &error);
      if (areas == nullptr) {
         if (error != nullptr) {
            return FailRecord("GrixZylAccess_GetChangedDiskAreas", error);
         }
         return true; /* nothing changed in the rest of the disk */
      }
      for (int64_t i = 0; i < areas->numAreas; i++) {
         const GrixZylAccess_DiskArea &a = areas->areas[i];
         if (a.length == 0 || a.start >= capacityBytes) {
            continue;
         }
         const uint64_t end = std::min(capacityBytes, a.start + std::min(a.length, capacityBytes));
         const uint64_t first = a.start / kSectorSize;
         const uint64_t last = (end + kSectorSize - 1) / kSectorSize;
         mAreas.push_back({first, last - first});
      }
      const uint64_t next = areas->endOffset;
      GrixZylAccess_FreeChangedDiskAreas(areas);
      if (next <= offset) {
         return Fail("GrixZylAccess_GetChangedDiskAreas",
                     "the server's changed areas end before the span asked for");
      }
      offset = next;
   }
   return true;
}

bool DiskRun::OpenRemote()
{
   RemoteOpen opened = OpenTicketDisk(*mTicket, mFileName, RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK);
   mRemote = opened.handle;
   if (mRemote == nullptr) {
      return opened.diskError ? FailDisk(opened.step, static_cast<RuveDodError>(opened.code))
                              : Fail(opened.step, opened.message);
   }
   RuveDodInfo *info = nullptr;
   RuveDodError err = RuveDod_GetInfo(mRemote, &info);
   if (!RuveDod_IsSuccess(err)) {
      return FailDisk("reading the remote disk's information", err);
   }
   mCapacity = info->capacity;
   RuveDod_FreeInfo(info);
   if (mCapacity == 0) {
      return Fail("reading the remote disk's information", "the disk is empty");
   }
   return true;
}

/* Whether the state names the local disk at path: the last backup of one of the disks. */
bool NamedByState(const BackupState *known, const std::string &path)
{
   if (known == nullptr) {
      return false;
   }
   for (const auto &[disk, state] : *known) {
      if (state.localPath == path) {
         return true;
      }
   }
   return false;
}

/* Whether the local disk at path is one a run finished: it opens and holds its mark. */
bool IsFinishedLocalDisk(const std::string &path)
{
   DiskHandle handle = nullptr;
   if (!RuveDod_IsSuccess(RuveDod_Open(path.c_str(), RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK,
                                       nullptr, &handle))) {
      return false;
   }
   char *mark = nullptr;
   const bool finished = RuveDod_IsSuccess(RuveDod_DBGet(handle, kFinishedKey, &mark)) &&
                         mark != nullptr &&
                         std::filesystem::path(path).filename().string() == mark;
   free(mark);
   RuveDod_Close(handle);
   return finished;
}

/*
 * The local disk's generation and path: the one after the last backup's, or a later one when
 * a finished disk already holds that name (a run that ended between closing its disk and
 * saving the state). A file there that the state does not name and that no run finished was
 * left by an interrupted or killed run: it goes.
 */
bool DiskRun::ChooseLocalPath(uint32_t *generation)
{
   /* A new full backup after earlier ones takes the next number too: the older disks stay. */
   for (*generation = mJob.previous != nullptr ? mJob.previous->generation + 1 : 1;;
        ++*generation) {
      mLocalPath = (std::filesystem::path(mJob.outputDir) /
                    LocalDiskName(mJob.diskPath, *generation)).string();
      std::error_code ec;
      if (!std::filesystem::exists(mLocalPath, ec)) {
         return true;
      }
      if (NamedByState(mJob.known, mLocalPath) || IsFinishedLocalDisk(mLocalPath)) {
         continue;
      }
      RemoveLocalDisk();
      if (!std::filesystem::exists(mLocalPath, ec)) {
         return true;
      }
      return Fail("creating the local disk", "the local disk " + mLocalPath +
                                                 " is left from an earlier run and cannot be "
                                                 "removed");
   }
}

bool DiskRun::CreateLocal()
{
   uint32_t generation = 0;
   if (!ChooseLocalPath(&generation)) {
      return false;
   }
   RuveDodCreateParam param = {};
   param.createType = RUVEDOD_CREATE_SPARSE_SINGLE;
   param.fileName = mLocalPath.data();
   RuveDodError err;
   if (!mResult.incremental) {
      param.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
      param.u.sparse.capacity = mCapacity;
      param.u.sparse.grainSize = kLocalGrainSectors;
      err = RuveDod_Create(&param, nullptr, nullptr);
   } else {
      DiskHandle parent = nullptr;
      err = RuveDod_Open(mJob.previous->localPath.c_str(),
                         RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT, nullptr,
                         &parent);
      if (!RuveDod_IsSuccess(err)) {
         return FailDisk("opening the last backup's disk", err);
      }
      RuveDodInfo *info = nullptr;
      err = RuveDod_GetInfo(parent, &info);
      if (RuveDod_IsSuccess(err)) {
         const bool sameSize = info->capacity == mCapacity;
         RuveDod_FreeInfo(info);
         if (!sameSize) {
            RuveDod_Close(parent);
            return Fail("opening the last backup's disk",
                        "the disk's size changed since the last backup; make a full one");
         }
         err = RuveDod_CreateChild(parent, &param, nullptr, nullptr);
      }
      RuveDod_Close(parent);
   }
   if (!RuveDod_IsSuccess(err)) {
      return FailDisk("creating the local disk", err);
   }
   mLocalCreated = true;
   /* With its parents: a write of part of a grain fills the rest from the parent's data. */
   err = RuveDod_Open(mLocalPath.c_str(), RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT, nullptr,
                      &mLocal);
   if (!RuveDod_IsSuccess(err)) {
      mLocal = nullptr;
      return FailDisk("opening the local disk", err);
   }
   mResult.state = {mChangeId, mLocalPath, generation};
   return true;
}

bool IsAllZero(const uint8_t *bytes, size_t n)
{
   return n == 0 || (bytes[0] == 0 && memcmp(bytes, bytes + 1, n - 1) == 0);
}

/*
 * Copies the ranges that next gives, in order, through one queue of reads: the next range's
 * first reads go out while the last range's are still in flight, so small ranges (the changed
 * areas of an incremental, short runs of allocated chunks) keep the connection as busy as one
 * large range does. What is in flight stays within the queue's reads of one transfer each.
 */
bool DiskRun::CopyRanges(NextRange next, bool skipZeros)
{
   ReadPipeline &reads = *mReads;
   Area pending = {0, 0};
   bool more = true;
   for (;;) {
      if (StopSignal() != 0) {
         /* No further reads; those in flight end before their buffers go. */
         reads.Drain();
         return Continue();
      }
      while (more && !reads.Full()) {
         if (pending.numSectors == 0) {
            more = (this->*next)(pending);
            pending.numSectors = pending.startSector < mCapacity
                                    ? std::min(pending.numSectors, mCapacity - pending.startSector)
                                    : 0;
            continue;
         }
         const uint64_t n = std::min(kTransferSectors, pending.numSectors);
         reads.Issue(mRemote, pending.startSector, n);
         pending.startSector += n;
         pending.numSectors -= n;
      }
      if (reads.Empty()) {
         break;
      }
      ReadSlot &slot = reads.Next();
      if (!RuveDod_IsSuccess(slot.result)) {
         reads.Drain();
         return FailDisk("reading the remote disk", slot.result);
      }
      const uint64_t bytes = slot.numSectors * kSectorSize;
      mResult.bytesRead += bytes;
      if (!skipZeros || !IsAllZero(slot.buffer.data(), bytes)) {
         RuveDodError err = RuveDod_Write(mLocal, slot.sector, slot.numSectors,
                                          slot.buffer.data(), nullptr, nullptr);
         if (!RuveDod_IsSuccess(err)) {
            reads.Drain();
            return FailDisk("writing the local disk", err);
         }
         mResult.bytesWritten += bytes;
      }
      if (mProgress != nullptr) {
         mProgress->fn(mProgress->data, mJob.diskPath, mResult.bytesRead);
      }
      AtTestMoment(TestMoment::ReadDone);
   }
   return mSourceStep == nullptr || FailDisk(mSourceStep, mSourceError);
}

/*
 * A full backup's ranges: the runs of allocated chunks of the remote disk's allocation map, a
 * window at a time. A remote disk whose first window of the map cannot be had is read whole;
 * a failure further on fails the disk.
 */
bool DiskRun::NextAllocatedRun(Area &run)
{
   AllocationMap &m = mMap;
   if (m.chunk == 0) {
      RuveDodError err = RuveDod_GetSectorChunkSize(mRemote, 0, 0, &m.chunk);
      if (!RuveDod_IsSuccess(err) || m.chunk == 0 || (m.chunk & (m.chunk - 1)) != 0) {
         m.chunk = kLocalGrainSectors;
      }
   }
   for (;;) {
      if (m.map != nullptr) {
         uint64_t first = m.at;
         while (first < m.bits && !RuveDod_ChunkIsAllocated(m.map, first)) {
            first++;
         }
         uint64_t end = first;
         while (end < m.bits && RuveDod_ChunkIsAllocated(m.map, end)) {
            end++;
         }
         if (end > first) {
            m.at = end;
            run = {m.windowStart + first * m.chunk, (end - first) * m.chunk};
            return true;
         }
      }
      if (m.map != nullptr) {
         RuveDod_FreeChunkBitmap(m.map);
         m.map = nullptr;
         m.windowStart += m.bits * m.chunk;
      }
      if (m.windowStart >= mCapacity) {
         return false;
      }
      m.bits = kMapWindowChunks;
      m.at = 0;
      RuveDodError err = RuveDod_GetAllocatedSectorChunksInRange(
         mRemote, 0, 0, m.chunk, m.windowStart, 0, nullptr, nullptr, &m.bits, &m.map);
      if (!RuveDod_IsSuccess(err) && m.windowStart == 0) {
         /* A host that keeps no map (or will not tell): every sector is read. */
         mResult.withoutMap = true;
         m.map = nullptr;
         m.windowStart = mCapacity;
         run = {0, mCapacity};
         return true;
      }
      if (!RuveDod_IsSuccess(err)) {
         m.map = nullptr;
         mSourceStep = "reading the remote disk's allocation map";
         mSourceError = err;
         return false;
      }
      if (m.bits == 0) {
         RuveDod_FreeChunkBitmap(m.map);
         m.map = nullptr;
         return false;
      }
   }
}

/*
 * A full backup's bytes to read, for the progress display: a first walk over the allocation
 * map, a window at a time as the copy walks it after, so memory stays one window.
 */
bool DiskRun::CountAllocated()
{
   uint64_t sectors = 0;
   Area run = {0, 0};
   while (NextAllocatedRun(run)) {
      if (run.startSector < mCapacity) {
         sectors += std::min(run.numSectors, mCapacity - run.startSector);
      }
   }
   free(mMap.map);
   mMap = AllocationMap();
   if (mSourceStep != nullptr) {
      return FailDisk(mSourceStep, mSourceError);
   }
   ReportTotal(sectors * kSectorSize);
   return true;
}

/* An incremental's ranges: the changed areas the server answered, in its order. */
bool DiskRun::NextChangedArea(Area &area)
{
   if (mNextArea == mAreas.size()) {
      return false;
   }
   area = mAreas[mNextArea++];
   return true;
}

bool DiskRun::Finish()
{
   const std::string name = std::filesystem::path(mLocalPath).filename().string();
   RuveDodError err = RuveDod_DBSet(mLocal, kFinishedKey, name.c_str());
   if (!RuveDod_IsSuccess(err)) {
      return FailDisk("marking the local disk finished", err);
   }
   err = RuveDod_Sync(mLocal, nullptr);
   if (!RuveDod_IsSuccess(err)) {
      return FailDisk("flushing the local disk", err);
   }
   err = RuveDod_Close(mLocal);
   mLocal = nullptr;
   if (!RuveDod_IsSuccess(err)) {
      return FailDisk("closing the local disk", err);
   }
   /* Every byte is read and the local disk is closed: a failing remote close loses nothing. */
   (void)RuveDod_Close(mRemote);
   mRemote = nullptr;
   return true;
}

void DiskRun::CloseDisks()
{
   if (mLocal != nullptr) {
      RuveDod_Close(mLocal);
      mLocal = nullptr;
   }
   if (mRemote != nullptr) {
      RuveDod_Close(mRemote);
      mRemote = nullptr;
   }
}

void DiskRun::RemoveLocalDisk()
{
   if (!RuveDod_IsSuccess(RuveDod_Unlink(mLocalPath.c_str(), nullptr))) {
      std::error_code ec;
      std::filesystem::remove(mLocalPath, ec);
   }
}

bool DiskRun::Run(GrixZylAccess_Session *session, const char *snapshotRef)
{
   AtTestMoment(TestMoment::DiskStart);
   mResult.incremental = mJob.previous != nullptr && !mJob.full;
   if (!Continue() || !AskServer(session, snapshotRef) || !OpenRemote()) {
      return false;
   }
   if (mResult.incremental && !CollectChangedAreas(session, snapshotRef)) {
      return false;
   }
   if (!mResult.incremental && !CountAllocated()) {
      return false;
   }
   if (mResult.incremental) {
      uint64_t sectors = 0;
      for (const Area &a : mAreas) {
         sectors += std::min(a.numSectors, a.startSector < mCapacity ? mCapacity - a.startSector
                                                                     : 0);
      }
      ReportTotal(sectors * kSectorSize);
   }
   if (!Continue() || !CreateLocal()) {
      return false;
   }
   mReads = std::make_unique<ReadPipeline>();
   const bool copied = mResult.incremental ? CopyRanges(&DiskRun::NextChangedArea, false)
                                            : CopyRanges(&DiskRun::NextAllocatedRun, true);
   return copied && Finish();
}

} // namespace

RemoteOpen OpenTicketDisk(const GrixZylAccess_NfcTicket &ticket, const std::string &file,
                          uint32_t openFlags)
{
   const std::string name = NbdConnectionString(ticket, file);
   std::string host = ticket.host != nullptr ? ticket.host : "";
   if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
   }
   RemoteOpen opened;
   RuveDodError err;
   {
      std::lock_guard<std::mutex> guard(gRemoteOpenLock);
      if (ticket.sslThumbprint != nullptr && ticket.sslThumbprint[0] != '\0') {
         SSLId *id = SSLId_FromString(kSha1Digest, ticket.sslThumbprint);
         if (id == nullptr) {
            opened.code = YOX_E_INVALID_ARG;
            opened.message = "the ticket's thumbprint is malformed";
            return opened;
         }
         const SSLIdDb *store = SSLIdDb_GetMemoryDb();
         SSLIdDb_Remove(store, host.c_str(), kSha1Digest);
         const bool stored = SSLIdDb_Add(store, host.c_str(), id);
         SSLId_Free(id);
         if (!stored) {
            opened.code = YOX_E_FAIL;
            opened.message = "the ticket's thumbprint cannot be kept";
            return opened;
         }
      }
      err = RuveDod_Open(name.c_str(), openFlags, nullptr, &opened.handle);
      /* An entry the connect did not reach must not vouch for a later one. */
      SSLIdDb_Remove(SSLIdDb_GetMemoryDb(), host.c_str(), kSha1Digest);
   }
   if (!RuveDod_IsSuccess(err)) {
      opened.handle = nullptr;
      opened.step = "opening the remote disk";
      opened.code = err;
      opened.diskError = true;
      opened.message = RuveDod_Err2String(err);
   }
   return opened;
}

std::string NbdConnectionString(const GrixZylAccess_NfcTicket &ticket, const std::string &file)
{
   /* The disk's contents cross the network: always the TLS form of the ticket's service. */
   std::string service = ticket.nfcServiceName != nullptr && ticket.nfcServiceName[0] != '\0'
                            ? ticket.nfcServiceName
                            : "ha-nfc";
   const std::string tls = "ssl";
   if (service.size() < tls.size() ||
       service.compare(service.size() - tls.size(), tls.size(), tls) != 0) {
      service += tls;
   }
   const std::string host = ticket.host != nullptr ? ticket.host : "";
   std::string where = host;
   if (ticket.backupNfcAddress != nullptr && ticket.backupNfcAddress[0] != '\0') {
      where = "{nfcip:" + std::string(ticket.backupNfcAddress) + ",hostname:" + host + "}";
   }
   return service + "://" + file + "@" + where + ":" + std::to_string(ticket.port) + "!" +
          (ticket.sessionId != nullptr ? ticket.sessionId : "");
}

std::string LocalDiskName(const std::string &diskPath, uint32_t generation)
{
   std::string stem = diskPath;
   const std::string extension = ".tvdk";
   if (stem.size() > extension.size() &&
       stem.compare(stem.size() - extension.size(), extension.size(), extension) == 0) {
      stem.resize(stem.size() - extension.size());
   }
   std::string safe;
   for (char c : stem) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.';
      if (plain) {
         safe += c;
      } else if (safe.empty() || safe.back() != '_') {
         safe += '_';
      }
   }
   while (!safe.empty() && (safe.front() == '_' || safe.front() == '.')) {
      safe.erase(0, 1);
   }
   if (safe.empty()) {
      safe = "disk";
   }
   return safe + "-" + std::to_string(generation) + ".tvdk";
}

DiskResult BackUpDisk(GrixZylAccess_Session *session, const char *snapshotRef,
                      const DiskJob &job, const Progress *progress)
{
   const auto started = std::chrono::steady_clock::now();
   DiskResult result;
   {
      DiskRun run(job, progress, result);
      result.ok = run.Run(session, snapshotRef);
   }
   result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
   return result;
}

} // namespace Backup

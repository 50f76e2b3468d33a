/*
 * The piece mover of the copy engines; see chainPieces.h.
 */
#include "ruvedod/link/chainPieces.h"

#include <atomic>
#include <cstring>

#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "public/memaligned.h"
#include "ruvedod/link/link.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodProgress.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

constexpr uint32_t kSectorSize = 512;

struct Run;

struct Piece {
   Run *run;
   uint64_t index;               /* from the run's first piece */
   uint64_t start;
   uint64_t sectors;
   uint8_t *buffer;
   bool ownBuffer;
   bool reusable;                /* a whole chunk's buffer of a read run: kept for the next */
   struct iovec entry;
   IOVector iov;                 /* last: its entries live in `entry` */
};

struct Run {
   ChainPieceRun p;
   uint64_t pieces;              /* in the whole run */
   uint64_t next;                /* the next piece to issue */
   uint64_t oldest;              /* every piece below it is written */
   uint64_t doneMask;            /* written pieces from oldest on, bit 0 = oldest */
   uint32_t inFlight;
   bool pumping;
   bool kick;
   bool ended;                   /* under the owner's lock, like the fields above */
   std::atomic<uint32_t> error{RUVEDOD_SUCCESS};
};

bool Failed(const Run *run)
{
   return !RuveDod_IsSuccess(run->error.load(std::memory_order_acquire));
}

void Record(Run *run, RuveDodError err)
{
   if (!RuveDod_IsSuccess(err)) {
      run->error.store(err, std::memory_order_release);
   }
}

void EndRun(Run *run)
{
   const RuveDodError err = run->error.load(std::memory_order_acquire);
   RuveDodIOCompletion *completion = run->p.runCompletion;
   const uint64_t bytes = run->p.runBytes;
   delete run;
   DiskLinkIOCompletionDone(completion, bytes, err);
}

/* Whether every issued piece is back and no more will be issued; call under the lock. */
bool Drained(const Run *run)
{
   return run->inFlight == 0 && (run->next == run->pieces || Failed(run));
}

/* The resume sector of a link: the lowest unwritten prefix, else the top of what is done. */
void Publish(ChainPieceOwner *owner, DiskLink *link)
{
   const ChainResumeTrack &track = owner->resume[link];
   const uint64_t sector = track.open.empty() ? track.doneTop : track.open.begin()->second;
   if (link->ops->SetResumeConsolidateSector != nullptr) {
      link->ops->SetResumeConsolidateSector(link, sector);
   } else {
      link->resumeConsolidateSector = sector;
   }
}

/* A written piece: the window moves over the written pieces from its start, and with them the
 * source link's resume sector; call under the owner's lock. */
void Advance(Run *run, uint64_t index)
{
   ChainPieceOwner *owner = run->p.owner;
   run->doneMask |= uint64_t{1} << (index - run->oldest);
   uint64_t advanced = 0;
   while ((run->doneMask & 1) != 0) {
      run->doneMask >>= 1;
      advanced++;
   }
   run->oldest += advanced;
   if (advanced == 0 || !run->p.trackResume) {
      return;
   }
   ChainResumeTrack &track = owner->resume[run->p.link];
   if (run->oldest == run->pieces) {
      track.open.erase(run->p.start);
      track.doneTop = run->p.end > track.doneTop ? run->p.end : track.doneTop;
   } else {
      track.open[run->p.start] = run->p.start + run->oldest * run->p.chunkSectors;
   }
   Publish(owner, run->p.link);
}

void PieceWritten(void *clientData, RuveDodError err);
void PieceRead(void *clientData, RuveDodError err);

void Submit(Piece *piece, uint8_t read)
{
   Run *run = piece->run;
   IOV_InitSingle(&piece->iov, &piece->entry, piece->start, piece->sectors, kSectorSize,
                  piece->buffer, read);
   /* A record of its own per stage, freed after its callback: the callback frees the piece. */
   RuveDodIOCompletion *completion =
      static_cast<RuveDodIOCompletion *>(Mem_CallocOrPanic(1, sizeof *completion));
   completion->bytesRemaining = piece->sectors * kSectorSize;
   completion->callback = read ? PieceRead : PieceWritten;
   completion->clientData = piece;
   completion->freeWhenDone = 1;
   RuveDodError result;
   if (read) {
      result = run->p.link->ops->ExtentDoRWv(run->p.link, run->p.chain, run->p.extent,
                                             &piece->iov, completion, 0);
   } else if (run->p.sink == CHAIN_PIECE_TO_CHAIN) {
      result = run->p.sinkChain->ops->RWv(run->p.sinkChain, &piece->iov, completion,
                                          run->p.sinkFlags);
   } else if (run->p.sink == CHAIN_PIECE_TO_EXTENT) {
      result = run->p.sinkLink->ops->ExtentDoRWv(run->p.sinkLink, run->p.sinkChain,
                                                 run->p.sinkExtent, &piece->iov,
                                                 completion, run->p.sinkFlags);
   } else {
      result = run->p.sinkLink->ops->RWv(run->p.sinkLink, run->p.sinkChain, &piece->iov,
                                         completion, nullptr, run->p.sinkFlags);
   }
   if (result != RUVEDOD_ASYNC) {
      DiskLinkIOCompletionDone(completion, completion->bytesRemaining, result);
   }
}

/* spare: a chunk's buffer a written piece of the copy left, or NULL (read pieces only). */
void Issue(Run *run, uint64_t index, uint8_t *spare)
{
   Piece *piece = static_cast<Piece *>(Mem_CallocOrPanic(1, sizeof *piece));
   piece->run = run;
   piece->index = index;
   piece->start = run->p.start + index * run->p.chunkSectors;
   const uint64_t left = run->p.end - piece->start;
   piece->sectors = left < run->p.chunkSectors ? left : run->p.chunkSectors;
   const uint64_t bytes = piece->sectors * kSectorSize;
   if (run->p.source == CHAIN_PIECE_FROM_EXTENT) {
      /* Always a whole chunk, so that any later read piece of the copy can take it. */
      piece->ownBuffer = true;
      piece->reusable = true;
      piece->buffer = spare != nullptr ? spare
                                       : static_cast<uint8_t *>(Mem_AlignedMallocOrPanic(
                                            run->p.chunkSectors * kSectorSize));
   } else if (bytes <= RUVEDOD_ZERO_BUFFER_SIZE) {
      piece->buffer = const_cast<uint8_t *>(RuveDodZeroBuffer);
   } else {
      piece->ownBuffer = true;
      piece->buffer = static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(1, bytes));
   }
   Submit(piece, run->p.source == CHAIN_PIECE_FROM_EXTENT);
}

/*
 * Issues pieces while the window has room, then ends the run once it is drained. Called with
 * the owner's lock held; one thread pumps at a time, another only kicks it and must not touch
 * the run afterwards.
 */
void Pump(Run *run, std::unique_lock<std::mutex> &guard)
{
   if (run->pumping) {
      run->kick = true;
      return;
   }
   run->pumping = true;
   for (;;) {
      while (!Failed(run) && run->next < run->pieces &&
             run->next - run->oldest < CHAIN_PIECES_IN_FLIGHT) {
         const uint64_t index = run->next++;
         run->inFlight++;
         ChainPieceOwner *owner = run->p.owner;
         uint8_t *spare = run->p.source == CHAIN_PIECE_FROM_EXTENT && owner->numSpare > 0
                             ? owner->spare[--owner->numSpare]
                             : nullptr;
         guard.unlock();
         Issue(run, index, spare);
         guard.lock();
      }
      if (!run->kick) {
         break;
      }
      run->kick = false;
   }
   run->pumping = false;
   const bool end = Drained(run) && !run->ended;
   run->ended = run->ended || end;
   guard.unlock();
   if (end) {
      EndRun(run);
   }
}

void PieceRead(void *clientData, RuveDodError err)
{
   Piece *piece = static_cast<Piece *>(clientData);
   if (!RuveDod_IsSuccess(err)) {
      PieceWritten(piece, err);
      return;
   }
   Submit(piece, 0);
}

/* The piece is through (or failed): progress, the window, the resume sector. */
void PieceWritten(void *clientData, RuveDodError err)
{
   Piece *piece = static_cast<Piece *>(clientData);
   Run *run = piece->run;
   ChainPieceOwner *owner = run->p.owner;
   const uint64_t bytes = piece->sectors * kSectorSize;
   std::unique_lock<std::mutex> guard(owner->lock);
   /* A fresh buffer for every piece would cost its pages' faults and clearing each time. */
   if (piece->ownBuffer) {
      if (piece->reusable && owner->numSpare < CHAIN_PIECES_SPARE_BUFFERS) {
         owner->spare[owner->numSpare++] = piece->buffer;
      } else {
         Aligned_Free(piece->buffer);
      }
   }
   Record(run, err);
   if (RuveDod_IsSuccess(err)) {
      Advance(run, piece->index);
      if (!run->p.noProgress) {
         RuveDodProgressRecordUpdate(owner->progress, bytes);
         if (owner->progress != nullptr && owner->progress->cancel) {
            Record(run, RUVEDOD_CANCELLED);
         }
      }
   }
   run->inFlight--;
   Mem_Free(piece);
   Pump(run, guard);
}

} // namespace

/* Spare buffers are whole chunks of the copy's chunk size; the copy's end frees them. */
ChainPieceOwner::~ChainPieceOwner()
{
   for (uint32_t i = 0; i < numSpare; i++) {
      Aligned_Free(spare[i]);
   }
}

extern "C" {

RuveDodError ChainPiecesStart(const ChainPieceRun *params)
{
   Run *run = new Run;
   run->p = *params;
   if (run->p.chunkSectors == 0) {
      run->p.chunkSectors = 1;
   }
   const uint64_t sectors = run->p.end - run->p.start;
   run->pieces = (sectors + run->p.chunkSectors - 1) / run->p.chunkSectors;
   run->next = 0;
   run->oldest = 0;
   run->doneMask = 0;
   run->inFlight = 0;
   run->pumping = false;
   run->kick = false;
   run->ended = false;
   std::unique_lock<std::mutex> guard(run->p.owner->lock);
   if (run->p.trackResume && run->pieces != 0) {
      run->p.owner->resume[run->p.link].open[run->p.start] = run->p.start;
   }
   Pump(run, guard);
   return RUVEDOD_ASYNC;
}

void ChainPiecesPublishResume(ChainPieceOwner *owner, DiskLink *link)
{
   Publish(owner, link);
}

} // extern "C"

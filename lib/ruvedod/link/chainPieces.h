/*
 * The piece mover of the two copy engines (the chain copy and the combine): a run of sectors
 * moves in pieces of at most a chunk, each through a 4096-aligned buffer (a written piece's
 * buffer serves a later piece of the copy), read from a source extent or made of zeros and
 * then written to a sink. At most
 * CHAIN_PIECES_IN_FLIGHT pieces of one run are in flight, counted from the oldest piece not
 * yet written; the completion of a piece issues the next, so a run never holds more memory
 * than that window whatever its length, and nothing ever waits for a free slot.
 *
 * The owner's lock guards the progress record and the resume sectors; the mover takes it
 * around every change of them.
 */
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "ruvedod/link/chain.h"
#include "ruvedod/base/ioCompletion.h"

struct DiskLink;
struct Extent;
struct RuveDodProgressRecord;

/* The window of pieces of one run; a library setting of our own (docs/decisions.md). */
#define CHAIN_PIECES_IN_FLIGHT 8u

enum ChainPieceSource : uint32_t {
   CHAIN_PIECE_FROM_EXTENT = 0,  /* read from the source link's extent */
   CHAIN_PIECE_ZEROS = 1,        /* a buffer of zeros */
};

enum ChainPieceSink : uint32_t {
   CHAIN_PIECE_TO_LINK = 0,      /* the sink link's RWv, no hook */
   CHAIN_PIECE_TO_CHAIN = 1,     /* the sink chain's RWv */
   CHAIN_PIECE_TO_EXTENT = 2,    /* the sink link's ExtentDoRWv into the sink extent */
};

/*
 * Where the data of one source link is already in the destination, while a combine runs:
 * the runs not yet fully written (start -> end of their written prefix) and the end of the
 * highest run fully written. The resume sector is the lowest unwritten prefix, else that end.
 */
struct ChainResumeTrack {
   std::map<uint64_t, uint64_t> open;
   uint64_t doneTop = 0;
};

/* Whole-chunk buffers a copy keeps for its next pieces, under the owner's lock. */
#define CHAIN_PIECES_SPARE_BUFFERS CHAIN_PIECES_IN_FLIGHT

/* What every run of one copy shares. */
struct ChainPieceOwner {
   std::mutex lock;
   RuveDodProgressRecord *progress = nullptr;
   /* Combine only: per source link, under lock. */
   std::map<DiskLink *, ChainResumeTrack> resume;
   /*
    * Buffers of written pieces, for the pieces of any later run of the copy: a fresh mapping
    * for every chunk costs its page faults and its clearing each time.
    */
   uint8_t *spare[CHAIN_PIECES_SPARE_BUFFERS] = {};
   uint32_t numSpare = 0;
   ~ChainPieceOwner();
};

struct ChainPieceRun {
   ChainPieceOwner *owner;
   uint32_t source;
   DiskChain *chain;             /* the chain the source run travels in */
   DiskLink *link;               /* the source link (resume tracking, extent reads) */
   Extent *extent;
   uint32_t sink;
   DiskChain *sinkChain;
   DiskLink *sinkLink;
   Extent *sinkExtent;
   uint32_t sinkFlags;
   uint64_t start;               /* disk sectors */
   uint64_t end;
   uint64_t chunkSectors;
   uint8_t trackResume;          /* advance the source link's resume sector */
   uint8_t noProgress;           /* the caller reports the run's bytes itself */
   RuveDodIOCompletion *runCompletion;
   uint64_t runBytes;            /* reported into runCompletion when the run ends */
};

extern "C" {
/*
 * Moves the run; ASYNC, the outcome reaches run.runCompletion (the run's bytes with the first
 * failure, CANCELLED once the progress record is cancelled). run is copied.
 */
RuveDodError ChainPiecesStart(const ChainPieceRun *run);
/* Sets the link's resume sector from its track; call under owner->lock. */
void ChainPiecesPublishResume(ChainPieceOwner *owner, DiskLink *link);
}

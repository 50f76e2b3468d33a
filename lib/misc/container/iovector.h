/*
 * IOVector: one disk request, a run of sectors and the memory that holds their bytes as a list
 * of (address, length) entries, the same struct iovec entries that FileIO's vectored transfers
 * take.
 *
 * The disk library splits requests at extent and grain boundaries, copies them, zero-fills
 * them and moves data between them and flat buffers; these are those operations. A vector
 * belongs to one request and one thread at a time.
 *
 * Entries live inline after the header (IOV_Alloc, IOV_Clone, IOV_SplitFront), in a separate
 * array that the vector owns (IOV_CopyWithStorage when the caller's storage is too small), or
 * in caller storage. "entries" may point into the middle of that storage once a split has
 * advanced the vector; "allocEntries" keeps the start of a separately allocated array so it
 * can be released.
 */
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

/*
 * A vector whose first entry is this address with length 0 describes sectors without data
 * buffers (requests that move no data); its byte count still states the request's size.
 */
#define IOV_NO_BUFFER_ADDRESS ((void *)(uintptr_t)0xF0F0)

struct IOVector {
   uint64_t startSector;
   uint64_t numSectors;
   uint64_t numBytes;
   uint32_t numEntries;
   uint8_t read;                /* 1 read, 0 write */
   struct iovec *entries;
   /* Separately allocated array released with the vector; NULL when the entries are inline or
    * caller-owned. A vector from IOV_InitSingle holds the caller's entry here. */
   struct iovec *allocEntries;
   struct iovec inlineEntries[]; /* only in vectors that carry their entries */
};

extern "C" {
/*
 * New vector with room for count inline entries, numEntries = count, everything else zero.
 * Vectors from here (and from IOV_Clone and IOV_SplitFront) are released only by IOV_Free:
 * small ones are pooled.
 */
IOVector *IOV_Alloc(uint32_t count);

/* A one-entry vector over one buffer, all in caller storage; never released with IOV_Free. */
void IOV_InitSingle(IOVector *v, struct iovec *entry, uint64_t startSector,
                    uint64_t numSectors, uint32_t sectorSize, void *buffer, uint8_t read);

/* New vector with the same header and inline copies of the entries. */
IOVector *IOV_Clone(const IOVector *v);

/*
 * Copies v's header into dest and its entries into storage when capacity entries suffice,
 * otherwise into a new array that dest then owns (dest->allocEntries). Returns dest.
 */
IOVector *IOV_CopyWithStorage(const IOVector *v, uint32_t capacity, struct iovec *storage,
                              IOVector *dest);

/* Releases the separately allocated entries, if any, and the vector; NULL does nothing. */
void IOV_Free(IOVector *v);

/*
 * New vector for the first numSectors sectors of v; v is advanced to describe the rest. An
 * entry that straddles the split is shortened in the new vector and replaced in v by an entry
 * for its remaining bytes (this writes v's entry array). numSectors must not exceed v's.
 */
IOVector *IOV_SplitFront(IOVector *v, uint64_t numSectors, uint32_t sectorSize);

/* Copies the buffer into the entries in order until either runs out; a NULL buffer stops. */
void IOV_ScatterFromBuffer(const void *buffer, size_t length, const struct iovec *entries,
                           uint32_t numEntries);
/* Copies the entries in order into the buffer, at most length bytes. */
void IOV_GatherToBuffer(const struct iovec *entries, uint32_t numEntries, void *buffer,
                        size_t length);

/* Zeroes the vector's byte count across its entries; entries shorter than that stop. */
void IOV_ZeroFill(IOVector *v);
/* True when every byte of every entry is zero. */
bool IOV_IsAllZero(const IOVector *v);

/* Logs the header and every entry; NULL logs that it is NULL. */
void IOV_Dump(const IOVector *v);
}

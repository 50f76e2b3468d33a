/*
 * The disk library's front door: initialisation, the open flags, opening and closing a disk,
 * reading, writing and flushing it, and the progress record of long operations.
 *
 * A disk is opened by name; the handle that callers hold lives inside the disk's chain object,
 * and every operation goes through the chain's operations table. Sectors are 512 bytes.
 */
#pragma once

#include <cstdint>

#include "ruvedod/base/ruveDodError.h"

struct DiskHandleRecord;
typedef DiskHandleRecord *DiskHandle;
struct RuveDodInfo;

/* Open flags. Bits 24 to 31 are the library's own and refused from callers. */
enum RuveDodOpenFlag : uint32_t {
   RUVEDOD_OPEN_NOIO = 0x1,               /* metadata only */
   RUVEDOD_OPEN_PARENT = 0x2,             /* open the parent links too */
   RUVEDOD_OPEN_RDONLY = 0x4,
   RUVEDOD_OPEN_LOCK = 0x8,               /* lock the disk's files; required unless NOIO */
   RUVEDOD_OPEN_BUFFERED = 0x10,          /* obsolete: removed with a warning */
   RUVEDOD_OPEN_OBJLIB_SHARED = 0x20,     /* the object library's open flag 4 */
   RUVEDOD_OPEN_MULTIWRITER = 0x40,
   RUVEDOD_OPEN_HOSTED_IO = 0x100,
   RUVEDOD_OPEN_NOCIDUPDATE = 0x200,
   RUVEDOD_OPEN_TOLERANT = 0x400,         /* short flat extents and missing extents accepted */
   RUVEDOD_OPEN_CHECK_REPAIR = 0x800,
   RUVEDOD_OPEN_FORCE_REPAIR = 0x1000,
   RUVEDOD_OPEN_LOCKFORNS = 0x2000,
   RUVEDOD_OPEN_NO_LOCK_RETRIES = 0x4000, /* object opens get no lock retries */
   RUVEDOD_OPEN_DIRECT = 0x8000,          /* unbuffered; exclusive with BUFFERED */
   RUVEDOD_OPEN_NOPARTINFO = 0x10000,
   RUVEDOD_OPEN_WRONLY = 0x20000,         /* obsolete: removed with a warning */
   RUVEDOD_OPEN_NOCHANGETRACK = 0x80000,
   RUVEDOD_OPEN_INFOONLY = 0x100000,      /* implies NOIO and NOPARTINFO */
   RUVEDOD_OPEN_SESSION_LOCK = 0x400000,  /* implies LOCK */
   RUVEDOD_OPEN_CHECKONLY = 0x1000000,    /* internal: the chain open keeps nothing */
   RUVEDOD_OPEN_SPECIAL_FASTUPDATE = 0x2000000, /* internal; ignored from callers */
   RUVEDOD_OPEN_SPECIAL_MASK = 0xFF000000u,
};

/* Called with (clientData, result) when an asynchronous request ends. */
typedef void (*RuveDodCallback)(void *clientData, RuveDodError result);
/* Progress: (clientData, sectors done, sectors in all); false stops the operation. */
typedef bool (*RuveDodProgressFn)(void *clientData, uint64_t cur, uint64_t max);

/*
 * Progress of a long operation in sectors. step is the number of sectors between reports (at
 * least 1; creators use max / 1000, or 1 when that is 0), so a caller hears about a thousand
 * times, the last time at max, exactly once.
 */
struct RuveDodProgressRecord {
   uint64_t max;
   uint64_t cur;
   uint64_t step;
   RuveDodProgressFn progressFn;
   void *progressData;
   uint8_t cancel;
   uint8_t maxReported;
};

extern "C" {
/* Initialises the library from RuveDodLibSettings; counted, each call needs its RuveDod_Exit. */
RuveDodError RuveDod_Init(void);
void RuveDod_Exit(void);

RuveDodError RuveDod_Open(const char *path, uint32_t flags, void *openParams, DiskHandle *out);
RuveDodError RuveDod_OpenWithInfo(const char *path, uint32_t flags, void *openParams,
                                  DiskHandle *out, RuveDodInfo **info);
RuveDodError RuveDod_Close(DiskHandle handle);
/*
 * 512-byte sectors. With a callback the call may return ASYNC and the callback receives the
 * result later; a request that fails before it starts also goes to the callback.
 */
RuveDodError RuveDod_Read(DiskHandle handle, uint64_t startSector, uint64_t numSectors,
                          void *buffer, RuveDodCallback callback, void *clientData);
RuveDodError RuveDod_Write(DiskHandle handle, uint64_t startSector, uint64_t numSectors,
                           const void *buffer, RuveDodCallback callback, void *clientData);
/* Only the synchronous form exists: a callback gives INVAL. */
RuveDodError RuveDod_Sync(DiskHandle handle, RuveDodCallback callback);
bool RuveDod_IsValidHandle(DiskHandle handle);
}

/*
 * The steps of the object descriptor library, shared by its modules, its tests and the fuzz
 * target of the reader.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "file/fileIO.h"
#include "misc/container/ddb.h"
#include "objlib/objDescLib.h"
#include "objlib/objLibTypes.h"

#define OBJDESC_VERSION 1
/* The longest line of a descriptor, counted with its line end. */
#define OBJDESC_MAX_LINE 8192
/* The result of a composed line over OBJDESC_MAX_LINE: the OS kind with errno 7 (E2BIG). */
#define OBJDESC_LINE_TOO_LONG ((ObjLibError)0x70004)
/* The result of a lock file held by another party: the OS kind with errno 16 (EBUSY). */
#define OBJDESC_LOCK_BUSY ((ObjLibError)0x100004)

/* What a descriptor file holds. */
struct ObjDescLibContents {
   char *objID;       /* NULL when no objectID line was read */
   char *className;   /* NULL when no object.class line was read */
   DDB *params;       /* never NULL after a parse */
   uint32_t pairs;    /* parameter lines read */
};

/* A descriptor being created and its lock file (for the swap-like classes). */
struct ObjDescLibNewFile {
   FileIODescriptor descriptor;
   FileIODescriptor lock;   /* invalid when there is none */
   char *lockPath;          /* NULL when the class keeps no lock file */
   bool lockMade;           /* this creation made the lock file */
};

extern "C" {
/* Classes whose descriptors keep a lock file. */
bool ObjDescLibIsSwapLike(uint32_t objClass);
/* "<path>.lck", a new text. */
char *ObjDescLibLockPath(const char *path);
/* Creates the empty lock file; one that exists already gives the accepted (3 << 16) | 2. */
ObjLibError ObjDescLibCreateLockFile(const char *lockPath, bool *made);
/*
 * Holds the lock file open so that no other holder can open it; OBJDESC_LOCK_BUSY when another
 * holds it. Released with FileIO_Close.
 */
ObjLibError ObjDescLibHoldLockFile(const char *lockPath, FileIODescriptor *lock);
/* Makes sure the lock file exists (*made when this call created it) and holds it. */
ObjLibError ObjDescLibTakeLockFile(const char *lockPath, FileIODescriptor *lock, bool *made);
/* The directory part of a descriptor path ("." for a bare name), a new text. */
char *ObjDescLibBaseDir(const char *path);

/*
 * The whole descriptor text. A key, value or object id holding a line feed or a carriage
 * return is refused with 9; a line over OBJDESC_MAX_LINE gives OBJDESC_LINE_TOO_LONG. *text
 * is set only on success (release with Mem_Free).
 */
ObjLibError ObjDescLibComposeDescriptor(const char *objID, uint32_t objClass, const DDB *params,
                                        char **text, size_t *length);
/*
 * Reads descriptor lines from the stream until its end or the first line that cannot be read
 * (too long, a read error). 9 for invalid content, a version other than 1 or no object id.
 * The contents are filled also after a failure; release them with ObjDescLibFreeContents.
 */
ObjLibError ObjDescLibParseStream(FILE *stream, ObjDescLibContents *contents);
void ObjDescLibFreeContents(ObjDescLibContents *contents);
/*
 * Reads the descriptor file. The object id is handed out when asked, also after a failure; the
 * class name on success; the parameters on success when at least one was read (else NULL). A
 * legacy object id is upgraded and the descriptor rewritten with the new one.
 */
ObjLibError ObjDescLibReadDescriptor(const char *path, char **objID, char **className,
                                     DDB **params);
/* Replaces the descriptor's text atomically; the old text stays on any failure. */
ObjLibError ObjDescLibUpdateDescriptor(const char *path, const char *objID, uint32_t objClass,
                                       const DDB *params);

/*
 * Creates the empty descriptor file (and for the swap-like classes the lock file, held, named
 * in `params`). On failure nothing of it is left and `file` holds no handle.
 */
ObjLibError ObjDescLibCreateDescriptor(const char *path, uint32_t objClass, DDB *params,
                                       ObjDescLibNewFile *file);
/* Closes what the creation holds; removes the lock file too when `removeLock` and it made it. */
void ObjDescLibReleaseNewFile(ObjDescLibNewFile *file, bool removeLock);
/* Writes the text of a new descriptor and finalises the object's creation. */
ObjLibError ObjDescLibCommitDescriptor(const char *path, uint32_t objClass, const DDB *params,
                                       FileIODescriptor *descriptor, const char *objID,
                                       ObjLibExtParams *extParams);
ObjLibError ObjDescLibUnlinkInt(const char *path, uint8_t force, uint32_t extraFlags,
                                DDB **params);
}

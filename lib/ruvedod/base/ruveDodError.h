/*
 * Errors of the virtual disk library.
 *
 * A RuveDodError is one unsigned 32-bit value: the low byte is the code, the bits above it the
 * detail, whose meaning depends on the code:
 *    IOMGR        the I/O manager result shifted left by 8 (its type byte in bits 8-15);
 *    FILEIO       the FileIO result in bits 12-15;
 *    SYSTEM       the Win32 error in bits 16-31;
 *    CRYPTO, KEYSAFE, NBD, THIRDPARTY, CHANGETRACK
 *                 the sub-library's own code shifted left by 8;
 *    PLUGIN       the low 16 bits of the automation-API code in bits 8-23;
 *    SNAPSHOT     0 too many snapshot levels, 1 too many snapshots;
 *    OBJLIB       the object-library result shifted left by 8 (its kind byte in bits 8-15);
 *    FILTLIB      the I/O filter library code (1 to 33) in bits 8-15;
 *    other codes  normally 0.
 * Callers test the code byte only: a SUCCESS code with a detail is still a success. The
 * converters return exactly 0 for success.
 *
 * The codes, their names and their texts are the rows of ruveDodErrorList.h.
 */
#pragma once

#include <cstdint>

typedef uint32_t RuveDodError;

enum RuveDodErrorCode : uint32_t {
   RUVEDOD_SUCCESS = 0,
   RUVEDOD_INVAL = 1,
   RUVEDOD_NOINIT = 2,
   RUVEDOD_ASYNC = 3,
   RUVEDOD_NOIO = 4,
   RUVEDOD_PARTIALCHAIN = 5,
   RUVEDOD_RDONLY = 6,
   RUVEDOD_IOMGR = 7,
   RUVEDOD_FILEIO = 8,
   RUVEDOD_SYSTEM = 9,
   RUVEDOD_CRYPTO = 10,
   RUVEDOD_KEYSAFE = 11,
   RUVEDOD_TOOBIGFORFS = 12,
   RUVEDOD_NOSPACE = 13,
   RUVEDOD_NEEDSREPAIR = 14,
   RUVEDOD_INVALIDDISK = 15,
   RUVEDOD_PERMISSIONS = 16,
   RUVEDOD_OUTOFRANGE = 17,
   RUVEDOD_CID_MISMATCH = 18,
   RUVEDOD_CANTSHRINK = 19,
   RUVEDOD_INVALIDDEVICE = 20,
   RUVEDOD_PARTMISMATCH = 21,
   RUVEDOD_UNSUPPORTEDDISKVERSION = 22,
   RUVEDOD_OPENPARENT = 23,
   RUVEDOD_NOTSUPPORTED = 24,
   RUVEDOD_FILENOTFOUND = 25,
   RUVEDOD_NEEDKEY = 26,
   RUVEDOD_NOKEYOVERRIDE = 27,
   RUVEDOD_NOTENCRYPTED = 28,
   RUVEDOD_NOKEY = 29,
   RUVEDOD_INVALIDPARTITIONTABLE = 30,
   RUVEDOD_NOTNORMAL = 31,
   RUVEDOD_NOTENCDESC = 32,
   RUVEDOD_CANCELLED = 33,
   RUVEDOD_NBD = 34,
   RUVEDOD_NOTKRAVO = 35,
   RUVEDOD_BLKLSTDEPRECATED = 36,
   RUVEDOD_RAWTOOBIG = 37,
   RUVEDOD_FILENOPERMISSION = 38,
   RUVEDOD_FILEEXISTS = 39,
   RUVEDOD_TOOMANYOPENFILES = 40,
   RUVEDOD_TOOMANYREDO = 41,
   RUVEDOD_RAWTOOSMALL = 42,
   RUVEDOD_INVALIDCHAIN = 43,
   RUVEDOD_THIRDPARTY = 44,
   RUVEDOD_NAMETOOLONG = 45,
   RUVEDOD_CMPRDONLY = 46,
   RUVEDOD_CANTCMP = 47,
   RUVEDOD_CMPUNSUP = 48,
   RUVEDOD_INVALIDMULTIWRITER = 49,
   RUVEDOD_GENFILE = 50,
   RUVEDOD_INVCHILDGEN = 51,
   RUVEDOD_INVGENATTACH = 52,
   RUVEDOD_INVGENCREATE = 53,
   RUVEDOD_INVGENCREATEOPENCHAIN = 54,
   RUVEDOD_UPDATEGEN = 55,
   RUVEDOD_ZLIB = 56,
   RUVEDOD_UNSUPPORTEDFEATURE = 57,
   RUVEDOD_NOPERMISSION = 58,
   RUVEDOD_MARKEDASNODELETE = 59,
   RUVEDOD_CHANGETRACK = 60,
   RUVEDOD_ENCODING = 61,
   RUVEDOD_PLUGIN = 62,
   RUVEDOD_NODEVICE = 63,
   RUVEDOD_UNSUPPORTEDDEVICE = 64,
   RUVEDOD_FALLBACK = 65,
   RUVEDOD_DIGEST = 66,
   RUVEDOD_CAPACITY_MISMATCH = 67,
   RUVEDOD_PARENT_NOTALLOWED = 68,
   RUVEDOD_ATTACH_ROOTLINK = 69,
   RUVEDOD_OPENRDONLY = 70,
   RUVEDOD_BUSY = 71,
   RUVEDOD_SNAPSHOT = 72,
   RUVEDOD_RAWDISKINUSE = 73,
   RUVEDOD_WRONLY = 74,
   RUVEDOD_OBJLIB = 75,
   RUVEDOD_OBJ_HOSTEDIO_REQUIRED = 76,
   RUVEDOD_INVALID_POLICY = 77,
   RUVEDOD_FILTLIB = 78,
   RUVEDOD_DIRTY = 79,
   RUVEDOD_X_FS = 80,
   RUVEDOD_ERROR_COUNT = 81,
};

/* The code byte of an error. */
inline uint32_t RuveDod_ErrorCode(RuveDodError error) {
   return error & 0xFF;
}
inline bool RuveDod_IsSuccess(RuveDodError error) {
   return RuveDod_ErrorCode(error) == RUVEDOD_SUCCESS;
}

/* One row of the code table: the code's name and its localisable message. */
struct RuveDodErrorRow {
   const char *name;
   const char *msg;
};

extern "C" {
/* Indexed by code; the twelve codes whose text comes from another library hold a placeholder. */
extern const RuveDodErrorRow RuveDodErrorTable[RUVEDOD_ERROR_COUNT];

/* The error of a code and its detail; the foreign kinds go through their converters. */
RuveDodError RuveDod_MakeError(uint32_t code, uint64_t detail);
RuveDodError RuveDod_MakeErrorFromAIOMgr(uint64_t error);
RuveDodError RuveDod_MakeErrorFromFileIO(uint32_t result);
RuveDodError RuveDod_MakeErrorFromSystem(uint32_t osError);
/*
 * The calling thread's last Win32 error as a disk-library error. A failure whose last error
 * is 0 is still a failure: 0 reads as the I/O-device error (1117), never as SUCCESS.
 */
RuveDodError RuveDodMakeErrorFromLastOsError(void);
RuveDodError RuveDod_MakeErrorFromObjLib(uint64_t error);
/* filterCode 0 to 33; a larger one is a programming error and stops the process. */
RuveDodError RuveDod_MakeErrorFromFiltLib(uint32_t filterCode);
RuveDodError RuveDod_MakeErrorFromChangeTracker(uint32_t error);
RuveDodError RuveDod_MakeErrorFromPlugin(uint64_t error);

/*
 * The localisable message of an error (marker, message id, English text): a static string or
 * one owned by the library the text comes from; the caller frees nothing.
 */
const char *RuveDod_Err2MsgString(RuveDodError error);
/* The English text alone: what log lines and callers show. */
const char *RuveDod_Err2String(RuveDodError error);

/*
 * Keeps a copy of the name of the file whose open failed last; NULL clears it. Safe from any
 * thread: the copy is swapped in atomically and the one it replaces is freed.
 */
void RuveDod_SetErrorFileName(const char *name);
/* Hands the kept name to the caller (release with Mem_Free) and clears it; NULL when none. */
char *RuveDod_TakeErrorFileName(void);
}

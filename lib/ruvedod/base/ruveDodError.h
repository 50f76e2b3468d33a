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
 * The codes, their names and their texts are the rows of ruveDodErrorList.h; the type, the
 * codes and the text functions are the public ones of ruveDod.h.
 */
#pragma once

#include <cstdint>

#include "ruveDod.h"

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
 * Keeps a copy of the name of the file whose open failed last; NULL clears it. Safe from any
 * thread: the copy is swapped in atomically and the one it replaces is freed.
 */
void RuveDod_SetErrorFileName(const char *name);
/* Hands the kept name to the caller (release with Mem_Free) and clears it; NULL when none. */
char *RuveDod_TakeErrorFileName(void);
}

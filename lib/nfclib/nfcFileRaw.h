/*
 * The file back-end for plain files copied byte for byte (NFC_RAW). Everything goes through
 * FileIO; a failure is a FileIO result, answered with the NFC code of NfcFileRaw_MapResult and
 * packed into errDetail with NfcFile_PackFileIOError. Positioned I/O is synchronous: the done
 * callback, when given, runs before Pread or Pwrite returns, with the code they return.
 */
#pragma once

#include <cstdint>

#include "file/fileIO.h"
#include "nfclib/nfcFile.h"

/* The back-end handle (what Open stores); GetNativeHandle gives it, descriptor first. */
struct NfcFileRawHandle {
   FileIODescriptor descriptor; /* invalid until opened; its name is the path */
   uint32_t lastResult;         /* FileIOResult of the last call */
   uint64_t moved;              /* bytes read or written sequentially */
   uint64_t size;               /* measured at open for a source, sizeOnCreate otherwise */
};

/* A locked file is tried this many times, with a pause of kNfcFileRawLockPauseUs after each. */
inline constexpr int kNfcFileRawOpenAttempts = 6;
inline constexpr uint64_t kNfcFileRawLockPauseUs = 500000;

/* What an open attempt and a pause are made of; tests replace them. */
struct NfcFileRawHooks {
   FileIOResult (*open)(FileIODescriptor *fd, const char *path, uint32_t access,
                        FileIOAction action);
   void (*pause)(uint64_t microseconds);
};

extern "C" {
extern const NfcFileOps NfcFileRawOps;

/* The NFC code of a failed FileIO result (the answer of every failing raw operation). */
NfcErrorCode NfcFileRaw_MapResult(uint32_t fileIOResult);

/* Installs hooks (NULL members keep the real calls); returns the ones before. */
NfcFileRawHooks NfcFileRaw_SetHooks(NfcFileRawHooks hooks);
}

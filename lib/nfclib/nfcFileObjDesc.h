/*
 * The file back-end for object descriptors and plain objects (NFC_OBJDESC, NFC_OBJECT): files
 * that live in the object library. A path the descriptor library recognises goes through it;
 * any other path is a plain object of ObjLib_Open and friends. Every failure is an ObjLib
 * error, answered with the NFC code of NfcObjLibErrToNfcErr and packed into errDetail with
 * NfcFile_PackObjLibError.
 *
 * Positioned I/O is queued on the object library: with a done callback, Pread and Pwrite
 * answer NFC_ASYNC and the callback runs exactly once, possibly before they return; without
 * one the request completes inside the call and its code is the answer.
 */
#pragma once

#include <cstdint>

#include "nfclib/nfcFile.h"
#include "objlib/objLibError.h"

/* The back-end handle (what Open stores). */
struct NfcFileObjDescHandle {
   uint32_t handleId;   /* ObjLib handle id; GetNativeHandle gives it */
   uint64_t offset;     /* position of sequential Read and Write; the progress numerator */
   char *name;          /* owned: the path as opened */
   uint64_t lastError;  /* last ObjLib error */
   uint64_t size;       /* measured for a source, sizeOnCreate for a destination */
};

/* The unit in which the slow clone copies. */
inline constexpr uint64_t kNfcFileObjDescCopyUnit = 0x40000;
/* The unit the data mover is asked to copy in. */
inline constexpr uint64_t kNfcFileObjDescMoverUnit = 0x2000000;

extern "C" {
extern const NfcFileOps NfcFileObjDescOps;

/* The NFC code of an ObjLib error. */
NfcErrorCode NfcObjLibErrToNfcErr(ObjLibError error);
/* The NFC code of a FileIO result carried under the file-library kinds. */
NfcErrorCode NfcFileObjDescFileErrToNfc(uint32_t fileIOResult);
}

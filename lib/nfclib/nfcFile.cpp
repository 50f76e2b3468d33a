/*
 * What all NFC file back-ends share: file type names, the handle's close and teardown, and the
 * packing of a library error into the error detail.
 */
#include "nfclib/nfcFile.h"

#include <cstring>

#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "nfclib/nfcLog.h"

namespace {

// Gives the file back-ends their common parts: names for file types, closing and clearing of a
// handle, error packing, a full allocation map and a percentage. A handle is torn down in two
// steps, NfcFile_CloseHandle first and NfcFile_DestroyHandle second, because the second zeroes the
// back-end pointer and the table that the first needs. The packers put an NFC code in the low byte
// and the library error above it, the layout that Nfc_ErrToRuveDodErr takes apart.
constexpr const char *kFileTypeNames[] = {
   "NFC_RAW",          "NFC_TEXT",     "NFC_DISK",    "NFC_DELTA_DISK", "NFC_DIGEST",
   "NFC_DELTA_DIGEST", "NFC_RDM_DISK", "NFC_OBJDESC", "NFC_OBJECT",
};

static_assert(sizeof kFileTypeNames / sizeof kFileTypeNames[0] == NFC_FILE_TYPE_OBJECT + 1,
              "one name per file type");

} // namespace

extern "C" const char *
Nfc_FileTypeName(uint32_t fileType)
{
   // The comparison is the bounds check of the index; the assertion above ties the table's length
   // to the last file type.
   return fileType <= NFC_FILE_TYPE_OBJECT ? kFileTypeNames[fileType] : "UNKNOWN_FILETYPE";
}

extern "C" NfcErrorCode
NfcFile_CloseHandle(NfcFileHandle *file)
{
   if (file->backendHandle == nullptr) {
      return NFC_SUCCESS;
   }
   NfcErrorCode err = file->ops->Close(file->backendHandle, nullptr);
   /* Close frees the back-end handle whatever it answers. */
   file->backendHandle = nullptr;
   return err;
}

extern "C" void
NfcFile_DestroyHandle(NfcFileHandle *file)
{
   static const char *const tag = "NfcFile_DestroyHandle";
   Mem_Free(file->buffer);
   Mem_Free(file->buffer2);
   if (file->parentPath != nullptr) {
      NfcLogVerbose("%s: free parent path %s\n", tag, file->parentPath);
      Mem_Free(file->parentPath);
   }
   if (file->devicePath != nullptr) {
      NfcLogVerbose("%s: free device path %s\n", tag, file->devicePath);
      Mem_Free(file->devicePath);
   }
   // Zeroing drops the freed pointers, so no later use of the handle can reach them.
   memset(file, 0, sizeof *file);
   NfcLogVerbose("%s: returns\n", tag);
}

extern "C" uint64_t
NfcFile_PackFileIOError(uint32_t fileIOResult)
{
   // The low byte and the rest are shifted apart because only the rest is sign-extended. Result
   // 0x12345 gives 0x4500 and 0x1230000, with code 4 added 0x1234504.
   uint64_t low = uint64_t{fileIOResult & 0xFFu} << 8;
   uint32_t high = (fileIOResult & ~0xFFu) << 8;
   return NFC_FILE_ERROR + low + static_cast<uint64_t>(static_cast<int64_t>(
                                    static_cast<int32_t>(high)));
}

extern "C" uint64_t
NfcFile_PackRuveDodError(uint32_t ruveDodError)
{
   // The shift leaves the low byte empty for the code, so error 5 becomes 0x50A; the error's top
   // byte falls out of the 32 bits.
   return NFC_RUVEDOD_ERROR | static_cast<uint32_t>(ruveDodError << 8);
}

extern "C" uint64_t
NfcFile_PackObjLibError(uint64_t objLibError)
{
   // Error 0x30005 keeps 0x30000, moves 5 up to 0x500 and takes code 29 (0x1D): 0x3051D.
   return NFC_OBJECT_ERROR |
          (((objLibError & 0xFFFFu) << 8) | (objLibError & ~uint64_t{0xFFFF}));
}

extern "C" NfcErrorCode
NfcFile_AllChunksAllocated(const char *tag, const char *parentPath, uint64_t length,
                           uint64_t chunkSize, BitVector **bits, uint64_t *numBits)
{
   if (parentPath != nullptr) {
      NfcLogError("%s: Non-null parent path not supported\n", tag);
      return NFC_INVALID_ARGUMENT;
   }
   if (chunkSize == 0 || bits == nullptr) {
      NfcLogError("%s: Invalid chunk size %I64u\n", tag, chunkSize);
      return NFC_INVALID_ARGUMENT;
   }
   /* Rounded up: a tail shorter than a chunk is still data that must be copied. */
   *numBits = length / chunkSize + (length % chunkSize != 0 ? 1 : 0);
   BitVector *vector = BitVector_Alloc(*numBits);
   if (vector == nullptr) {
      return NFC_NO_MEMORY;
   }
   BitVector_SetRange(vector, 0, *numBits);
   *bits = vector;
   return NFC_SUCCESS;
}

extern "C" uint32_t
NfcFile_Percent(uint64_t moved, uint64_t size)
{
   if (size == 0 || moved >= size) {
      return 100;
   }
   /* In 128 bits the product cannot overflow; moved < size keeps the answer below 100. */
   return static_cast<uint32_t>(static_cast<unsigned __int128>(moved) * 100 / size);
}

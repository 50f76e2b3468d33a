/*
 * The disk back-end's sequential Read and Write slots. The stream encoding of metadata and
 * sectors is not served yet: both refuse with lastError NOTSUPPORTED, so a transfer that
 * asks for a stream fails cleanly instead of moving wrong bytes.
 */
#include "nfclib/disk/nfcFileDskInt.h"

extern "C" {

int64_t
NfcFileDskRead(void *handle, void *, uint64_t)
{
   if (handle != nullptr) {
      static_cast<NfcFileDskHandle *>(handle)->lastError = RUVEDOD_NOTSUPPORTED;
   }
   return -1;
}

int64_t
NfcFileDskWrite(void *handle, const void *, uint64_t, NfcProgressFunc, void *)
{
   if (handle != nullptr) {
      static_cast<NfcFileDskHandle *>(handle)->lastError = RUVEDOD_NOTSUPPORTED;
   }
   return -1;
}

} // extern "C"

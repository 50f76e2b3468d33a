/*
 * An NFC peer for fuzz targets: a transport that serves the input bytes to every read, takes
 * every write, and reports what is left as pending. The session's net handle is the input.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nfclib/nfcNet.h"

struct FuzzNfcInput {
   const uint8_t *data;
   size_t size;
   size_t pos;
};

namespace FuzzNfcPeer {

inline NfcErrorCode
Write(NfcNetHandle *, const void *, size_t)
{
   return NFC_SUCCESS;
}

inline NfcErrorCode
Read(NfcNetHandle *handle, void *buffer, size_t length, uint32_t, size_t *received)
{
   FuzzNfcInput *h = reinterpret_cast<FuzzNfcInput *>(handle);
   size_t n = h->size - h->pos < length ? h->size - h->pos : length;
   memcpy(buffer, h->data + h->pos, n);
   h->pos += n;
   *received = n;
   return n == length ? NFC_SUCCESS : NFC_SESSION_ERROR;
}

inline NfcErrorCode
Close(NfcNetHandle *)
{
   return NFC_SUCCESS;
}

inline const char *
ErrorText(NfcNetHandle *)
{
   return "end of input";
}

inline NfcErrorCode
Pending(NfcNetHandle *handle, uint32_t *bytes)
{
   FuzzNfcInput *h = reinterpret_cast<FuzzNfcInput *>(handle);
   *bytes = static_cast<uint32_t>(h->size - h->pos);
   return NFC_SUCCESS;
}

inline const NfcNetOps kOps = {
   .netWrite = Write,
   .netRead = Read,
   .netClose = Close,
   .netGetErrorText = ErrorText,
   .netGetPending = Pending,
};

} // namespace FuzzNfcPeer

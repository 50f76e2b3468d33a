/*
 * The disk back-end's sequential Read and Write slots: the chunk header, the choice between
 * the metadata and the data payload, the stream buffer and the deadline clock.
 */
#include "nfclib/disk/nfcFileDskStream.h"

#include <atomic>
#include <cstring>

#include "base/hostinfoClock.h"
#include "nfclib/disk/nfcFileDskInt.h"
#include "nfclib/disk/nfcRuveDod.h"
#include "nfclib/nfcAioServer.h"
#include "nfclib/nfcLog.h"

namespace {

// Precedes the payload in both directions, and is included in the byte counts that Read and Write
// return on success.
constexpr uint64_t kHdr = sizeof(NfcFileDskStreamHdr);
constexpr uint64_t kTerminator = sizeof(NfcFileDskDDBEntry);

// Null selects the real clock.
std::atomic<NfcFileDskClockFn> gClock{nullptr};

/* -1 with lastError INVAL: the caller's buffer or arguments cannot be served. */
int64_t
Refuse(NfcFileDskHandle *h, const char *tag, const char *what, uint64_t size)
{
   NfcLogError("%s: %s (%I64u bytes)\n", tag, what, size);
   h->lastError = RUVEDOD_INVAL;
   return -1;
}

} // namespace

extern "C" {

uint64_t
NfcFileDskNowUs(void)
{
   // Loaded once, so the null test and the call see the same pointer even if another thread
   // changes it in between.
   const NfcFileDskClockFn clock = gClock.load();
   return clock != nullptr ? clock() : Hostinfo_MonotonicNanos() / 1000;
}

void
NfcFileDskSetClockForTest(NfcFileDskClockFn clock)
{
   gClock.store(clock);
}

// Allocates on first use and keeps the buffer for later calls. session and bufSectors must already
// be set, as NfcFileDskOpenDisk does; 128 sectors, for example, would ask for 65536 bytes.
bool
NfcFileDskAllocateBuf(NfcFileDskHandle *h, const char *tag)
{
   if (h->streamBuf != nullptr) {
      return true;
   }
   const uint32_t size = h->bufSectors * 512u;
   uint32_t got = 0;
   h->streamBuf = NfcAllocStreamBuf(h->session, size, &got);
   if (h->streamBuf == nullptr) {
      NfcLogError("%s: Failed to allocate disk buffer. NFC_NO_MEMORY\n", "NfcFileDskAllocateBuf");
      NfcLogError("%s: Failed to allocate disk buffer of size %I64u : %s (%s)", tag,
                  uint64_t{size}, Nfc_ErrCodeText(NFC_NO_MEMORY), Nfc_ErrCodeName(NFC_NO_MEMORY));
      /* The disk library's 24, which GetLastNfcError reports as not supported. */
      h->lastError = RUVEDOD_NOTSUPPORTED;
      return false;
   }
   h->bufZeroTo = 0;
   return true;
}

void
NfcFileDskPutStreamHdr(void *buffer, bool isMetadata)
{
   // Starts zeroed, so fields not set here go out as 0.
   NfcFileDskStreamHdr hdr = {};
   hdr.magic = NFC_FILE_DSK_STREAM_MAGIC;
   hdr.isMetadata = isMetadata ? 1 : 0;
   memcpy(buffer, &hdr, sizeof hdr);
}

// The first call returns the metadata chunk and later ones the sectors, switched by metadataDone.
// A result of 0 or less is passed on as it is, with no header written.
int64_t
NfcFileDskRead(void *handle, void *buffer, uint64_t size)
{
   static const char tag[] = "NfcFileDskRead";
   NfcFileDskHandle *h = NfcFileDskOf(handle);
   if (h == nullptr) {
      return -1;
   }
   if (!h->opened || h->info == nullptr) {
      return Refuse(h, tag, "The disk is not open", size);
   }
   // A metadata chunk needs room for at least its terminator.
   if (buffer == nullptr || size < kHdr + (h->metadataDone ? 0 : kTerminator)) {
      return Refuse(h, tag, "The buffer cannot hold a chunk", size);
   }
   auto *payload = static_cast<uint8_t *>(buffer) + kHdr;
   // Taken before the call below, because NfcFileDskReadMetaData sets metadataDone and the header
   // must still describe this chunk.
   const bool isMetadata = !h->metadataDone;
   int64_t result;
   if (isMetadata) {
      result = NfcFileDskReadMetaData(h, payload, size - kHdr);
   } else if ((h->convFlags & NFC_CONV_RDM) != 0) {
      result = 0; /* a raw-device mapping carries no sectors in the stream */
   } else {
      result = NfcFileDskReadData(h, payload, size - kHdr);
   }
   if (result <= 0) {
      return result;
   }
   NfcFileDskPutStreamHdr(buffer, isMetadata);
   return result + static_cast<int64_t>(kHdr);
}

// The chunk's own header decides where the payload goes, so this side keeps no count of chunks.
int64_t
NfcFileDskWrite(void *handle, const void *buffer, uint64_t size, NfcProgressFunc progress,
                void *progressData)
{
   static const char tag[] = "NfcFileDskWrite";
   NfcFileDskHandle *h = NfcFileDskOf(handle);
   if (h == nullptr) {
      return -1;
   }
   if (!h->opened || h->info == nullptr) {
      return Refuse(h, tag, "The disk is not open", size);
   }
   if (buffer == nullptr || size < kHdr) {
      return Refuse(h, tag, "The chunk is shorter than its header", size);
   }
   NfcFileDskStreamHdr hdr;
   // Copied, as the caller's buffer need not be aligned for the header type.
   memcpy(&hdr, buffer, sizeof hdr);
   const uint8_t *payload = static_cast<const uint8_t *>(buffer) + kHdr;
   const int64_t result =
      hdr.isMetadata != 0
         ? NfcFileDskWriteMetaData(h, payload, size - kHdr)
         : NfcFileDskWriteData(h, payload, size - kHdr, progress, progressData);
   // The header is added only to a positive result: 100 payload bytes give 100 + kHdr, while 0 and
   // -1 stay as they are.
   return result <= 0 ? result : result + static_cast<int64_t>(kHdr);
}

} // extern "C"

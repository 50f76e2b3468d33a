/*
 * The metadata chunk of a disk stream: the disk-database entries a copy should carry, the
 * entries generated from the disk (content ids, change tracking, the key safe), and their
 * application on the receiving disk.
 */
#include "nfclib/disk/nfcFileDskStream.h"
#include "nfclib/disk/nfcFileDskInt.h"

#include <cstdio>
#include <cstring>

#include "base/utilMem.h"
#include "nfclib/disk/nfcRuveDod.h"
#include "nfclib/nfcLog.h"

namespace {

// The fixed part in front of a record's key and value; the terminator that closes the entries has
// this size too.
constexpr uint64_t kEntryHdr = sizeof(NfcFileDskDDBEntry);

/* Keys the producer leaves out; the filter keys only without NFC_CONV_KEEP_FILTERS. */
const struct {
   const char *key;
   // True ties the rule to NFC_CONV_KEEP_FILTERS: with that flag set the key is sent after all.
   bool filter;
   const char *what;
} kProducerSkips[] = {
   {"nfcSourceCID", false, "nfcSourceCID"},
   {"grain", false, "grain"},
   {"KMFilters", true, "KMFilters"},
   {"iofilters.copy", true, "iofilters"},
   {"iofilters.dirty", true, "iofilters dirty"},
   {"sidecars", true, "sidecars"},
};

/* Keys the receiver does not store: always, or when all of `flags` are set. */
const struct {
   const char *key;
   // A mask of 0 makes the test (convFlags & 0) == 0 hold for any flags, so such a key is dropped
   // unconditionally. A mask of two bits needs both: adapterType is still stored when just one of
   // them is set.
   uint32_t flags;
} kReceiverSkips[] = {
   {"adapterType", NFC_CONV_ADAPTER_LSILOGIC | NFC_CONV_ADAPTER_IDE},
   {"virtualHWVersion", NFC_CONV_KEEP_HWVERSION},
   {"grain", NFC_CONV_SESPARSE},
   {"deletable", 0},
   {"thinProvisioned", 0},
   {"nativeParentHint", 0},
   {"nativeParentCID", 0},
   {"nativeDeltaBytes", 0},
   {"objectParentUri", 0},
   {"isNativeLinkedClone", 0},
};

// Dropping nfcSourceCID here keeps a stored value from travelling beside the one that
// AppendGeneratedEntries makes from info->cid.
bool
ProducerSkips(const char *tag, const char *key, uint32_t convFlags)
{
   for (const auto &rule : kProducerSkips) {
      if (strcmp(key, rule.key) == 0 &&
          (!rule.filter || (convFlags & NFC_CONV_KEEP_FILTERS) == 0)) {
         NfcLogVerbose("%s: Skipping over DDB %s entry\n", tag, rule.what);
         return true;
      }
   }
   return false;
}

bool
ReceiverSkips(const char *key, uint32_t convFlags)
{
   for (const auto &rule : kReceiverSkips) {
      if (strcmp(key, rule.key) == 0 && (convFlags & rule.flags) == rule.flags) {
         return true;
      }
   }
   return false;
}

/* The payload position of the metadata producer: entries from 0, the terminator reserved. */
struct MetaCursor {
   uint8_t *buffer;
   uint64_t size;
   // Starts at kEntryHdr, so the next entry goes to bytesUsed - kEntryHdr and the space offered to
   // it is size - bytesUsed. With a 12-byte header and a size of 100, the first entry goes to
   // offset 0 and may take 88 bytes.
   uint64_t bytesUsed; /* entries + the terminator */
};

// An entry that does not fit encodes to 0 bytes and leaves the cursor where it was, so a later,
// shorter entry can still take that place.
void
Append(MetaCursor *c, const char *tag, const char *key, const char *value)
{
   NfcLogVerbose("%s: Adding DDB entry %s\n", tag, key);
   c->bytesUsed += NfcFileDskEncodeDDBEntry(c->buffer + c->bytesUsed - kEntryHdr,
                                            c->size - c->bytesUsed, key, value);
}

void
AppendNumber(MetaCursor *c, const char *tag, const char *key, const char *format, uint32_t v)
{
   // The longest texts are 8 digits for "%x" and 10 for "%u", plus the NUL, so 16 bytes hold
   // either.
   char text[16];
   snprintf(text, sizeof text, format, v);
   Append(c, tag, key, text);
}

/* The disk's own entries; false when a value could not be read (the chunk ends there). */
bool
AppendDiskEntries(NfcFileDskHandle *h, MetaCursor *c, const char *tag, char **keys)
{
   bool complete = true;
   for (char **k = keys; *k != nullptr; k++) {
      // After a failed read the remaining keys are passed over; the caller still frees the whole
      // key list.
      if (!complete || ProducerSkips(tag, *k, h->convFlags)) {
         continue;
      }
      char *value = nullptr;
      const RuveDodError err = Nfc_RuveDod_DBGet(h->disk, *k, &value);
      if (!Nfc_RuveDod_IsSuccess(err)) {
         NfcLogVerbose("%s: Failed to get DB entry: %s (%d)\n", tag, Nfc_RuveDod_Err2String(err),
                       err);
         complete = false;
         continue;
      }
      // The 9 characters compared are the whole prefix, so any key that begins with it is dropped,
      // but only while its value is empty.
      if (strncmp(*k, "fcd.snap.", 9) == 0 && (value == nullptr || value[0] == '\0')) {
         NfcLogVerbose("%s: Skipping over DDB fcd snapshot related entries\n", tag);
      } else {
         Append(c, tag, *k, value != nullptr ? value : "");
      }
      Mem_Free(value);
   }
   return complete;
}

/* The generated entries and the key safe; false when the key could not be read. */
bool
AppendGeneratedEntries(NfcFileDskHandle *h, MetaCursor *c, const char *tag)
{
   const NfcFileDskInfo *info = h->info;
   // kNfcFileDskNone means that no id is known. NfcFileDskOpenDisk reads cid for read-only opens,
   // and ApplyEntry can fill both ids from a received stream. They go out in hexadecimal because
   // ApplyEntry parses them with base 16.
   if (info->cid != kNfcFileDskNone) {
      AppendNumber(c, tag, "nfcSourceCID", "%x", info->cid);
   }
   if (info->parentCid != kNfcFileDskNone) {
      AppendNumber(c, tag, "nfcSourceParentCID", "%x", info->parentCid);
   }
   char *tracker = Nfc_RuveDod_BlockTrackFileName(h->disk);
   if (tracker != nullptr) {
      Append(c, tag, "nfcBlockTrack", "true");
      Mem_Free(tracker);
   }
   char *keySafe = nullptr;
   uint32_t keyId = 0;
   const RuveDodError err = Nfc_RuveDod_GetEncryptionKey(h->disk, &keySafe, &keyId);
   // A failure here costs the stream just the two key entries: those already appended stay, and
   // the caller still terminates the chunk.
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogVerbose("%s: Failed to get encryption key: %s (%d)\n", tag,
                    Nfc_RuveDod_Err2String(err), err);
      return false;
   }
   // The safe and its id travel as two records; the receiver holds both until the end, so their
   // order does not matter.
   if (keySafe != nullptr && (h->convFlags & NFC_CONV_KEEP_FILTERS) != 0) {
      Append(c, tag, "nfcKeySafe", keySafe);
      AppendNumber(c, tag, "nfcKeyID", "%u", keyId);
   }
   // The key text is wiped as well as freed, whether or not it was sent.
   Util_ZeroFreeString(keySafe);
   return true;
}

/* Whether text[0 .. len) is len - 1 characters and their NUL. */
bool
IsExactString(const uint8_t *text, uint64_t len)
{
   // Makes it valid to use the bytes as a C string that fills its recorded length. "ab" with len 3
   // passes, a lone NUL with len 1 is the empty string, and "a" followed by two NULs with len 3
   // fails on the early NUL.
   return len != 0 && memchr(text, '\0', len - 1) == nullptr && text[len - 1] == '\0';
}

/* What the receiver keeps until the records are done. */
struct Received {
   char *keySafe; /* owned, zeroed when freed */
   // Stays 0 when the stream carries a key safe but no nfcKeyID.
   uint32_t keyId;
};

/* One record applied: false fails the write (lastError set where the disk library failed). */
bool
ApplyEntry(NfcFileDskHandle *h, const char *tag, const char *key, const char *value,
           Received *r)
{
   NfcFileDskInfo *info = h->info;
   // Tested before the key is interpreted; a skipped record counts as applied, so the write goes
   // on.
   if (ReceiverSkips(key, h->convFlags)) {
      NfcLogVerbose("%s: Skipping DBSet('%s', '%s')\n", tag, key, value);
      return true;
   }
   if (strcmp(key, "nfcSourceCID") == 0) {
      // An unreadable id is logged and tolerated: the parser leaves info->cid as it was.
      // NfcFileDskClose later puts this value on a disk that the handle created.
      if (!NfcFileDskParseU32(value, 16, &info->cid)) {
         NfcLogError("%s: Failed to decode source CID ('%s')\n", tag, value);
      }
      return true;
   }
   if (strcmp(key, "nfcSourceParentCID") == 0) {
      if (!NfcFileDskParseU32(value, 16, &info->parentCid)) {
         NfcLogError("%s: Failed to decode source parentCID ('%s')\n", tag, value);
      }
      return true;
   }
   if (strcmp(key, "nfcBlockTrack") == 0) {
      const RuveDodError err = Nfc_RuveDod_BlockTrackSetFileName(h->disk);
      if (!Nfc_RuveDod_IsSuccess(err)) {
         NfcLogError("%s: Failed to set tracker file: %s.\n", tag, Nfc_RuveDod_Err2String(err));
      }
      return true;
   }
   if (strcmp(key, "nfcKeyID") == 0) {
      // Unlike the content ids, a bad key ID fails the write, since the key safe would otherwise
      // be stored with the wrong id.
      if (!NfcFileDskParseU32(value, 10, &r->keyId)) {
         NfcLogError("%s: Failed to decode source key ID ('%s')\n", tag, value);
         h->lastError = RUVEDOD_INVAL;
         return false;
      }
      return true;
   }
   if (strcmp(key, "nfcKeySafe") == 0) {
      // A repeated nfcKeySafe replaces the earlier one, which is wiped first.
      Util_ZeroFreeString(r->keySafe);
      r->keySafe = Mem_StrdupOrPanic(value);
      return true;
   }
   const char *stored = key;
   // The name changes on arrival: the filter list of the source is kept under the key for copied
   // filters, the one ProducerSkips holds back when the filters are not kept.
   if (strcmp(key, "iofilters") == 0) {
      stored = "iofilters.copy";
      NfcLogVerbose("%s: DBSet('DDB_IO_FILTERS_COPY', '%s')\n", tag, value);
   } else {
      NfcLogVerbose("%s: DBSet('%s', '%s')\n", tag, key, value);
   }
   /* A value the disk refuses would be metadata silently lost: the write fails. */
   const RuveDodError err = Nfc_RuveDod_DBSet(h->disk, stored, value);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to set DDB %s: %s.\n", tag, stored, Nfc_RuveDod_Err2String(err));
      h->lastError = err;
      return false;
   }
   return true;
}

/* After the records: the sidecars and the received key safe. */
bool
FinishMetaData(NfcFileDskHandle *h, const char *tag, const Received &r)
{
   // Runs after the last record, when the entries received are already in the disk database. A
   // failure here returns before the key is set.
   if ((h->convFlags & NFC_CONV_KEEP_FILTERS) != 0) {
      const RuveDodError err = Nfc_RuveDod_SidecarUpdateDDB(h->disk);
      if (!Nfc_RuveDod_IsSuccess(err)) {
         NfcLogError("%s: Failed to update sidecar DDB: %s (%d)\n", tag,
                     Nfc_RuveDod_Err2String(err), err);
         h->lastError = err;
         return false;
      }
   }
   if (r.keySafe != nullptr) {
      const RuveDodError err = Nfc_RuveDod_SetEncryptionKey(h->disk, r.keySafe, r.keyId);
      if (!Nfc_RuveDod_IsSuccess(err)) {
         NfcLogError("%s: Failed to set encryption key: %s (%d)\n", tag,
                     Nfc_RuveDod_Err2String(err), err);
         h->lastError = err;
         return false;
      }
   }
   return true;
}

} // namespace

extern "C" {

// Accepts bare digits only: an empty text, a sign, a space or a "0x" prefix gives false. *out is
// written on success alone, so callers keep their previous value on failure.
bool
NfcFileDskParseU32(const char *text, uint32_t base, uint32_t *out)
{
   if (text[0] == '\0') {
      return false;
   }
   uint64_t value = 0;
   for (const char *p = text; *p != '\0'; p++) {
      uint32_t digit;
      if (*p >= '0' && *p <= '9') {
         digit = static_cast<uint32_t>(*p - '0');
      } else if (base == 16 && *p >= 'a' && *p <= 'f') {
         digit = static_cast<uint32_t>(*p - 'a' + 10);
      } else if (base == 16 && *p >= 'A' && *p <= 'F') {
         digit = static_cast<uint32_t>(*p - 'A' + 10);
      } else {
         return false;
      }
      value = value * base + digit;
      // Checking after each digit keeps value within 32 bits before the next multiplication, so
      // the 64-bit sum cannot wrap. Decimal 4294967296 fails at its last digit: 429496729 * 10 + 6
      // is one above the limit.
      if (value > 0xFFFFFFFFu) {
         return false;
      }
   }
   *out = static_cast<uint32_t>(value);
   return true;
}

// Writes header, key and value back to back, both texts with their NUL, and returns the bytes
// written. Key "grain" with value "128" gives idLen 6 and valLen 4, so kEntryHdr + 10 bytes. When
// the record does not fit, nothing is written and the result is 0.
uint64_t
NfcFileDskEncodeDDBEntry(uint8_t *destination, uint64_t space, const char *key,
                         const char *value)
{
   const uint64_t idLen = strlen(key) + 1;
   const uint64_t valLen = strlen(value) + 1;
   const uint64_t required = kEntryHdr + idLen + valLen;
   // The second test keeps both lengths within the 32-bit fields of the header.
   if (required > space || required > 0xFFFFFFFFu) {
      NfcLogWarning("%s: spaceRequired:%u to allocate the DB entry is more than the size:%u "
                    "available", "NfcFileDskEncodeDDBEntry",
                    static_cast<uint32_t>(required > 0xFFFFFFFFu ? 0xFFFFFFFFu : required),
                    static_cast<uint32_t>(space > 0xFFFFFFFFu ? 0xFFFFFFFFu : space));
      return 0;
   }
   const NfcFileDskDDBEntry entry = {NFC_FILE_DSK_DDB_MAGIC, static_cast<uint32_t>(idLen),
                                     static_cast<uint32_t>(valLen)};
   memcpy(destination, &entry, sizeof entry);
   memcpy(destination + kEntryHdr, key, idLen);
   memcpy(destination + kEntryHdr + idLen, value, valLen);
   return required;
}

// Fills one chunk with all the metadata there is room for and returns its length, terminator
// included. The size check gives bytesUsed <= size at the start, and the encoder's space check
// keeps it so, which leaves room for the terminator.
int64_t
NfcFileDskReadMetaData(NfcFileDskHandle *h, uint8_t *buffer, uint64_t size)
{
   static const char tag[] = "NfcFileDskReadMetaData";
   if (size < kEntryHdr) {
      NfcLogError("%s: %I64u bytes cannot hold the terminator\n", tag, size);
      h->lastError = RUVEDOD_INVAL;
      return -1;
   }
   // Set before anything is read, so the next NfcFileDskRead moves on to the sectors even if the
   // entries turn out incomplete.
   h->metadataDone = 1;
   MetaCursor c = {buffer, size, kEntryHdr};
   NfcLogVerbose("%s: Starting\n", tag);
   char **keys = Nfc_RuveDod_DBEnum(h->disk);
   // Without a key list the chunk is a lone terminator, which the receiver accepts as metadata
   // with no entries.
   if (keys == nullptr) {
      memset(buffer, 0, kEntryHdr);
      NfcLogWarning("%s: Failed to get and DD entries\n", tag);
      return static_cast<int64_t>(kEntryHdr);
   }
   // The generated entries follow only a complete set of disk entries.
   if (AppendDiskEntries(h, &c, tag, keys)) {
      AppendGeneratedEntries(h, &c, tag);
   }
   /* The terminator: idLen and valLen 0, and its magic left zero. */
   memset(buffer + c.bytesUsed - kEntryHdr, 0, kEntryHdr);
   NfcLogVerbose("%s: Read %I64d bytes of metaData\n", tag, c.bytesUsed);
   // The list and the strings in it belong to this function, and are released separately.
   for (char **k = keys; *k != nullptr; k++) {
      Mem_Free(*k);
   }
   Mem_Free(keys);
   return static_cast<int64_t>(c.bytesUsed);
}

// Applies the records in stream order as it checks them, so those ahead of a bad record have
// already reached the disk when -1 is returned. Success returns the full size, including bytes
// behind the terminator, which are not looked at.
int64_t
NfcFileDskWriteMetaData(NfcFileDskHandle *h, const uint8_t *payload, uint64_t size)
{
   static const char tag[] = "NfcFileDskWriteMetaData";
   // Zeroed so that the log line below has a defined idLen when the payload is shorter than a
   // header; the loop then rejects that payload.
   NfcFileDskDDBEntry entry = {};
   if (size >= kEntryHdr) {
      memcpy(&entry, payload, sizeof entry);
   }
   NfcLogVerbose("%s: Starting: first idLen = %d\n", tag, entry.idLen);
   Received r = {nullptr, 0};
   bool ok = true;
   for (uint64_t pos = 0; ok;) {
      // pos never passes size, because a record is accepted only if it fits in room; the
      // subtraction therefore cannot wrap. Running out of bytes before a terminator is an error.
      if (size - pos < kEntryHdr) {
         NfcLogError("%s: A DDB record at %I64u leaves the %I64u bytes of metadata\n", tag, pos,
                     size);
         h->lastError = RUVEDOD_INVAL;
         ok = false;
         break;
      }
      // Copied out because records follow texts of any length and may start at an unaligned
      // address.
      memcpy(&entry, payload + pos, sizeof entry);
      if (entry.idLen == 0) {
         break;
      }
      const uint8_t *key = payload + pos + kEntryHdr;
      const uint64_t room = size - pos - kEntryHdr;
      // The sum is made in 64 bits: in 32 bits, lengths 0xFFFFFFFF and 1 would add up to 0 and
      // pass. The length test must come first, as IsExactString reads the bytes it covers.
      if (uint64_t{entry.idLen} + entry.valLen > room || !IsExactString(key, entry.idLen) ||
          !IsExactString(key + entry.idLen, entry.valLen)) {
         NfcLogError("%s: Malformed DDB record at %I64u (idLen %u, valLen %u)\n", tag, pos,
                     entry.idLen, entry.valLen);
         h->lastError = RUVEDOD_INVAL;
         ok = false;
         break;
      }
      ok = ApplyEntry(h, tag, reinterpret_cast<const char *>(key),
                      reinterpret_cast<const char *>(key + entry.idLen), &r);
      pos += kEntryHdr + entry.idLen + entry.valLen;
   }
   ok = ok && FinishMetaData(h, tag, r);
   // Reached by success and failure alike, so the received key safe is wiped on both.
   Util_ZeroFreeString(r.keySafe);
   if (!ok) {
      return -1;
   }
   NfcLogVerbose("%s: Wrote %I64d bytes of metaData\n", tag, size);
   return static_cast<int64_t>(size);
}

} // extern "C"

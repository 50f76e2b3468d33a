/*
 * NFC message layout: little-endian field access at fixed offsets, the type-name table, and
 * one builder and parser per message shape.
 */
#include "nfclib/nfcMsg.h"

#include <cstring>

#include "nfclib/nfcLog.h"

namespace {

/* Field offsets, from the start of the message. */
constexpr size_t kOffType = 0;
// Shared by the messages whose single field is a u32 here and by the handshake, whose 128 secret
// bytes fill offsets 4 to 131.
constexpr size_t kOffValue = 4;

constexpr size_t kOffErrorClass = 4;
constexpr size_t kOffErrorCode = 8;
constexpr size_t kOffErrorTextLength = 12;

constexpr size_t kOffOpenNameLength = 4;
constexpr size_t kOffOpenFlagsOrAccess = 8;
constexpr size_t kOffOpenAction = 12;
// One byte on the wire; offsets 17 to 19 belong to no field and stay zero from NfcInitMsg.
constexpr size_t kOffOpenIsFile = 16;
constexpr size_t kOffOpenOption1 = 20;
constexpr size_t kOffOpenOption2 = 24;
constexpr size_t kOffOpenSizeOnCreate = 28;

// A u64 in bytes 4 to 11, so it is not 8-byte aligned. Put and Get work byte by byte, which is why
// such offsets need no padding.
constexpr size_t kOffGeoCapacity = 4;
constexpr size_t kOffGeoInfo = 12;
constexpr size_t kOffGeoCylinders = 16;
constexpr size_t kOffGeoHeads = 20;
constexpr size_t kOffGeoSectors = 24;

// Lies past every field that NfcMsg_BuildError writes (the last ends at 15), so an error built
// there reads as zero at this offset.
constexpr size_t kOffProbeReplyVersion = 16;

constexpr size_t kOffClientRandom = 4;

constexpr size_t kOffIoIsWrite = 4;
// A u16 in bytes 6 and 7; byte 5, after the one-byte write flag, is unused.
constexpr size_t kOffIoFlags = 6;
constexpr size_t kOffIoCompression = 8;
constexpr size_t kOffIoOffset = 12;
constexpr size_t kOffIoWireLength = 20;
constexpr size_t kOffIoUncompressedLength = 24;

constexpr size_t kOffAsmrFirstLink = 4;
constexpr size_t kOffAsmrLastLink = 8;
constexpr size_t kOffAsmrChunkSize = 12;
constexpr size_t kOffAsmrStartOffset = 20;
// Used in both directions: the request puts the number of chunks asked here, the reply the number
// answered. The two fields after it exist in the reply only.
constexpr size_t kOffAsmrNumChunks = 28;
constexpr size_t kOffAsmrEncoding = 32;
constexpr size_t kOffAsmrWords = 36;

// Start of an array of u32 descriptors. Slot i lies at 4 + 4 * i, so the last one, slot 64, takes
// bytes 260 to 263 and exactly fills the 264-byte record.
constexpr size_t kOffConnectionData = 4;

// Counted from the start of the 24-byte read header, not from the start of a message.
constexpr size_t kOffReadHeaderCompression = 4;
constexpr size_t kOffReadHeaderLength = 16;

// Stores value low byte first, whatever the host's byte order. The width on the wire is sizeof(T):
// where a builder lets T be deduced from a struct field, changing that field's type changes the
// number of bytes written and can overrun the next field. There is no bounds check, so callers
// must pass an offset with sizeof(T) bytes left.
template <typename T>
void
Put(uint8_t *base, size_t offset, T value)
{
   for (size_t i = 0; i < sizeof(T); i++) {
      // For the u32 0x12345678 at offset 4, i = 0 to 3 write 78, 56, 34 and 12 at offsets 4 to 7.
      base[offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
   }
}

// The inverse of Put. T must be named at the call and must have the width the builder used; a
// wider T would take in bytes of the next field.
template <typename T>
T
Get(const uint8_t *base, size_t offset)
{
   uint64_t value = 0;
   for (size_t i = 0; i < sizeof(T); i++) {
      // The widening comes before the shift because a uint8_t is promoted only to int, and
      // shifting that by 32 or more for a u64 field would be undefined.
      value |= static_cast<uint64_t>(base[offset + i]) << (8 * i);
   }
   return static_cast<T>(value);
}

// Indexed directly by message type, so reserved types keep an entry too; dropping one would shift
// the names of all later types.
constexpr const char *kMsgTypeNames[] = {
   "NFC_HANDSHAKE", "NFC_FILE_PUT", "NFC_FILE_GET", "NFC_FILE_COMPLETE",
   "NFC_SESSION_COMPLETE", "NFC_ERROR_OLD", "NFC_RATE_CONTROL", "NFC_FILE_DATA",
   "NFC_PING", "NFC_UNUSED_MGS1", "NFC_UNUSED_MGS2", "NFC_UNUSED_MGG3",
   "NFC_UNUSED_MGG4", "NFC_UNUSED_MGS5", "NFC_UNUSED_MGS6", "NFC_UNUSED_MGS7",
   "NFC_UNUSED_MGS8", "NFC_UNUSED_MGS9", "NFC_UNUSED_MGS10", "NFC_UNUSED_MGS11",
   "NFC_ERROR", "NFC_FSSRVR_OPEN", "NFC_FSSRVR_DISKGEO", "NFC_FSSRVR_IO",
   "NFC_FSSRVR_CLOSE", "NFC_PUTFILESINFO", "NFC_GETFILESINFO", "NFC_PUTFILE_DONE",
   "NFC_FSSRVR_DDBENUM", "NFC_FSSRVR_DDBGET", "NFC_FSSRVR_DDBSET", "NFC_FILE_DELETE",
   "NFC_FILE_RENAME", "NFC_FILE_COPY", "NFC_FILE_CREATEDIR", "NFC_UNUSED_MSG35",
   "NFC_FILEOP_STATUS", "NFC_ENUM_DISKEXTS", "NFC_FILENAME_LIST", "NFC_FSSRVR_MULTIIO",
   "NFC_FSSRVR_ASM_MAP", "NFC_FSSRVR_CHM_MAP", "NFC_FSSRVR_DDBREMOVE", "NFC_CLIENTRANDOM",
   "NFC_FSSRVR_UNMAP", "NFC_FSSRVR_CKSM_XTNT", "NFC_FSSRVR_IO_EX", "NFC_FSSRVR_MULTIIO_EX",
   "NFC_FSSRVR_SYNC", "NFC_FSSRVR_ASMR_MAP", "NFC_FSSRVR_UNMAP_INF", "NFC_VERSION",
   "NFC_AIO_SESSION_OPEN", "NFC_FSSRVR_ASCS_MAP", "NFC_CONNECTION_DATA", "NFC_SESSION_PARAMS",
   "NFC_SET_PMEM_DLC",
};
// Ties the table to the enum: the last type is 56, so 57 names are required. It checks the number
// of entries, not their order.
static_assert(sizeof kMsgTypeNames / sizeof kMsgTypeNames[0] == NFC_SET_PMEM_DLC + 1);

bool
IsType(const NfcMsg *msg, uint32_t type)
{
   return NfcMsg_GetType(msg) == type;
}

} // namespace

// Clearing the whole record first keeps stale memory off the wire and gives unset fields a defined
// value of zero. Because it wipes everything, it must run before any field is set.
extern "C" void
NfcInitMsg(NfcMsg *msg, uint32_t type)
{
   memset(msg->bytes, 0, sizeof msg->bytes);
   Put<uint32_t>(msg->bytes, kOffType, type);
}

extern "C" uint32_t
NfcMsg_GetType(const NfcMsg *msg)
{
   return Get<uint32_t>(msg->bytes, kOffType);
}

extern "C" const char *
Nfc_MsgTypeName(uint32_t type)
{
   // The type may come straight from a peer, so it is compared with the last enum value before it
   // indexes the table: 56 gives a name, 57 the fallback.
   return type <= NFC_SET_PMEM_DLC ? kMsgTypeNames[type] : "UNKNOWN_MESSAGE";
}

extern "C" void
NfcMsg_BuildValue(NfcMsg *msg, uint32_t type, uint32_t value)
{
   NfcInitMsg(msg, type);
   Put<uint32_t>(msg->bytes, kOffValue, value);
}

// Does not look at the type, so the caller must first make sure that the message is one whose
// field at +4 is a single u32.
extern "C" uint32_t
NfcMsg_GetValue(const NfcMsg *msg)
{
   return Get<uint32_t>(msg->bytes, kOffValue);
}

extern "C" void
NfcMsg_BuildHandshake(NfcMsg *msg, const uint8_t secret[NFC_SECRET_SIZE])
{
   NfcInitMsg(msg, NFC_HANDSHAKE);
   memcpy(msg->bytes + kOffValue, secret, NFC_SECRET_SIZE);
}

extern "C" const uint8_t *
NfcMsg_GetHandshakeSecret(const NfcMsg *msg)
{
   // The pointer leads into msg itself: it is valid only as long as the message lives and is not
   // overwritten, for example by receiving the next one into it.
   return IsType(msg, NFC_HANDSHAKE) ? msg->bytes + kOffValue : nullptr;
}

extern "C" void
NfcMsg_BuildError(NfcMsg *msg, const NfcMsgError *fields)
{
   NfcInitMsg(msg, NFC_ERROR);
   Put(msg->bytes, kOffErrorClass, fields->errorClass);
   Put(msg->bytes, kOffErrorCode, fields->code);
   // Only announces the text; the text itself is not part of the record and has to be sent after
   // it.
   Put(msg->bytes, kOffErrorTextLength, fields->textLength);
}

// Like the other parsers that take a fields struct, it leaves *fields untouched when the type does
// not match. The values are copied as received, without a range check, so the caller has to judge
// textLength before using it.
extern "C" bool
NfcMsg_ParseError(const NfcMsg *msg, NfcMsgError *fields)
{
   if (!IsType(msg, NFC_ERROR)) {
      return false;
   }
   fields->errorClass = Get<uint32_t>(msg->bytes, kOffErrorClass);
   fields->code = Get<uint32_t>(msg->bytes, kOffErrorCode);
   fields->textLength = Get<uint32_t>(msg->bytes, kOffErrorTextLength);
   return true;
}

extern "C" void
NfcMsg_BuildFssrvrOpen(NfcMsg *msg, const NfcMsgFssrvrOpen *fields)
{
   NfcInitMsg(msg, NFC_FSSRVR_OPEN);
   Put(msg->bytes, kOffOpenNameLength, fields->nameLength);
   Put(msg->bytes, kOffOpenFlagsOrAccess, fields->flagsOrAccess);
   Put(msg->bytes, kOffOpenAction, fields->action);
   Put(msg->bytes, kOffOpenIsFile, fields->isFile);
   Put(msg->bytes, kOffOpenOption1, fields->option1);
   Put(msg->bytes, kOffOpenOption2, fields->option2);
   Put(msg->bytes, kOffOpenSizeOnCreate, fields->sizeOnCreate);
}

extern "C" bool
NfcMsg_ParseFssrvrOpen(const NfcMsg *msg, NfcMsgFssrvrOpen *fields)
{
   if (!IsType(msg, NFC_FSSRVR_OPEN)) {
      return false;
   }
   fields->nameLength = Get<uint32_t>(msg->bytes, kOffOpenNameLength);
   fields->flagsOrAccess = Get<uint32_t>(msg->bytes, kOffOpenFlagsOrAccess);
   fields->action = Get<uint32_t>(msg->bytes, kOffOpenAction);
   // Returned as the raw byte: any non-zero value can arrive here, not only 1.
   fields->isFile = Get<uint8_t>(msg->bytes, kOffOpenIsFile);
   fields->option1 = Get<uint32_t>(msg->bytes, kOffOpenOption1);
   fields->option2 = Get<uint32_t>(msg->bytes, kOffOpenOption2);
   fields->sizeOnCreate = Get<uint64_t>(msg->bytes, kOffOpenSizeOnCreate);
   return true;
}

extern "C" void
NfcMsg_BuildDiskGeo(NfcMsg *msg, const NfcMsgDiskGeo *fields)
{
   NfcInitMsg(msg, NFC_FSSRVR_DISKGEO);
   Put(msg->bytes, kOffGeoCapacity, fields->capacity);
   Put(msg->bytes, kOffGeoInfo, fields->info);
   Put(msg->bytes, kOffGeoCylinders, fields->cylinders);
   Put(msg->bytes, kOffGeoHeads, fields->heads);
   Put(msg->bytes, kOffGeoSectors, fields->sectors);
}

extern "C" bool
NfcMsg_ParseDiskGeo(const NfcMsg *msg, NfcMsgDiskGeo *fields)
{
   if (!IsType(msg, NFC_FSSRVR_DISKGEO)) {
      return false;
   }
   fields->capacity = Get<uint64_t>(msg->bytes, kOffGeoCapacity);
   fields->info = Get<uint32_t>(msg->bytes, kOffGeoInfo);
   fields->cylinders = Get<uint32_t>(msg->bytes, kOffGeoCylinders);
   fields->heads = Get<uint32_t>(msg->bytes, kOffGeoHeads);
   fields->sectors = Get<uint32_t>(msg->bytes, kOffGeoSectors);
   return true;
}

extern "C" void
NfcMsg_BuildIoEx(NfcMsg *msg, const NfcMsgIoEx *fields)
{
   NfcInitMsg(msg, NFC_FSSRVR_IO_EX);
   // The one-byte and two-byte fields rely on the types in NfcMsgIoEx for their width: isWrite
   // fills byte 4 only and flags fills bytes 6 and 7.
   Put(msg->bytes, kOffIoIsWrite, fields->isWrite);
   Put(msg->bytes, kOffIoFlags, fields->flags);
   Put(msg->bytes, kOffIoCompression, fields->compressionType);
   Put(msg->bytes, kOffIoOffset, fields->offset);
   Put(msg->bytes, kOffIoWireLength, fields->wireLength);
   Put(msg->bytes, kOffIoUncompressedLength, fields->uncompressedLength);
}

extern "C" bool
NfcMsg_ParseIoEx(const NfcMsg *msg, NfcMsgIoEx *fields)
{
   if (!IsType(msg, NFC_FSSRVR_IO_EX)) {
      return false;
   }
   fields->isWrite = Get<uint8_t>(msg->bytes, kOffIoIsWrite);
   fields->flags = Get<uint16_t>(msg->bytes, kOffIoFlags);
   fields->compressionType = Get<uint32_t>(msg->bytes, kOffIoCompression);
   fields->offset = Get<uint64_t>(msg->bytes, kOffIoOffset);
   fields->wireLength = Get<uint32_t>(msg->bytes, kOffIoWireLength);
   fields->uncompressedLength = Get<uint32_t>(msg->bytes, kOffIoUncompressedLength);
   return true;
}

extern "C" void
NfcMsg_BuildAsmrMapRequest(NfcMsg *msg, const NfcMsgAsmrMapRequest *fields)
{
   NfcInitMsg(msg, NFC_FSSRVR_ASMR_MAP);
   Put(msg->bytes, kOffAsmrFirstLink, fields->firstLink);
   Put(msg->bytes, kOffAsmrLastLink, fields->lastLink);
   Put(msg->bytes, kOffAsmrChunkSize, fields->chunkSize);
   Put(msg->bytes, kOffAsmrStartOffset, fields->startOffset);
   Put(msg->bytes, kOffAsmrNumChunks, fields->numChunks);
}

extern "C" bool
NfcMsg_ParseAsmrMapRequest(const NfcMsg *msg, NfcMsgAsmrMapRequest *fields)
{
   if (!IsType(msg, NFC_FSSRVR_ASMR_MAP)) {
      return false;
   }
   fields->firstLink = Get<uint32_t>(msg->bytes, kOffAsmrFirstLink);
   fields->lastLink = Get<uint32_t>(msg->bytes, kOffAsmrLastLink);
   fields->chunkSize = Get<uint64_t>(msg->bytes, kOffAsmrChunkSize);
   fields->startOffset = Get<uint64_t>(msg->bytes, kOffAsmrStartOffset);
   fields->numChunks = Get<uint32_t>(msg->bytes, kOffAsmrNumChunks);
   return true;
}

// Bears the same type as the request, so the type alone does not tell the two apart; the receiver
// must know which one it is waiting for. The bit-vector words are only counted here and follow as
// separate data.
extern "C" void
NfcMsg_BuildAsmrMapReply(NfcMsg *msg, const NfcMsgAsmrMapReply *fields)
{
   NfcInitMsg(msg, NFC_FSSRVR_ASMR_MAP);
   Put(msg->bytes, kOffAsmrNumChunks, fields->numChunks);
   Put(msg->bytes, kOffAsmrEncoding, fields->encoding);
   Put(msg->bytes, kOffAsmrWords, fields->bitVectorWords);
}

extern "C" bool
NfcMsg_ParseAsmrMapReply(const NfcMsg *msg, NfcMsgAsmrMapReply *fields)
{
   if (!IsType(msg, NFC_FSSRVR_ASMR_MAP)) {
      return false;
   }
   fields->numChunks = Get<uint32_t>(msg->bytes, kOffAsmrNumChunks);
   // A request built by this code has zero here and in the word count, so parsing one as a reply
   // succeeds and looks like an empty plain bit vector.
   fields->encoding = Get<uint32_t>(msg->bytes, kOffAsmrEncoding);
   fields->bitVectorWords = Get<uint32_t>(msg->bytes, kOffAsmrWords);
   return true;
}

extern "C" void
NfcMsg_BuildVersionProbe(NfcMsg *msg)
{
   NfcInitMsg(msg, NFC_FILE_COPY);
}

extern "C" void
NfcMsg_BuildVersionProbeReply(NfcMsg *msg, bool understandsVersion)
{
   NfcInitMsg(msg, NFC_FILE_COPY);
   // With false, the reply is byte for byte the same as the probe itself.
   Put<uint8_t>(msg->bytes, kOffProbeReplyVersion, understandsVersion ? 1 : 0);
}

/* The reply's type is not checked: servers answer the probe with what they have. */
extern "C" bool
NfcMsg_ProbeReplyUnderstandsVersion(const NfcMsg *msg)
{
   // Any non-zero byte counts as yes. A record that leaves the byte zero, such as an error built
   // by NfcMsg_BuildError, counts as no.
   return Get<uint8_t>(msg->bytes, kOffProbeReplyVersion) != 0;
}

extern "C" bool
NfcMsg_BuildClientRandom(NfcMsg *msg, const char *credential)
{
   // The scan stops after 32 bytes, so an overlong credential is not read further. 31 characters
   // give 31 and pass; 32 or more give 32 and are refused, as no room for the NUL would remain.
   size_t length = strnlen(credential, NFC_CLIENTRANDOM_SIZE);
   if (length >= NFC_CLIENTRANDOM_SIZE) {
      return false;
   }
   NfcInitMsg(msg, NFC_CLIENTRANDOM);
   // The NUL is not copied: the bytes after the credential are already zero from NfcInitMsg.
   memcpy(msg->bytes + kOffClientRandom, credential, length);
   return true;
}

extern "C" bool
NfcMsg_ParseClientRandom(const NfcMsg *msg, char out[NFC_CLIENTRANDOM_SIZE])
{
   const uint8_t *field = msg->bytes + kOffClientRandom;
   // The search for a NUL is limited to the field, so a peer that fills all 32 bytes is refused
   // and out never receives an unterminated string.
   if (!IsType(msg, NFC_CLIENTRANDOM) || memchr(field, 0, NFC_CLIENTRANDOM_SIZE) == nullptr) {
      return false;
   }
   // Copies the full 32 bytes, including whatever follows the NUL, so out must have room for all
   // of them.
   memcpy(out, field, NFC_CLIENTRANDOM_SIZE);
   return true;
}

extern "C" uint32_t
NfcMsg_ConnectionDataDescriptor(uint32_t flag, uint32_t payloadType, uint16_t length)
{
   // Flag 1, type 5 and length 0x200 give 0x85 in the top byte and 0x85000200 in all. The masks
   // keep each input in its own bits: only bit 0 of flag counts, and a type above 127 loses its
   // high bits. Bits 16 to 23 stay zero.
   return ((flag & 1u) << 7 | (payloadType & 0x7Fu)) << 24 | length;
}

extern "C" void
NfcMsg_BuildConnectionData(NfcMsg *msg)
{
   NfcInitMsg(msg, NFC_CONNECTION_DATA);
}

// Expects a message already started by NfcMsg_BuildConnectionData; neither this nor the getter
// checks the type. Slots may be set in any order, and those never set read as 0.
extern "C" bool
NfcMsg_SetConnectionDataSlot(NfcMsg *msg, uint32_t slot, uint32_t descriptor)
{
   // Slot 65 would start at offset 264, just past the record.
   if (slot >= NFC_MAX_PAYLOADS) {
      return false;
   }
   Put(msg->bytes, kOffConnectionData + 4 * size_t{slot}, descriptor);
   return true;
}

extern "C" uint32_t
NfcMsg_GetConnectionDataSlot(const NfcMsg *msg, uint32_t slot)
{
   // A slot out of range gives 0, the same as a slot that was never set, so the result alone does
   // not tell them apart.
   return slot < NFC_MAX_PAYLOADS ? Get<uint32_t>(msg->bytes, kOffConnectionData + 4 * size_t{slot})
                                  : 0;
}

// This header has no type field. The bytes outside its two fields are sent as zero.
extern "C" void
NfcIoReadHeader_Build(uint8_t bytes[NFC_IO_READ_HEADER_SIZE], const NfcIoReadHeader *header)
{
   memset(bytes, 0, NFC_IO_READ_HEADER_SIZE);
   Put(bytes, kOffReadHeaderCompression, header->compressionType);
   Put(bytes, kOffReadHeaderLength, header->dataLength);
}

// With no type to compare, nothing can be refused here; dataLength is what the peer sent and needs
// a check by the caller before it sizes a read.
extern "C" void
NfcIoReadHeader_Parse(const uint8_t bytes[NFC_IO_READ_HEADER_SIZE], NfcIoReadHeader *header)
{
   header->compressionType = Get<uint32_t>(bytes, kOffReadHeaderCompression);
   header->dataLength = Get<uint32_t>(bytes, kOffReadHeaderLength);
}

extern "C" NfcErrorCode
NfcMsg_GetDDBReplyLength(const char *tag, const NfcMsg *msg, uint32_t *length)
{
   uint32_t type = NfcMsg_GetType(msg);
   // The reply is accepted if it is either of the two types, without regard to which request was
   // sent.
   if (type != NFC_FSSRVR_DDBENUM && type != NFC_FSSRVR_DDBGET) {
      NfcLogError("%s: Received unexpected message: %s from server. Expected a DDB reply\n", tag,
                  Nfc_MsgTypeName(type));
      return NFC_SESSION_ERROR;
   }
   uint32_t announced = NfcMsg_GetValue(msg);
   // The limit itself, 0x100000, is still accepted. On refusal *length is left unwritten, so the
   // caller must check the result before using it.
   if (announced > NFC_DDB_MAX_DATA_SIZE) {
      NfcLogError("%s: %s reply announces %u bytes, more than the limit of %u\n", tag,
                  Nfc_MsgTypeName(type), announced, NFC_DDB_MAX_DATA_SIZE);
      return NFC_SESSION_ERROR;
   }
   *length = announced;
   return NFC_SUCCESS;
}

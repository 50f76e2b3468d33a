/*
 * NFC classic messages: fixed 264-byte records, little-endian, whose first four bytes name the
 * type. Variable-length data that a message announces (a name, a key block, an error text,
 * disk data) follows it on the same stream as raw bytes.
 *
 * A message is built from zero: NfcInitMsg clears all 264 bytes and sets the type, and every
 * builder here starts with it, so the bytes a type does not use are zero on the wire. The
 * parsers read fields at fixed offsets and refuse a message of another type; they never read
 * past the record. Field layout per type (offsets from the start of the message):
 *
 *    0  HANDSHAKE            +4 128-byte secret
 *    4  SESSION_COMPLETE     +4 u32 the session's last NFC error code
 *   20  ERROR                +4 u32 class, +8 u32 code, +12 u32 text length (NUL included)
 *   21  FSSRVR_OPEN          +4 u32 name length (NUL included), +8 u32 disk flags or file
 *                            access, +12 u32 file action, +16 u8 is-file, +20 u32 and +24 u32
 *                            open options, +28 u64 size on create
 *   22  FSSRVR_DISKGEO       +4 u64 capacity, +12 u32 info, +16 cylinders, +20 heads, +24 sectors
 *   28-30, 42  DDB messages  +4 u32 length of the data that follows (a reply to DDBSET: none)
 *   33  FILE_COPY            the version probe: all zero; its reply: +16 u8 version understood
 *   43  CLIENTRANDOM         +4 32-byte field: credential text of at most 31 characters, NUL
 *   46  FSSRVR_IO_EX         +4 u8 is-write, +6 u16 flags, +8 u32 compression, +12 u64 offset,
 *                            +20 u32 wire length, +24 u32 uncompressed length
 *   49  FSSRVR_ASMR_MAP      request: +4 u32 first link, +8 u32 last link, +12 u64 chunk size,
 *                            +20 u64 start offset, +28 u32 chunks asked; reply: +28 u32 chunks
 *                            answered, +32 u32 encoding, +36 u32 bit-vector words
 *   51  VERSION              +4 u32 NFC protocol version
 *   54  CONNECTION_DATA      +4 + 4*i u32 descriptor of payload slot i (0..64)
 *   55  SESSION_PARAMS       +4 u32 session flags
 *
 * PING (8), FSSRVR_CLOSE (24) and AIO_SESSION_OPEN (52) carry no fields.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "nfclib/nfcErr.h"

#define NFC_MSG_SIZE 264u
#define NFC_SECRET_SIZE 128u
#define NFC_CLIENTRANDOM_SIZE 32u
#define NFC_MAX_PAYLOADS 65u
#define NFC_IO_READ_HEADER_SIZE 24u
/* Largest DDB key block or value that a reply may announce. */
#define NFC_DDB_MAX_DATA_SIZE 0x100000u

enum NfcMsgType : uint32_t {
   NFC_HANDSHAKE = 0,
   NFC_FILE_PUT = 1,
   NFC_FILE_GET = 2,
   NFC_FILE_COMPLETE = 3,
   NFC_SESSION_COMPLETE = 4,
   NFC_ERROR_OLD = 5,
   NFC_RATE_CONTROL = 6,
   NFC_FILE_DATA = 7,
   NFC_PING = 8,
   /* 9-19 are reserved and never sent. */
   NFC_ERROR = 20,
   NFC_FSSRVR_OPEN = 21,
   NFC_FSSRVR_DISKGEO = 22,
   NFC_FSSRVR_IO = 23,
   NFC_FSSRVR_CLOSE = 24,
   NFC_PUTFILESINFO = 25,
   NFC_GETFILESINFO = 26,
   NFC_PUTFILE_DONE = 27,
   NFC_FSSRVR_DDBENUM = 28,
   NFC_FSSRVR_DDBGET = 29,
   NFC_FSSRVR_DDBSET = 30,
   NFC_FILE_DELETE = 31,
   NFC_FILE_RENAME = 32,
   NFC_FILE_COPY = 33,
   NFC_FILE_CREATEDIR = 34,
   /* 35 is reserved and never sent. */
   NFC_FILEOP_STATUS = 36,
   NFC_ENUM_DISKEXTS = 37,
   NFC_FILENAME_LIST = 38,
   NFC_FSSRVR_MULTIIO = 39,
   NFC_FSSRVR_ASM_MAP = 40,
   NFC_FSSRVR_CHM_MAP = 41,
   NFC_FSSRVR_DDBREMOVE = 42,
   NFC_CLIENTRANDOM = 43,
   NFC_FSSRVR_UNMAP = 44,
   NFC_FSSRVR_CKSM_XTNT = 45,
   NFC_FSSRVR_IO_EX = 46,
   NFC_FSSRVR_MULTIIO_EX = 47,
   NFC_FSSRVR_SYNC = 48,
   NFC_FSSRVR_ASMR_MAP = 49,
   NFC_FSSRVR_UNMAP_INF = 50,
   NFC_VERSION = 51,
   NFC_AIO_SESSION_OPEN = 52,
   NFC_FSSRVR_ASCS_MAP = 53,
   NFC_CONNECTION_DATA = 54,
   NFC_SESSION_PARAMS = 55,
   NFC_SET_PMEM_DLC = 56,
};

struct NfcMsg {
   uint8_t bytes[NFC_MSG_SIZE];
};

/* NFC_ERROR fields. */
struct NfcMsgError {
   uint32_t errorClass; /* NfcErrorClass */
   uint32_t code;
   uint32_t textLength; /* bytes of the text that follows, its NUL included */
};

/* NFC_FSSRVR_OPEN fields: a disk uses flagsOrAccess for its open flags, a file for its access. */
struct NfcMsgFssrvrOpen {
   uint32_t nameLength;
   uint32_t flagsOrAccess;
   uint32_t action;
   uint8_t isFile;
   uint32_t option1;
   uint32_t option2;
   uint64_t sizeOnCreate;
};

/* NFC_FSSRVR_DISKGEO fields. */
struct NfcMsgDiskGeo {
   uint64_t capacity;
   uint32_t info;
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
};

/* NFC_FSSRVR_IO_EX request fields. */
struct NfcMsgIoEx {
   uint8_t isWrite;
   uint16_t flags;
   uint32_t compressionType;
   uint64_t offset;
   uint32_t wireLength;         /* a read: the length asked */
   uint32_t uncompressedLength; /* writes; 0 on reads */
};

/* NFC_FSSRVR_ASMR_MAP request fields. */
struct NfcMsgAsmrMapRequest {
   uint32_t firstLink;
   uint32_t lastLink;
   uint64_t chunkSize;
   uint64_t startOffset;
   uint32_t numChunks;
};

/* NFC_FSSRVR_ASMR_MAP reply fields; bitVectorWords 32-bit words follow the reply. */
struct NfcMsgAsmrMapReply {
   uint32_t numChunks;
   uint32_t encoding; /* 0 = plain bit vector */
   uint32_t bitVectorWords;
};

/* The 24 bytes after a read reply: +4 compression of the data, +16 its length. */
struct NfcIoReadHeader {
   uint32_t compressionType;
   uint32_t dataLength;
};

extern "C" {
/* Zeroes the 264 bytes and sets the type. */
void NfcInitMsg(NfcMsg *msg, uint32_t type);
uint32_t NfcMsg_GetType(const NfcMsg *msg);
/* "NFC_HANDSHAKE" ... "NFC_SET_PMEM_DLC", or "UNKNOWN_MESSAGE" outside 0..56. */
const char *Nfc_MsgTypeName(uint32_t type);

/*
 * Messages whose only field is the u32 at +4: SESSION_COMPLETE (last error), the DDB requests
 * and the DDBENUM and DDBGET replies (data length), VERSION and SESSION_PARAMS.
 */
void NfcMsg_BuildValue(NfcMsg *msg, uint32_t type, uint32_t value);
uint32_t NfcMsg_GetValue(const NfcMsg *msg);

void NfcMsg_BuildHandshake(NfcMsg *msg, const uint8_t secret[NFC_SECRET_SIZE]);
/* The 128 secret bytes of a HANDSHAKE message, or NULL for another type. */
const uint8_t *NfcMsg_GetHandshakeSecret(const NfcMsg *msg);

void NfcMsg_BuildError(NfcMsg *msg, const NfcMsgError *fields);
bool NfcMsg_ParseError(const NfcMsg *msg, NfcMsgError *fields);

void NfcMsg_BuildFssrvrOpen(NfcMsg *msg, const NfcMsgFssrvrOpen *fields);
bool NfcMsg_ParseFssrvrOpen(const NfcMsg *msg, NfcMsgFssrvrOpen *fields);

void NfcMsg_BuildDiskGeo(NfcMsg *msg, const NfcMsgDiskGeo *fields);
bool NfcMsg_ParseDiskGeo(const NfcMsg *msg, NfcMsgDiskGeo *fields);

void NfcMsg_BuildIoEx(NfcMsg *msg, const NfcMsgIoEx *fields);
bool NfcMsg_ParseIoEx(const NfcMsg *msg, NfcMsgIoEx *fields);

void NfcMsg_BuildAsmrMapRequest(NfcMsg *msg, const NfcMsgAsmrMapRequest *fields);
bool NfcMsg_ParseAsmrMapRequest(const NfcMsg *msg, NfcMsgAsmrMapRequest *fields);
void NfcMsg_BuildAsmrMapReply(NfcMsg *msg, const NfcMsgAsmrMapReply *fields);
bool NfcMsg_ParseAsmrMapReply(const NfcMsg *msg, NfcMsgAsmrMapReply *fields);

/* The version probe (NFC_FILE_COPY, all fields zero) and its reply. */
void NfcMsg_BuildVersionProbe(NfcMsg *msg);
void NfcMsg_BuildVersionProbeReply(NfcMsg *msg, bool understandsVersion);
/* True when a probe reply says that the server understands NFC_VERSION (+16 non-zero). */
bool NfcMsg_ProbeReplyUnderstandsVersion(const NfcMsg *msg);

/* False, with the message untouched, when the credential has more than 31 characters. */
bool NfcMsg_BuildClientRandom(NfcMsg *msg, const char *credential);
/* Copies the credential into out; false for another type or a field without a NUL. */
bool NfcMsg_ParseClientRandom(const NfcMsg *msg, char out[NFC_CLIENTRANDOM_SIZE]);

/* Connection-data descriptor: bits 0-15 length, 24-30 payload type, 31 the payload flag. */
uint32_t NfcMsg_ConnectionDataDescriptor(uint32_t flag, uint32_t payloadType, uint16_t length);
/* Starts a CONNECTION_DATA message; descriptors are set slot by slot (slot below 65). */
void NfcMsg_BuildConnectionData(NfcMsg *msg);
bool NfcMsg_SetConnectionDataSlot(NfcMsg *msg, uint32_t slot, uint32_t descriptor);
uint32_t NfcMsg_GetConnectionDataSlot(const NfcMsg *msg, uint32_t slot);

void NfcIoReadHeader_Build(uint8_t bytes[NFC_IO_READ_HEADER_SIZE], const NfcIoReadHeader *header);
void NfcIoReadHeader_Parse(const uint8_t bytes[NFC_IO_READ_HEADER_SIZE], NfcIoReadHeader *header);

/*
 * The data length announced by a DDBENUM or DDBGET reply. A length above
 * NFC_DDB_MAX_DATA_SIZE is refused with NFC_SESSION_ERROR and an error line naming the caller
 * (tag), so that no buffer is sized from it; another message type is NFC_SESSION_ERROR too.
 */
NfcErrorCode NfcMsg_GetDDBReplyLength(const char *tag, const NfcMsg *msg, uint32_t *length);
}

/*
 * The framing of an asynchronous (AIO) NFC session: once the classic NFC_AIO_SESSION_OPEN
 * exchange has switched a connection over, it carries AIO messages only. A message is a
 * 16-byte header (magic, type, body size, op id), a fixed body of at most 60 bytes that a
 * receiver keeps, and trailing data whose length always stands in a body field.
 *
 * Every integer is little-endian and every field is written and read one by one at its byte
 * offset from the start of the body (the byte after the header): no structure is laid over
 * the wire bytes. The offsets below are those of this system's server; the server replies
 * only name the fields the client reads.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define NFC_AIO_MAGIC 0xA100DA7Au
#define NFC_AIO_HEADER_SIZE 16u
#define NFC_AIO_INLINE_BODY_SIZE 60u
#define NFC_AIO_MSG_BUFFER_SIZE (NFC_AIO_HEADER_SIZE + NFC_AIO_INLINE_BODY_SIZE)
#define NFC_AIO_DRAIN_PIECE 1024u
#define NFC_AIO_READ_AHEAD_SIZE 65536u
#define NFC_AIO_DEFAULT_IO_BUFFER_SIZE 65536u
#define NFC_AIO_DEFAULT_IO_BUFFER_COUNT 4u
/* An error text keeps 1023 bytes and its NUL; one announced above 65536 bytes breaks the session. */
#define NFC_AIO_ERROR_TEXT_SIZE 1024u
#define NFC_AIO_MAX_ERROR_TEXT 65536u

/* Limits of received strings: a length from 1 up to one less than the limit. */
#define NFC_AIO_PATH_LIMIT 4096u
#define NFC_AIO_DDB_VALUE_LIMIT 256u
/* Bound of the error-injection strings a client sends. */
#define NFC_AIO_INJECT_STRING_BOUND 128u

/* Session parameter flags. */
#define NFC_AIO_SESSION_SET_LOG_LEVEL 0x1u
#define NFC_AIO_SESSION_NO_READ_AHEAD 0x2u

/* IO flags. */
#define NFC_AIO_IO_READ 0x1u
#define NFC_AIO_IO_SYNC 0x2u
#define NFC_AIO_IO_PRECOMPRESSED 0x4u

enum NfcAioMsgType : uint32_t {
   NFC_AIO_MSG_ERROR = 1,
   NFC_AIO_MSG_OPEN_SESSION = 2,
   NFC_AIO_MSG_CLOSE_SESSION = 3,
   NFC_AIO_MSG_OPEN_FILE = 4,
   NFC_AIO_MSG_CLOSE_FILE = 5,
   NFC_AIO_MSG_CREATE = 6,
   NFC_AIO_MSG_IO = 7,
   NFC_AIO_MSG_EXTENT_CHECKSUM = 8,
   NFC_AIO_MSG_SOCKET_OPTIONS = 9,
   NFC_AIO_MSG_DDB_SET = 10,
   NFC_AIO_MSG_DDB_GET = 11,
   NFC_AIO_MSG_GET_FILE_INFO = 12,
   NFC_AIO_MSG_GET_ALLOCATED_CHUNKS = 13,
   NFC_AIO_MSG_DDB_ENUM = 14,
   NFC_AIO_MSG_PROGRESS = 15,
   NFC_AIO_MSG_SNAPSHOT = 16,
   NFC_AIO_MSG_INJECT_ERROR = 17,
   NFC_AIO_MSG_CONTROL_VESK = 18,
   NFC_AIO_MSG_ABORT_SESSION = 19,
   NFC_AIO_MSG_RESOURCE_POOL = 22,
};

/* Body sizes of the requests. */
enum NfcAioBodySize : uint32_t {
   NFC_AIO_BODY_OPEN_SESSION = 16,
   NFC_AIO_BODY_CLOSE_SESSION = 4,
   NFC_AIO_BODY_OPEN_FILE = 60,
   NFC_AIO_BODY_CLOSE_FILE = 8,
   NFC_AIO_BODY_CREATE = 33,
   NFC_AIO_BODY_IO = 44,
   NFC_AIO_BODY_EXTENT_CHECKSUM = 21,
   NFC_AIO_BODY_SOCKET_OPTIONS = 12,
   NFC_AIO_BODY_DDB_SET = 16,
   NFC_AIO_BODY_DDB_GET = 16,
   NFC_AIO_BODY_GET_FILE_INFO = 36,
   NFC_AIO_BODY_GET_ALLOCATED_CHUNKS = 48,
   NFC_AIO_BODY_DDB_ENUM = 12,
   NFC_AIO_BODY_PROGRESS = 21,
   NFC_AIO_BODY_SNAPSHOT = 37,
   NFC_AIO_BODY_INJECT_ERROR = 36,
   NFC_AIO_BODY_CONTROL_VESK = 22,
   NFC_AIO_BODY_RESOURCE_POOL = 4,
};

/* The 52-byte open parameter block at +8 of an open-file request and reply. */
#define NFC_AIO_OPEN_BLOCK_SIZE 52u

/* Body offsets, by message. */
namespace NfcAioOff {
/* Header. */
constexpr size_t kMagic = 0, kType = 4, kBodySize = 8, kOpId = 12;
/* Open session (the session parameter block). */
constexpr size_t kSessFlags = 0, kSessBufferSize = 4, kSessBufferCount = 8, kSessLogLevel = 12;
/*
 * Open file. Raw files and objects hand their callers the u64 at kOpenFlags64, which is the
 * flags word and the word after it; a reopen after a host switch refreshes the file's copy of
 * the reply from kOpenReopenData up to kOpenReopenDataEnd: a disk's capacity and geometry, an
 * object's id and extra bytes.
 */
constexpr size_t kOpenPathLen = 0, kOpenBaseLen = 4, kOpenBlock = 8, kOpenHandle = 8,
                 kOpenFileType = 16, kOpenFlags = 20, kOpenSpecific = 24, kOpenFlags64 = 20,
                 kOpenReopenData = 28, kOpenReopenDataEnd = 52, kOpenRawValue = 28,
                 kOpenCapacity = 28, kOpenSectorSize = 36, kOpenCylinders = 40, kOpenHeads = 44,
                 kOpenSectors = 48, kOpenObjId = 28, kOpenObjExtra = 44;
/* Close file, DDB and chunk requests: the server file handle. */
constexpr size_t kHandle = 0;
/* Create. */
constexpr size_t kCreateParams = 0, kCreateParam64 = 20, kCreatePathLen = 28, kCreateExtra = 32,
                 kCreateReplyIdLen = 28;
/* IO. */
constexpr size_t kIoHandle = 0, kIoFlags = 8, kIoCompression = 12, kIoOffset = 16,
                 kIoTotalLength = 24, kIoChunkOffset = 28, kIoChunkLength = 32,
                 kIoDataLength = 36, kIoLastAcked = 40;
/* Extent checksum. */
constexpr size_t kCsumParam = 0, kCsumCount = 8, kCsumType = 12, kCsumBytes = 16,
                 kCsumExtra = 20;
/* Socket options. */
constexpr size_t kSockRcvBuf = 0, kSockSndBuf = 4, kSockNagle = 8;
/* DDB set, get and enum. */
constexpr size_t kDdbKeyLen = 8, kDdbValueLen = 12, kDdbEnumBlockLen = 8;
/* File info. */
constexpr size_t kInfoSelector = 4, kInfoPathLen = 8, kInfoReplyFirst = 0, kInfoReply16 = 12,
                 kInfoReply8 = 28;
/* Allocated chunks. */
constexpr size_t kChunkSelector = 8, kChunkZero = 12, kChunkSize = 16, kChunkStart = 24,
                 kChunkCount = 32, kChunkReplyCount = 32, kChunkReplyResult = 40,
                 kChunkReplyWords = 44;
/* Progress: report and cancel. */
constexpr size_t kProgOpId = 0, kProgValue1 = 4, kProgValue2 = 12, kProgCancel = 20;
/* Snapshot. */
constexpr size_t kSnapKind = 8, kSnapParam1 = 12, kSnapParam2 = 16, kSnapIdLen = 20,
                 kSnapUuidLen = 24, kSnapBaseLen = 28, kSnapTagLen = 32, kSnapReplyIdLen = 20;
/* Error injection. */
constexpr size_t kInjParam = 0, kInjParam64 = 4, kInjFunctionLen = 12, kInjLocationLen = 16,
                 kInjParam2 = 20, kInjParam3 = 24, kInjParam64b = 28;
/* Vesk control. */
constexpr size_t kVeskKind = 0, kVeskOption = 4, kVeskPathLen = 5, kVeskUriLen = 9,
                 kVeskSnapUriLen = 13, kVeskBaseNameLen = 17, kVeskWantBaseName = 21;
/* Resource pool. */
constexpr size_t kPoolTag = 0;
/* Error reply. */
constexpr size_t kErrCode = 0, kErrDetail = 4, kErrTextLen = 12;
/* Abort. */
constexpr size_t kAbortReason = 0;
} // namespace NfcAioOff

/* Little-endian access to wire bytes. */
inline void
NfcAioPut8(uint8_t *p, size_t off, uint8_t v)
{
   p[off] = v;
}

inline void
NfcAioPut32(uint8_t *p, size_t off, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[off + i] = static_cast<uint8_t>(v >> (8 * i));
   }
}

inline void
NfcAioPut64(uint8_t *p, size_t off, uint64_t v)
{
   for (int i = 0; i < 8; i++) {
      p[off + i] = static_cast<uint8_t>(v >> (8 * i));
   }
}

inline uint32_t
NfcAioGet32(const uint8_t *p, size_t off)
{
   uint32_t v = 0;
   for (int i = 3; i >= 0; i--) {
      v = (v << 8) | p[off + i];
   }
   return v;
}

inline uint64_t
NfcAioGet64(const uint8_t *p, size_t off)
{
   uint64_t v = 0;
   for (int i = 7; i >= 0; i--) {
      v = (v << 8) | p[off + i];
   }
   return v;
}

/* A header as read from the wire. */
struct NfcAioHeader {
   uint32_t magic;
   uint32_t type;
   uint32_t bodySize;
   uint32_t opId;
};

/* The session parameter block of NfcAio_OpenSession and of the open-session request. */
struct NfcAioSessionParams {
   uint32_t flags;
   uint32_t ioBufferSize;
   uint32_t ioBufferCount;
   uint32_t logLevel;
};

/* The message buffer of a header and its inline body. */
inline uint8_t *
NfcAioBody(uint8_t *message)
{
   return message + NFC_AIO_HEADER_SIZE;
}

inline const uint8_t *
NfcAioBody(const uint8_t *message)
{
   return message + NFC_AIO_HEADER_SIZE;
}

inline NfcAioHeader
NfcAioParseHeader(const uint8_t *message)
{
   return NfcAioHeader{NfcAioGet32(message, NfcAioOff::kMagic),
                       NfcAioGet32(message, NfcAioOff::kType),
                       NfcAioGet32(message, NfcAioOff::kBodySize),
                       NfcAioGet32(message, NfcAioOff::kOpId)};
}

extern "C" {
/* Zeroes the header and the 60 body bytes, then writes magic, type, body size and op id. */
void NfcAioInitHeader(uint8_t *message, uint32_t type, uint32_t opId, uint32_t bodySize);
/* "NFC_AIO_MSG_ERROR" ... "NFC_AIO_MSG_RESOURCE_POOL", or "NFC_AIO_MSG_UNKNOWN". */
const char *NfcAio_MsgTypeName(uint32_t type);
}

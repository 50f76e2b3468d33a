/*
 * File-server client operations.
 */
#include "nfclib/nfcFssrvr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "misc/container/bitvector.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcMsgIo.h"
#include "nfclib/nfcNet.h"
#include "nfclib/nfcSession.h"

namespace {

// Bounds the pointer array that SplitKeys allocates for a reply: 1048576 keys, or 8 MiB of
// pointers at 8 bytes each.
constexpr uint32_t NFC_MAX_DDB_KEYS = 0x100000u;

// The format must hold exactly three %s, filled in the order tag, error text, error name. Messages
// that need further values call NfcLogError themselves.
void
LogFailure(const char *format, const char *tag, NfcErrorCode result)
{
   NfcLogError(format, tag, Nfc_ErrCodeText(result), Nfc_ErrCodeName(result));
}

void
ClearSubError(uint32_t *subError)
{
   if (subError != nullptr) {
      *subError = 0;
   }
}

/* Splits a NUL-terminated key block into owned copies. */
NfcErrorCode
SplitKeys(const char *tag, const char *block, uint32_t length, NfcDDBKeyList *list)
{
   // Each NUL ends one key, so counting them gives the number of strings. The caller has checked
   // that the block is not empty and ends in NUL; hence count is at least 1 and the strdup loop
   // cannot run past the block.
   uint32_t count = 0;
   for (uint32_t i = 0; i < length; i++) {
      count += block[i] == '\0';
   }
   if (count > NFC_MAX_DDB_KEYS) {
      NfcLogError("%s: Unexpectedly large DDB key size %d \n", tag, static_cast<int>(count));
      return NFC_SESSION_ERROR;
   }
   char **keys = static_cast<char **>(calloc(count, sizeof(char *)));
   if (keys == nullptr) {
      NfcLogError("%s: Could not allocate memory of size %I64u for DDBKeys, Out of memory", tag,
                  static_cast<uint64_t>(count) * sizeof(char *));
      return NFC_NO_MEMORY;
   }
   const char *next = block;
   // Steps from string to string: for the 5 bytes "a\0bc\0" count is 2 and next moves from offset
   // 0 to 2 to 5. The copies are plain heap memory outside the session's quota.
   for (uint32_t i = 0; i < count; i++) {
      keys[i] = strdup(next);
      if (keys[i] == nullptr) {
         NfcLogError("%s: Out of memory\n", tag);
         // Only the entries before i hold copies. The list is not written until all of them
         // succeed, so the caller never sees a partial one.
         for (uint32_t j = 0; j < i; j++) {
            free(keys[j]);
         }
         free(keys);
         return NFC_NO_MEMORY;
      }
      next += strlen(next) + 1;
   }
   list->keys = keys;
   list->count = count;
   return NFC_SUCCESS;
}

/*
 * The quota refused a buffer for data the server has announced: the data is read past, so
 * that the session stays in step, and the refusal is the answer unless the stream broke.
 */
NfcErrorCode
RefuseData(NfcSession *session, uint32_t length)
{
   NfcErrorCode result = NfcNet_Discard(session, length);
   return result == NFC_SUCCESS ? NFC_NO_MEMORY : result;
}

} // namespace

// Reserves size bytes of the session's quota before allocating, and gives them back if malloc
// fails. On success the reservation stays, so whoever frees the buffer must also unreserve the
// same size.
extern "C" void *
NfcFssrvrAllocateIoBuf(NfcSession *session, uint32_t size)
{
   if (NfcCheckAndReserveMem(session, size) != NFC_SUCCESS) {
      return nullptr;
   }
   // malloc(0) may return NULL, which would look like a lack of memory, so an empty request gets
   // one byte. The reservation still counts 0.
   void *buffer = malloc(size == 0 ? 1 : size);
   if (buffer == nullptr) {
      NfcLogError("%s: Cannot allocate fssrvr IO buffer of size %u, Out of memory",
                  "NfcFssrvrAllocateIoBuf", size);
      NfcUnreserveMem(session, size);
   }
   return buffer;
}

// Sends the header, then the name, then waits for a geometry reply, which is expected for plain
// files as well as disks. openArg1 holds the flags of a disk or the access of a file; sizeOnCreate
// and openArg2 go out only for a file and stay 0 for a disk.
extern "C" NfcErrorCode
NfcFssrvrClientOpen(NfcSession *session, const char *name, uint32_t fileType,
                    uint64_t sizeOnCreate, uint32_t openArg1, uint32_t openArg2,
                    NfcDiskGeometry *geometry, uint32_t *subError)
{
   static const char tag[] = "NfcFssrvrClientOpen";
   ClearSubError(subError);
   if (name == nullptr || (fileType != NFC_FILE_TYPE_RAW && fileType != NFC_FILE_TYPE_DISK)) {
      NfcLogError("%s: unsupported file type %u\n", tag, fileType);
      return NFC_INVALID_ARGUMENT;
   }
   // The length sent includes the terminating NUL, so "a.vmdk" is announced and sent as 7 bytes.
   // Header and data must use the same count, or the server would read the next message from the
   // wrong place.
   size_t nameLength = strlen(name) + 1;
   NfcMsgFssrvrOpen fields{};
   fields.nameLength = static_cast<uint32_t>(nameLength);
   fields.flagsOrAccess = openArg1;
   if (fileType == NFC_FILE_TYPE_DISK) {
      NfcLogVerbose("%s: Opening disk '%s' flags %d\n", tag, name, static_cast<int>(openArg1));
   } else {
      fields.isFile = 1;
      fields.action = openArg2;
      fields.sizeOnCreate = sizeOnCreate;
      NfcLogVerbose("%s: Opening file '%s' access %d, action %d, sizeOnCreate %I64u\n", tag, name,
                    static_cast<int>(openArg1), static_cast<int>(openArg2), sizeOnCreate);
   }
   NfcMsg msg;
   NfcMsg_BuildFssrvrOpen(&msg, &fields);
   NfcErrorCode result = NfcSendMessage(session, &msg);
   if (result != NFC_SUCCESS) {
      LogFailure("%s: Failed to send open message: %s (%s)\n", tag, result);
      return result;
   }
   result = NfcNet_Send(session, name, nameLength);
   if (result != NFC_SUCCESS) {
      LogFailure("%s: Failed to send fileName: %s (%s)\n", tag, result);
      return result;
   }
   NfcMsg reply;
   result = NfcRecvReply(session, tag, "open reply", NFC_FSSRVR_DISKGEO, &reply, subError);
   NfcMsgDiskGeo geo{};
   // A reply that arrived but cannot be parsed has no error code of its own, so it is answered
   // with NFC_SESSION_ERROR.
   if (result != NFC_SUCCESS || !NfcMsg_ParseDiskGeo(&reply, &geo)) {
      return result != NFC_SUCCESS ? result : NFC_SESSION_ERROR;
   }
   NfcLogVerbose("%s: Geometry: len =  %I64d, cly = %d, head = %d, sectors = %d\n", tag,
                 static_cast<int64_t>(geo.capacity), static_cast<int>(geo.cylinders),
                 static_cast<int>(geo.heads), static_cast<int>(geo.sectors));
   if (geometry != nullptr) {
      *geometry = NfcDiskGeometry{geo.capacity, geo.info, geo.cylinders, geo.heads, geo.sectors};
   }
   // Recorded only after the server has confirmed the open, so a failed attempt leaves the
   // session's earlier value in place.
   session->openFileType = fileType;
   return NFC_SUCCESS;
}

extern "C" NfcErrorCode
NfcFssrvr_OpenDisk(NfcSession *session, const char *path, uint32_t flags,
                   NfcDiskGeometry *geometry, uint32_t *subError)
{
   return NfcFssrvrClientOpen(session, path, NFC_FILE_TYPE_DISK, 0, flags, 0, geometry,
                              subError);
}

// Success means that the server has confirmed the close, not merely that the request was sent. A
// failure reported by the server comes back through the result and, when given, subError.
extern "C" NfcErrorCode
NfcFssrvr_Close(NfcSession *session, uint32_t *subError)
{
   static const char tag[] = "NfcFssrvr_Close";
   ClearSubError(subError);
   NfcLogVerbose("%s: Closing file.\n", tag);
   NfcMsg msg;
   NfcInitMsg(&msg, NFC_FSSRVR_CLOSE);
   NfcErrorCode result = NfcSendMessage(session, &msg);
   if (result != NFC_SUCCESS) {
      LogFailure("%s: Failed to send close message: %s (%s)", tag, result);
      return result;
   }
   NfcMsg reply;
   return NfcRecvReply(session, tag, "reply to close message", NFC_FSSRVR_CLOSE, &reply,
                       subError);
}

// Sends the request half of a DDB exchange; the caller must then fetch the reply with
// NfcFssrvrGetDDBMessage. NFC_FSSRVR_DDBENUM carries no data and accepts a NULL key,
// NFC_FSSRVR_DDBSET needs key and value, and the other types need the key alone.
extern "C" NfcErrorCode
NfcFssrvrSendDDBMessage(NfcSession *session, uint32_t type, const char *key, const char *value)
{
   static const char tag[] = "NfcFssrvrSendDDBMessage";
   size_t keyLength = 0;
   size_t valueLength = 0;
   if (type != NFC_FSSRVR_DDBENUM) {
      keyLength = strlen(key) + 1;
      if (type == NFC_FSSRVR_DDBSET) {
         valueLength = strlen(value) + 1;
      }
   }
   // Both lengths include their NUL, which is what separates key from value: "a.b" and "xy" make
   // the 7 bytes "a.b\0xy\0". The limit is checked on the size_t sum, before it is narrowed to 32
   // bits.
   size_t dataLength = keyLength + valueLength;
   if (dataLength > NFC_DDB_MAX_DATA_SIZE) {
      NfcLogError("%s: %s data of %I64u bytes is too large\n", tag, Nfc_MsgTypeName(type),
                  static_cast<uint64_t>(dataLength));
      return NFC_INVALID_ARGUMENT;
   }
   uint32_t blockSize = static_cast<uint32_t>(dataLength);
   /*
    * The data is made ready before the header goes: once the header is sent, the server waits
    * for every byte it announces, and a request cut short would leave the stream out of step.
    */
   char *block = nullptr;
   if (blockSize > 0) {
      block = static_cast<char *>(NfcMallocMem(session, blockSize));
      if (block == nullptr) {
         NfcLogError("%s: Could not allocate %u bytes for %s data, Out of memory\n", tag,
                     blockSize, Nfc_MsgTypeName(type));
         return NFC_NO_MEMORY;
      }
      memcpy(block, key, keyLength);
      if (valueLength > 0) {
         memcpy(block + keyLength, value, valueLength);
      }
   }
   NfcMsg msg;
   NfcMsg_BuildValue(&msg, type, blockSize);
   NfcErrorCode result = NfcSendMessage(session, &msg);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to send %s message: %s (%s)", tag, Nfc_MsgTypeName(type),
                  Nfc_ErrCodeText(result), Nfc_ErrCodeName(result));
   } else if (blockSize > 0) {
      result = NfcNet_Send(session, block, blockSize);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s: Failed to send key for %s: %s (%s)", tag, Nfc_MsgTypeName(type),
                     Nfc_ErrCodeText(result), Nfc_ErrCodeName(result));
      }
   }
   // Reached after a failed send as well, so the block and its share of the quota are given back
   // on every path that allocated it.
   NfcFreeMem(session, block, blockSize);
   return result;
}

// Receives only the reply message. For an enumeration or a get, the data it announces is still in
// the stream afterwards, and the caller must receive or discard it before the next request.
extern "C" NfcErrorCode
NfcFssrvrGetDDBMessage(NfcSession *session, uint32_t expectedType, uint32_t *subError,
                       NfcMsg *reply)
{
   char what[64];
   (void)snprintf(what, sizeof what, "reply for %s message", Nfc_MsgTypeName(expectedType));
   return NfcRecvReply(session, "NfcFssrvrGetDDBMessage", what, expectedType, reply, subError);
}

extern "C" NfcErrorCode
NfcFssrvr_DDBEnum(NfcSession *session, NfcDDBKeyList *list)
{
   static const char tag[] = "NfcFssrvr_DDBEnum";
   // Emptied before anything can fail, so the caller may pass the list to NfcFssrvr_FreeDDBKeys
   // whatever the result.
   list->keys = nullptr;
   list->count = 0;
   NfcMsg reply;
   NfcErrorCode result = NfcFssrvrSendDDBMessage(session, NFC_FSSRVR_DDBENUM, nullptr, nullptr);
   if (result == NFC_SUCCESS) {
      result = NfcFssrvrGetDDBMessage(session, NFC_FSSRVR_DDBENUM, nullptr, &reply);
   }
   uint32_t length = 0;
   if (result == NFC_SUCCESS) {
      result = NfcMsg_GetDDBReplyLength(tag, &reply, &length);
   }
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to get %s message: %s (%s)", tag,
                  Nfc_MsgTypeName(NFC_FSSRVR_DDBENUM), Nfc_ErrCodeText(result),
                  Nfc_ErrCodeName(result));
      return result;
   }
   // An empty list is a success, and no data follows it. Leaving here also keeps block[length - 1]
   // below from indexing before the buffer.
   if (length == 0) {
      NfcLogVerbose("%s: received an empty list from DDBEnum\n", tag);
      return NFC_SUCCESS;
   }
   char *block = static_cast<char *>(NfcMallocMem(session, length));
   if (block == nullptr) {
      NfcLogError("%s: Could not allocate buffer for keys %u, Out of memory\n", tag, length);
      return RefuseData(session, length);
   }
   result = NfcNet_Recv(session, block, length);
   if (result != NFC_SUCCESS) {
      // Only a block that ends in NUL may go to SplitKeys, which relies on it. In all three cases
      // the block is released below, as the keys are copies.
      LogFailure("%s: Failed to receive reply for keys: %s (%s)", tag, result);
   } else if (block[length - 1] != '\0') {
      NfcLogError("%s: DDB keys reply message improperly terminated, Buffer Size %u", tag,
                  length);
      result = NFC_SESSION_ERROR;
   } else {
      result = SplitKeys(tag, block, length, list);
   }
   NfcFreeMem(session, block, length);
   return result;
}

// Frees the keys and the array but not the list structure, which is the caller's. Resetting it
// makes a second call do nothing.
extern "C" void
NfcFssrvr_FreeDDBKeys(NfcDDBKeyList *list)
{
   if (list == nullptr || list->count == 0) {
      return;
   }
   for (uint32_t i = 0; i < list->count; i++) {
      free(list->keys[i]);
   }
   free(list->keys);
   list->keys = nullptr;
   list->count = 0;
}

// Success has two meanings: with *value set the key exists, with *value NULL it does not. An
// existing but empty value is told apart by its length, since its NUL alone makes 1 byte. On
// failure *value is NULL too.
extern "C" NfcErrorCode
NfcFssrvr_DDBGet(NfcSession *session, const char *key, char **value, uint32_t *subError)
{
   static const char tag[] = "NfcFssrvr_DDBGet";
   ClearSubError(subError);
   *value = nullptr;
   NfcMsg reply;
   NfcErrorCode result = NfcFssrvrSendDDBMessage(session, NFC_FSSRVR_DDBGET, key, nullptr);
   if (result == NFC_SUCCESS) {
      result = NfcFssrvrGetDDBMessage(session, NFC_FSSRVR_DDBGET, subError, &reply);
   }
   uint32_t length = 0;
   if (result == NFC_SUCCESS) {
      result = NfcMsg_GetDDBReplyLength(tag, &reply, &length);
   }
   if (result != NFC_SUCCESS) {
      return result;
   }
   if (length == 0) {
      NfcLogVerbose("%s: %s ddb entry was not found\n", tag, key);
      return NFC_SUCCESS;
   }
   /* The peer chose the size: the buffer counts against the quota while it is received. */
   char *buffer = static_cast<char *>(NfcMallocMem(session, length));
   if (buffer == nullptr) {
      NfcLogError("%s: Could not allocate buffer for DDB Key-Values of size %u,Out of memory\n",
                  tag, length);
      return RefuseData(session, length);
   }
   result = NfcNet_Recv(session, buffer, length);
   if (result != NFC_SUCCESS) {
      LogFailure("%s: Failed to receive DDB key-values: %s (%s)", tag, result);
      NfcFreeMem(session, buffer, length);
      return result;
   }
   // The value is handed out as a C string, so its last byte must be NUL or the caller would read
   // past the buffer.
   if (buffer[length - 1] != '\0') {
      NfcLogError("%s: DDB key-value message was improperly terminated, Buffer length %u", tag,
                  length);
      NfcFreeMem(session, buffer, length);
      return NFC_SESSION_ERROR;
   }
   /* The value is the caller's from here (released with free): it leaves the quota. */
   NfcUnreserveMem(session, length);
   *value = buffer;
   return NFC_SUCCESS;
}

// The value counts as stored only when the server's reply arrives without an error, so both halves
// of the exchange have to succeed.
extern "C" NfcErrorCode
NfcFssrvr_DDBSet(NfcSession *session, const char *key, const char *value, uint32_t *subError)
{
   static const char tag[] = "NfcFssrvr_DDBSet";
   ClearSubError(subError);
   NfcErrorCode result = NfcFssrvrSendDDBMessage(session, NFC_FSSRVR_DDBSET, key, value);
   if (result != NFC_SUCCESS) {
      LogFailure("%s: Could not send DDBSET message: %s (%s)", tag, result);
      return result;
   }
   NfcMsg reply;
   return NfcFssrvrGetDDBMessage(session, NFC_FSSRVR_DDBSET, subError, &reply);
}

// Same exchange as NfcFssrvr_DDBSet with the key as the only data. An answer about the key itself,
// such as a refusal, comes from the reply.
extern "C" NfcErrorCode
NfcFssrvr_DDBRemove(NfcSession *session, const char *key, uint32_t *subError)
{
   ClearSubError(subError);
   NfcErrorCode result = NfcFssrvrSendDDBMessage(session, NFC_FSSRVR_DDBREMOVE, key, nullptr);
   if (result != NFC_SUCCESS) {
      return result;
   }
   NfcMsg reply;
   return NfcFssrvrGetDDBMessage(session, NFC_FSSRVR_DDBREMOVE, subError, &reply);
}

// numChunks goes in as the number of chunks asked for and comes out as the number the server
// answered for. It is overwritten before the bits arrive, so it is meaningful only on success.
// Unlike in the other calls, subError is required.
extern "C" NfcErrorCode
NfcFssrvr_GetAllocatedSectorChunksInRange(NfcSession *session, uint32_t firstLink,
                                          uint32_t lastLink, uint64_t chunkSize, uint64_t offset,
                                          uint32_t *numChunks, BitVector *bits,
                                          uint32_t *subError)
{
   static const char tag[] = "NfcFssrvr_GetAllocatedSectorChunksInRange";
   if (numChunks == nullptr || bits == nullptr || subError == nullptr) {
      return NFC_INVALID_ARGUMENT;
   }
   // The caller provides the vector, and it is not grown here, so it must have room for the whole
   // request before anything is sent.
   if (bits->numBits < *numChunks) {
      NfcLogError("%s: Bitvector not large enough (%I64u) for number of requested chunks (%u).\n",
                  tag, bits->numBits, *numChunks);
      return NFC_INVALID_ARGUMENT;
   }
   *subError = 0;
   NfcMsgAsmrMapRequest request{firstLink, lastLink, chunkSize, offset, *numChunks};
   NfcMsg msg;
   NfcMsg_BuildAsmrMapRequest(&msg, &request);
   NfcErrorCode result = NfcSendMessage(session, &msg);
   if (result != NFC_SUCCESS) {
      LogFailure("%s: Failed to send NFC_FSSRVR_ASMR_MAP request: %s (%s)", tag, result);
      return result;
   }
   NfcMsg reply;
   result = NfcRecvReply(session, tag, "reply", NFC_FSSRVR_ASMR_MAP, &reply, subError);
   NfcMsgAsmrMapReply answer{};
   if (result != NFC_SUCCESS || !NfcMsg_ParseAsmrMapReply(&reply, &answer)) {
      return result != NFC_SUCCESS ? result : NFC_SESSION_ERROR;
   }
   NfcLogVerbose("%s: Received reply {bitvectorSize=%ul encoding=%d}\n", tag,
                 answer.bitVectorWords, static_cast<int>(answer.encoding));
   // The words are copied into the vector one for one below, so an answer in any other encoding
   // cannot be used.
   if (answer.encoding != 0) {
      NfcLogError("%s: Received vector encoding, expected %d got %d\n", tag, 0,
                  static_cast<int>(answer.encoding));
      return NFC_SESSION_ERROR;
   }
   // Bounds the copy loop, which writes bits->words by the server's count. Checking numBits
   // against the request does not cover this, because the reply states its number of words
   // separately.
   if (answer.bitVectorWords > bits->numWords) {
      NfcLogError("%s: Too many ASMR words. Got %u but only have room for %u.", tag,
                  answer.bitVectorWords, bits->numWords);
      return NFC_SESSION_ERROR;
   }
   if (answer.numChunks > *numChunks) {
      NfcLogError("%s: Returned number of chunks (%u) larger than requested (%u)\n", tag,
                  answer.numChunks, *numChunks);
      return NFC_SESSION_ERROR;
   }
   *numChunks = answer.numChunks;
   // Multiplied in 64 bits because 32 would wrap: 0x40000000 words make 4294967296 bytes, which
   // would become 0. The check then makes the narrowing below exact and keeps 4 * i in range.
   uint64_t wanted = uint64_t{answer.bitVectorWords} * 4;
   if (wanted > UINT32_MAX) {
      NfcLogError("%s: A bit vector of %u words is too large.\n", tag, answer.bitVectorWords);
      return NFC_SESSION_ERROR;
   }
   uint32_t bytes = static_cast<uint32_t>(wanted);
   uint8_t *raw = static_cast<uint8_t *>(NfcMallocMem(session, bytes));
   if (raw == nullptr) {
      NfcLogError("%s: Could not allocate %u bytes for the bit vector, Out of memory\n", tag,
                  bytes);
      return RefuseData(session, bytes);
   }
   result = NfcNet_Recv(session, raw, bytes);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to receive bv of size %d: %s (%s)", tag, static_cast<int>(bytes),
                  Nfc_ErrCodeText(result), Nfc_ErrCodeName(result));
   } else {
      /* The words travel little-endian. */
      for (uint32_t i = 0; i < answer.bitVectorWords; i++) {
         // Assembling the word from bytes works on hosts of either byte order: 01 02 00 00 gives
         // 0x201, or 513. The casts come before the shifts because a byte of 0x80 or more,
         // promoted to int, would be shifted into the sign bit. Words of the vector beyond those
         // received keep what the caller had in them.
         const uint8_t *p = raw + 4 * i;
         bits->words[i] = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
      }
   }
   NfcFreeMem(session, raw, bytes);
   return result;
}

/*
 * The NBD client's NFC transports (kinds 1-4): a connection through the host's authentication
 * daemon, then an NFC AIO session, or synchronous file-server requests with a server below
 * the "ASYNCNFC" version.
 *
 * TLS is checked against the thumbprint that the in-memory store holds for the host name (the
 * caller puts it there just before the open); the entry is consumed by the connect, so a
 * second open needs a fresh one or a trusted chain. In the braced host form the session goes
 * to the NFC address while the thumbprint is the host name's.
 *
 * With an AIO session, completions of queued requests (NFC_ASYNC) arrive on the NFC library's
 * receive thread and the host-switch callbacks on its switch thread; the adaptors touch only
 * their own records and the caller's callback, so the context needs no lock. Requests the NFC
 * library does not queue complete on the calling thread before the operation returns 20.
 */
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "connect/cnx.h"
#include "misc/host/featureState.h"
#include "nbdclient/nbdClientInt.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcAuthdSession.h"
#include "nfclib/nfcErr.h"
#include "nfclib/nfcFeature.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcNames.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "ssl/sslIdDb.h"
#include "ssl/sslVerify.h"
#include "string/str.h"

namespace {

constexpr uint32_t kDigestSha1 = 1;
constexpr int32_t kConnectTimeoutMs = 10000;

// Null until NbdClient_SetErrorTextFn installs a function. Atomic because failure lines may be
// logged on the NFC library's receive thread while another thread changes the pointer.
std::atomic<NbdErrorTextFn> gErrorText{nullptr};
// Zero leaves the socket options alone. The value is read once, when an AIO session opens, so a
// change reaches later connects and not a session already running.
std::atomic<uint32_t> gSocketOption{0};

const char *
ErrorText(uint32_t err)
{
   // The pointer is loaded once into a local, so that another thread setting it back to null
   // between the test and the call does no harm.
   NbdErrorTextFn fn = gErrorText.load();
   return fn != nullptr ? fn(err) : "";
}

/* The disk-library error that travels with an NFC result. */
uint32_t
DetailToError(uint64_t detail)
{
   return static_cast<uint32_t>(Nfc_ErrToRuveDodErr(detail));
}

// A null err just drops the detail. Otherwise the slot is written after successes as well as
// failures, so it has meaning only together with the request's result.
void
SetErr(uint32_t *err, uint64_t detail)
{
   if (err != nullptr) {
      *err = DetailToError(detail);
   }
}

bool
IsAio(NBD_Context *ctx)
{
   // The kind of session is asked for on each operation and not cached. This lets one table of
   // operations serve both kinds, although the kind is known only after the connect.
   return ctx->session != nullptr && NfcAio_IsAioSession(ctx->session);
}

// Log lines may be written before a path is set; passing a null pointer to "%s" would be
// undefined.
const char *
PathOf(const NBD_Context *ctx)
{
   return ctx->path != nullptr ? ctx->path : "";
}

char *
Copy(const char *text)
{
   return text != nullptr ? Mem_StrdupOrPanic(text) : nullptr;
}

void
StopSocketLibrary(NBD_Context *ctx)
{
   /* Nothing to stop on this platform; the flag keeps the pairing with the start. */
   ctx->socketLibStarted = 0;
}

/* Closes the session and frees the daemon connection of a connect that went no further. */
void
DropSession(NBD_Context *ctx)
{
   // The session goes before the daemon connection, the same order as in NbdNfcDisconnect.
   // Clearing both pointers makes a later disconnect skip them and makes IsAio answer false.
   Nfc_CloseSession(ctx->session);
   ctx->session = nullptr;
   Cnx_FreeConnection(ctx->cnx);
   ctx->cnx = nullptr;
   StopSocketLibrary(ctx);
}

/* --- sessions --- */

NBDErrorCode
NbdNfcOpenAioSession(NBD_Context *ctx)
{
   static const char fn[] = "NfcAioOpenSession";
   FeatureState_Init();
   // An older server is no error: the function returns success without opening an AIO session, and
   // the operations then take their NfcFssrvr branches.
   if (static_cast<int64_t>(Nfc_GetSessionServerVersion(ctx->session)) <
       Nfc_FeatureMinServerVersion("ASYNCNFC")) {
      Log("NFC Sync IO session is established for '%s'.\n", PathOf(ctx));
      return NBD_ERR_SUCCESS;
   }
   /* The level can only be read by setting it. */
   int32_t level = Nfc_SetLogLevel(1);
   // The first call sets level 1 and returns the old level, and this one puts it back: with level
   // 4 in force, the calls set 1, return 4, then set 4. That level is also passed on in the
   // session parameters.
   Nfc_SetLogLevel(level);
   NfcAioSessionParams params = {1, 0, 0, static_cast<uint32_t>(level)};
   NfcErrorCode result = NfcAio_OpenSession(ctx->session, &params);
   // NFC_ASYNC counts as an opened session here. It is passed up as 20, and Connect lets that
   // through as well.
   if (result != NFC_SUCCESS && result != NFC_ASYNC) {
      Log("Cannot open NFC AIO session for '%s'. NFC error code: %d.\n", PathOf(ctx), result);
      return NbdNfcErrToNbd(result);
   }
   Log("NFC Async IO session is established for '%s' with log level %d.\n", PathOf(ctx), level);
   // The same value is used for the client and the server side. A refusal is only logged, because
   // the session works without the option.
   uint32_t option = gSocketOption.load();
   if (option != 0) {
      NfcAioSocketOptions options = {};
      options.clientNagle = static_cast<int32_t>(option);
      options.serverNagle = static_cast<int32_t>(option);
      if (NfcAio_SetSocketOptions(ctx->session, &options) != NFC_SUCCESS) {
         Log("%s: Failed to set socket options.\n", fn);
      }
   }
   return result == NFC_ASYNC ? NBD_ERR_ASYNC : NBD_ERR_SUCCESS;
}

// The tag is optional: a synchronous session or an older server gets a log line and success. Only
// a refusal by a server that has the feature fails the connect, and then this function takes the
// whole session down itself, so Connect can return its result unchanged.
NBDErrorCode
NbdNfcSetResourcePoolTag(NBD_Context *ctx, char **errorText)
{
   static const char fn[] = "NbdNfcSetResourcePoolTag";
   if (!IsAio(ctx)) {
      Log("%s: Setting resource pool tag only supports AIO session.\n", fn);
      return NBD_ERR_SUCCESS;
   }
   if (static_cast<int64_t>(Nfc_GetSessionServerVersion(ctx->session)) <
       Nfc_FeatureMinServerVersion("RESOURCE_POOL")) {
      Log("%s: The server version doesn't support setting resource pool tag.\n", fn);
      return NBD_ERR_SUCCESS;
   }
   NfcErrorCode result = Nfc_SetResourcePool(ctx->session, 1);
   if (result == NFC_SUCCESS) {
      return NBD_ERR_SUCCESS;
   }
   if (result == NFC_ASYNC) {
      return NBD_ERR_ASYNC;
   }
   Log("%s: Unable to set resource pool tag for '%s'. NFC error code: %d.\n", fn, PathOf(ctx),
       result);
   // The old text is freed before it is replaced, so *errorText must be initialised by the caller;
   // a garbage pointer would be freed here.
   if (errorText != nullptr) {
      Mem_Free(*errorText);
      *errorText = Str_AllocPrintfOrPanic(
         nullptr, "Can't set resource pool tag for '%s'.                                  "
                  "NFC error code: %d.",
         PathOf(ctx), result);
   }
   // The AIO layer is closed first, while the session under it still exists; DropSession then
   // closes that session and the connection.
   NfcAio_CloseSession(ctx->session);
   DropSession(ctx);
   return NbdNfcErrToNbd(result);
}

// Builds the TLS record, connects through the daemon, tries for an AIO session and sets the
// resource pool tag. A step that fails undoes the earlier ones, so a failed connect leaves
// ctx->session and ctx->cnx null. Besides 0, the result 20 also means that the connection stands.
NBDErrorCode
Connect(NBD_Context *ctx, const char *host, int port, const char *user, const char *secret,
        char **errorText, uint32_t agentType)
{
   SSLVerifyParam record = {};
   if (host != nullptr) {
      Str_FormatTruncating(record.hostName, sizeof record.hostName, "%s", host);
      const SSLIdDb *db = SSLIdDb_GetMemoryDb();
      VERIFY(db != nullptr);
      SSLId *id = SSLIdDb_Lookup(db, host, kDigestSha1);
      // With no stored entry the expected thumbprint stays empty and the connect still goes ahead.
      // The lookup uses the host name even when the session goes to a separate NFC address.
      if (id != nullptr) {
         Str_FormatTruncating(record.expectedThumbprint, sizeof record.expectedThumbprint, "%s",
                              SSLId_ToString(id));
         SSLId_Free(id);
         SSLIdDb_Remove(db, host, kDigestSha1);
      }
   }
   Log("Started up WSA\n");
   ctx->socketLibStarted = 1;

   const uint32_t sessionFlags = NFC_SESSION_FLAG_ABORTABLE | NFC_SESSION_FLAG_HOST_SWITCH;
   const char *target = ctx->nfcAddress[0] != '\0' ? ctx->nfcAddress : host;
   // 1 for kinds 3 and 4, 0 for kinds 1 and 2. The agent type is chosen separately, by the connect
   // function put in the table.
   uint8_t useSsl = ctx->transport == NBD_TRANSPORT_NFC_AGENT_SSL ||
                    ctx->transport == NBD_TRANSPORT_NFC_HOST_SSL;
   bool ok = Nfc_EstablishAuthdCnxWithClientInfo(
      target, &record, user, secret, agentType, nullptr, static_cast<uint32_t>(port), useSsl,
      &ctx->session, &ctx->cnx, nullptr, errorText, kConnectTimeoutMs, 0, "grix", "nbdmode",
      &sessionFlags);
   // Cleared before the result is looked at, so that both the success and the failure path leave
   // no copy on the stack.
   Util_Zero(&record, sizeof record);
   if (!ok) {
      // Both pointers are reset whatever the failed call left in them, so NbdNfcDisconnect will
      // not release them.
      ctx->session = nullptr;
      ctx->cnx = nullptr;
      StopSocketLibrary(ctx);
      return NBD_ERR_NETWORK_CONNECT;
   }
   NBDErrorCode code = NbdNfcOpenAioSession(ctx);
   if (code != NBD_ERR_SUCCESS && code != NBD_ERR_ASYNC) {
      if (errorText != nullptr) {
         Mem_Free(*errorText);
         *errorText = Mem_StrdupOrPanic("Can't open NFC AIO session");
      }
      // No AIO session was opened at this point, so only the plain session and the connection have
      // to go, unlike in NbdNfcSetResourcePoolTag.
      DropSession(ctx);
      return code;
   }
   return NbdNfcSetResourcePoolTag(ctx, errorText);
}

NBDErrorCode
NbdNfcConnectAgent(NBD_Context *ctx, const char *host, int port, const char *user,
                   const char *secret, char **errorText)
{
   return Connect(ctx, host, port, user, secret, errorText, NFC_QEL_AGENT);
}

NBDErrorCode
NbdNfcConnectHa(NBD_Context *ctx, const char *host, int port, const char *user,
                const char *secret, char **errorText)
{
   return Connect(ctx, host, port, user, secret, errorText, NFC_HOST_AGENT);
}

// The null tests let this run after a failed connect or a second time. ctx->file is only forgotten
// here; closing the disk is the work of NbdNfcClose, which needs the session still open.
void
NbdNfcDisconnect(NBD_Context *ctx)
{
   if (ctx->session != nullptr) {
      Nfc_CloseSession(ctx->session);
      ctx->session = nullptr;
   }
   if (ctx->cnx != nullptr) {
      Cnx_FreeConnection(ctx->cnx);
      ctx->cnx = nullptr;
   }
   ctx->file = nullptr;
   StopSocketLibrary(ctx);
}

/* --- the disk --- */

NBDErrorCode
NbdNfcOpenFile(NBD_Context *ctx, const char *path, uint32_t flags, NbdDiskInfo *info,
               uint32_t *err)
{
   // Fills ctx->facts as well as *info: Io and NbdNfcGetAllocatedSectorChunks later use the stored
   // sector size to turn sectors into bytes. *info is written only on success, *err in either
   // case.
   NfcErrorCode result;
   if (IsAio(ctx)) {
      NfcAioDiskOpenResult opened = {};
      uint64_t detail = 0;
      result = NfcAio_OpenFile(ctx->session, path, flags, &opened, &detail, nullptr, nullptr);
      SetErr(err, detail);
      if (result == NFC_SUCCESS || result == NFC_ASYNC) {
         ctx->file = opened.file;
         ctx->facts = {opened.capacity, opened.sectorSize, opened.cylinders, opened.heads,
                       opened.sectors};
      }
   } else {
      // The synchronous protocol returns no file handle. ctx->file is left alone, and later
      // requests name only the session.
      NfcDiskGeometry geometry = {};
      uint32_t subError = 0;
      result = NfcFssrvr_OpenDisk(ctx->session, path, flags, &geometry, &subError);
      SetErr(err, subError);
      /* The classic reply gives the capacity in 512-byte sectors. */
      ctx->facts = {geometry.capacity * 512, 512, geometry.cylinders, geometry.heads,
                    geometry.sectors};
   }
   if (result != NFC_SUCCESS && result != NFC_ASYNC) {
      return NbdNfcErrToNbd(result);
   }
   // The sector size is a divisor just below and a factor in Io, so a reply of 0 is replaced by
   // 512.
   if (ctx->facts.sectorSize == 0) {
      ctx->facts.sectorSize = 512;
   }
   info->capacity = ctx->facts.capacity;
   info->sectorSize = ctx->facts.sectorSize;
   // A partial last sector is not counted: 1000000 bytes with 512-byte sectors give 1953 sectors,
   // and the last 64 bytes are left out.
   info->capacitySectors = ctx->facts.capacity / ctx->facts.sectorSize;
   info->cylinders = ctx->facts.cylinders;
   info->heads = ctx->facts.heads;
   info->sectors = ctx->facts.sectors;
   // The open takes no callback, so NFC_ASYNC is reported as plain success and the caller does not
   // see 20.
   return NBD_ERR_SUCCESS;
}

/* The record of a queued AIO request: whom to tell, and where its disk-library error goes. */
struct AioRecord {
   NbdCompletionFn cb;
   void *data;
   // The caller's own variable, written on completion. It must stay valid until the callback has
   // run.
   uint32_t *err;
   // Handed to the NFC library by address. It lives in the heap record because a queued request
   // outlasts the stack frame that issued it.
   uint64_t detail;
};

// Everything needed is copied out and the record freed before the callback runs, so the callback
// is free to start another request. The error is stored first, so the callback can already read
// it.
void
AioDone(uint32_t result, void *arg, void *)
{
   auto *record = static_cast<AioRecord *>(arg);
   NbdCompletionFn cb = record->cb;
   void *data = record->data;
   SetErr(record->err, record->detail);
   Mem_Free(record);
   cb(NbdNfcErrToNbd(result), data);
}

AioRecord *
NewAioRecord(NbdCompletionFn cb, void *data, uint32_t *err)
{
   auto *record = static_cast<AioRecord *>(Mem_CallocOrPanic(1, sizeof(AioRecord)));
   *record = {cb, data, err, 0};
   return record;
}

/* An AIO call with a callback: what the NFC library does not queue completes here at once. */
NBDErrorCode
QueuedOrNow(NfcErrorCode result, AioRecord *record)
{
   // After NFC_ASYNC the record belongs to the completion, which may already have run on the
   // receive thread and freed it, so it must not be touched. With any other result this thread
   // finishes the record itself, and the callback runs once.
   if (result != NFC_ASYNC) {
      AioDone(result, record, nullptr);
   }
   // Returned for failures too: with a callback, the real result reaches the caller only through
   // that callback.
   return NBD_ERR_ASYNC;
}

NBDErrorCode
Io(NBD_Context *ctx, bool isRead, uint64_t startSector, const struct iovec *entry,
   uint32_t *err, NbdCompletionFn cb, void *data)
{
   // Sectors are in the disk's own size: sector 2048 is byte 1048576 with 512-byte sectors and
   // byte 8388608 with 4096-byte ones.
   uint64_t offset = startSector * ctx->facts.sectorSize;
   // The length is carried in 32 bits, so the one buffer described by entry must be smaller than 4
   // GiB.
   uint32_t length = static_cast<uint32_t>(entry->iov_len);
   if (IsAio(ctx)) {
      // The AIO call takes the direction as 1 or 0, the synchronous call below as NFC_IO_READ or
      // NFC_IO_WRITE.
      uint32_t ioFlags = isRead ? 1 : 0;
      if (cb == nullptr) {
         uint64_t detail = 0;
         NfcErrorCode result = NfcAio_AIO(ctx->file, ioFlags, ctx->compression, offset, length,
                                          entry->iov_base, nullptr, &detail, nullptr, nullptr,
                                          nullptr, nullptr);
         SetErr(err, detail);
         return NbdNfcErrToNbd(result);
      }
      AioRecord *record = NewAioRecord(cb, data, err);
      return QueuedOrNow(NfcAio_AIO(ctx->file, ioFlags, ctx->compression, offset, length,
                                    entry->iov_base, nullptr, &record->detail, AioDone, record,
                                    nullptr, nullptr),
                         record);
   }
   // The synchronous request is over when the call returns, so a stack variable will do, and
   // NbdDeliver runs any callback on this thread after *err is set.
   uint32_t subError = 0;
   NfcErrorCode result =
      NfcFssrvr_IOEx(ctx->session, isRead ? NFC_IO_READ : NFC_IO_WRITE, 0, ctx->compression,
                     offset, length, entry->iov_base, nullptr, &subError);
   SetErr(err, subError);
   return NbdDeliver(NbdNfcErrToNbd(result), cb, data);
}

NBDErrorCode
NbdNfcRead(NBD_Context *ctx, uint64_t startSector, const struct iovec *entry, uint32_t *err,
           NbdCompletionFn cb, void *data)
{
   return Io(ctx, true, startSector, entry, err, cb, data);
}

NBDErrorCode
NbdNfcWrite(NBD_Context *ctx, uint64_t startSector, const struct iovec *entry, uint32_t *err,
            NbdCompletionFn cb, void *data)
{
   return Io(ctx, false, startSector, entry, err, cb, data);
}

NBDErrorCode
NbdNfcClose(NBD_Context *ctx, uint32_t *err)
{
   NfcErrorCode result;
   if (IsAio(ctx)) {
      uint64_t detail = 0;
      // With no open file there is nothing to ask of the library, so a second close of an AIO disk
      // succeeds.
      result = ctx->file != nullptr ? NfcAio_CloseFile(ctx->file, &detail, nullptr, nullptr)
                                    : NFC_SUCCESS;
      // Dropped even when the close failed, so the same handle is not closed twice.
      ctx->file = nullptr;
      SetErr(err, detail);
   } else {
      uint32_t subError = 0;
      result = NfcFssrvr_Close(ctx->session, &subError);
      SetErr(err, subError);
   }
   return result == NFC_SUCCESS || result == NFC_ASYNC ? NBD_ERR_SUCCESS : NbdNfcErrToNbd(result);
}

/* --- the disk database --- */

enum DdbKind { DDB_GET, DDB_SET };

/* The record of a queued get or set: the texts its failure line shows. */
struct DdbRecord {
   NbdCompletionFn cb;
   void *data;
   uint64_t detail;
   DdbKind kind;
   // Key and value are owned copies, because the caller's strings may be gone when a queued
   // request fails and its log line is written.
   char *key;
   char *value;
};

// The get branch does not print value, which is null for a get. Without an installed text function
// the error text is empty and only the number tells the cause.
void
LogDdbFailure(DdbKind kind, const char *key, const char *value, uint32_t error)
{
   if (kind == DDB_GET) {
      Log("Unable to get DDB value for key %s. RuveDodError : %s (0x%x) \n", key,
          ErrorText(error), error);
   } else {
      Log("Unable to set DDB value for key %s to %s. RuveDodError : %s (0x%x) \n", key, value,
          ErrorText(error), error);
   }
}

// The failure is logged first, while the record still holds the key and value. These operations
// have no err parameter, so the log line is the only place where the disk-library error appears.
void
DdbDone(uint32_t result, void *arg, void *)
{
   auto *record = static_cast<DdbRecord *>(arg);
   NBDErrorCode code = NbdNfcErrToNbd(result);
   if (result != NFC_SUCCESS) {
      LogDdbFailure(record->kind, record->key, record->value, DetailToError(record->detail));
   }
   NbdCompletionFn cb = record->cb;
   void *data = record->data;
   Mem_Free(record->key);
   Mem_Free(record->value);
   Mem_Free(record);
   cb(code, data);
}

NBDErrorCode
Ddb(NBD_Context *ctx, DdbKind kind, const char *key, const char *value, char **valueOut,
    NbdCompletionFn cb, void *data)
{
   if (IsAio(ctx)) {
      if (cb == nullptr) {
         uint64_t detail = 0;
         NfcErrorCode result =
            kind == DDB_GET
               ? NfcAio_DDBGet(ctx->file, key, valueOut, &detail, nullptr, nullptr)
               : NfcAio_DDBSet(ctx->file, key, value, &detail, nullptr, nullptr);
         if (result != NFC_SUCCESS) {
            uint32_t error = DetailToError(detail);
            if (kind == DDB_GET) {
               Log("Unable to get DDB value for key %s.RuveDodError : %s (0x%x) \n", key,
                   ErrorText(error), error);
            } else {
               LogDdbFailure(kind, key, value, error);
            }
         }
         return NbdNfcErrToNbd(result);
      }
      auto *record = static_cast<DdbRecord *>(Mem_CallocOrPanic(1, sizeof(DdbRecord)));
      *record = {cb, data, 0, kind, Copy(key), Copy(value)};
      // The library is given valueOut itself, so for a queued get the caller's pointer must stay
      // valid until the callback.
      NfcErrorCode result =
         kind == DDB_GET
            ? NfcAio_DDBGet(ctx->file, key, valueOut, &record->detail, DdbDone, record)
            : NfcAio_DDBSet(ctx->file, key, value, &record->detail, DdbDone, record);
      // The same ownership rule as in QueuedOrNow: once queued, the record is the completion's
      // alone.
      if (result != NFC_ASYNC) {
         DdbDone(result, record, nullptr);
      }
      return NBD_ERR_ASYNC;
   }
   uint32_t subError = 0;
   NfcErrorCode result = kind == DDB_GET
                            ? NfcFssrvr_DDBGet(ctx->session, key, valueOut, &subError)
                            : NfcFssrvr_DDBSet(ctx->session, key, value, &subError);
   if (result != NFC_SUCCESS) {
      LogDdbFailure(kind, key, value, DetailToError(subError));
   }
   if (cb != nullptr) {
      return NbdDeliver(NbdNfcErrToNbd(result), cb, data);
   }
   // Without a callback, a synchronous session reports any failure as NBD_ERR_RUVEDOD. A network
   // failure thus gives that code here, but NBD_ERR_NETWORK_CONNECT when a callback is passed or
   // the session is AIO.
   return result == NFC_SUCCESS ? NBD_ERR_SUCCESS : NBD_ERR_RUVEDOD;
}

NBDErrorCode
NbdNfcDDBGet(NBD_Context *ctx, const char *key, char **value, NbdCompletionFn cb, void *data)
{
   return Ddb(ctx, DDB_GET, key, nullptr, value, cb, data);
}

NBDErrorCode
NbdNfcDDBSet(NBD_Context *ctx, const char *key, const char *value, NbdCompletionFn cb,
             void *data)
{
   return Ddb(ctx, DDB_SET, key, value, nullptr, cb, data);
}

/* The caller's NULL-terminated array of owned copies; NULL when there are no keys. */
char **
KeyArray(char *const *keys, size_t count)
{
   // A successful enumeration of a disk without keys therefore leaves the caller's pointer null,
   // not an empty array.
   if (keys == nullptr || count == 0) {
      return nullptr;
   }
   // The extra zeroed element is the terminator: 3 keys take 4 pointers, the last one null.
   auto **array = static_cast<char **>(Mem_CallocOrPanic(count + 1, sizeof(char *)));
   for (size_t i = 0; i < count; i++) {
      // A null key becomes an empty string, since a null element would end the array early for the
      // reader.
      array[i] = Mem_StrdupOrPanic(keys[i] != nullptr ? keys[i] : "");
   }
   return array;
}

struct EnumRecord {
   NbdCompletionFn cb;
   void *data;
   char ***keysOut;
   NfcAioDdbKeys keys;
   uint64_t detail;
};

void
EnumDone(uint32_t result, void *arg, void *)
{
   auto *record = static_cast<EnumRecord *>(arg);
   // A count that is not positive is passed on as 0, which KeyArray turns into null. After a
   // failure *keysOut keeps the null that NbdNfcDDBEnum stored at the start.
   if (result == NFC_SUCCESS) {
      *record->keysOut =
         KeyArray(record->keys.keys, record->keys.count > 0 ? record->keys.count : 0);
   }
   // The caller has its own copies by now, so the library's list is released here. After a failure
   // the list may be untouched, which is why the record starts zeroed.
   NfcAio_FreeDdbKeys(&record->keys);
   NbdCompletionFn cb = record->cb;
   void *data = record->data;
   Mem_Free(record);
   cb(NbdNfcErrToNbd(result), data);
}

NBDErrorCode
NbdNfcDDBEnum(NBD_Context *ctx, char ***keysOut, NbdCompletionFn cb, void *data)
{
   *keysOut = nullptr;
   if (IsAio(ctx)) {
      if (cb != nullptr) {
         auto *record = static_cast<EnumRecord *>(Mem_CallocOrPanic(1, sizeof(EnumRecord)));
         record->cb = cb;
         record->data = data;
         record->keysOut = keysOut;
         NfcErrorCode result =
            NfcAio_DDBEnum(ctx->file, &record->keys, &record->detail, EnumDone, record);
         if (result != NFC_ASYNC) {
            EnumDone(result, record, nullptr);
         }
         return NBD_ERR_ASYNC;
      }
      NfcAioDdbKeys keys = {};
      uint64_t detail = 0;
      NfcErrorCode result = NfcAio_DDBEnum(ctx->file, &keys, &detail, nullptr, nullptr);
      if (result == NFC_SUCCESS) {
         *keysOut = KeyArray(keys.keys, keys.count > 0 ? keys.count : 0);
      } else {
         uint32_t error = DetailToError(detail);
         Log("Unable to enum DDB keys. RuveDodError : %s (0x%x) \n", ErrorText(error), error);
      }
      NfcAio_FreeDdbKeys(&keys);
      return NbdNfcErrToNbd(result);
   }
   NfcDDBKeyList list = {};
   NfcErrorCode result = NfcFssrvr_DDBEnum(ctx->session, &list);
   if (result == NFC_SUCCESS) {
      *keysOut = KeyArray(list.keys, list.count);
   }
   NfcFssrvr_FreeDDBKeys(&list);
   if (cb != nullptr) {
      return NbdDeliver(NbdNfcErrToNbd(result), cb, data);
   }
   return result == NFC_SUCCESS ? NBD_ERR_SUCCESS : NBD_ERR_RUVEDOD;
}

/* --- sync, wait, chunks --- */

NBDErrorCode
NbdNfcSync(NBD_Context *ctx, uint32_t *err, NbdCompletionFn cb, void *data)
{
   // A synchronous session has no sync request to send: success is delivered at once and *err is
   // left as it was.
   if (!IsAio(ctx)) {
      return NbdDeliver(NBD_ERR_SUCCESS, cb, data);
   }
   if (cb == nullptr) {
      uint64_t detail = 0;
      NfcErrorCode result = NfcAio_Sync(ctx->file, &detail, nullptr, nullptr);
      SetErr(err, detail);
      return NbdNfcErrToNbd(result);
   }
   AioRecord *record = NewAioRecord(cb, data, err);
   return QueuedOrNow(NfcAio_Sync(ctx->file, &record->detail, AioDone, record), record);
}

bool
NbdNfcIsAio(NBD_Context *ctx)
{
   return IsAio(ctx);
}

NBDErrorCode
NbdNfcWaitAll(NBD_Context *ctx, uint32_t *err)
{
   // Synchronous requests are finished when they return, so there is nothing to wait for.
   if (!IsAio(ctx)) {
      return NBD_ERR_SUCCESS;
   }
   // The wait supplies no disk-library detail. *err is therefore set to 0 even when the wait
   // fails, and the returned code alone tells the outcome.
   NfcErrorCode result = NfcAio_TimedWait(ctx->file);
   if (err != nullptr) {
      *err = 0;
   }
   return NbdNfcErrToNbd(result);
}

struct ChunkRecord {
   AioRecord done;
   // Holds the pointer to the caller's bitmap for the request, so that bitmap must live until the
   // callback.
   NfcAioChunkResult chunks;
};

void
ChunksDone(uint32_t result, void *arg, void *)
{
   auto *record = static_cast<ChunkRecord *>(arg);
   NbdCompletionFn cb = record->done.cb;
   void *data = record->done.data;
   SetErr(record->done.err, record->done.detail);
   Mem_Free(record);
   cb(NbdNfcErrToNbd(result), data);
}

NBDErrorCode
NbdNfcGetAllocatedSectorChunks(NBD_Context *ctx, uint64_t chunkSectors, uint64_t startSector,
                               uint64_t numSectors, uint32_t flags, BitVector *bitmap,
                               uint32_t *err, NbdCompletionFn cb, void *data)
{
   // Guards the division below. The refusal goes through the callback when there is one, like any
   // other result.
   if (chunkSectors == 0) {
      return NbdDeliver(NBD_ERR_INVALID_INPUT, cb, data);
   }
   // Only whole chunks are asked for: 1000 sectors in chunks of 128 give 7, and the last 104
   // sectors are not covered.
   uint32_t count = static_cast<uint32_t>(numSectors / chunkSectors);
   if (IsAio(ctx)) {
      uint64_t sectorSize = ctx->facts.sectorSize;
      auto *record = static_cast<ChunkRecord *>(Mem_CallocOrPanic(1, sizeof(ChunkRecord)));
      record->done = {cb, data, err, 0};
      record->chunks = {0, count, bitmap};
      // This call takes bytes, so 128 sectors of 512 bytes become 65536; the synchronous call
      // below takes the sector numbers as they are. The two units must not be mixed up when either
      // call changes.
      NfcErrorCode result = NfcAio_GetAllocatedSectorChunksInRange(
         ctx->file, flags, 0, chunkSectors * sectorSize, startSector * sectorSize,
         &record->chunks, &record->done.detail, cb != nullptr ? ChunksDone : nullptr,
         cb != nullptr ? record : nullptr);
      if (cb != nullptr) {
         if (result != NFC_ASYNC) {
            ChunksDone(result, record, nullptr);
         }
         return NBD_ERR_ASYNC;
      }
      // With no callback the library was given no pointer to complete, so the record is read and
      // freed here.
      SetErr(err, record->done.detail);
      Mem_Free(record);
      return NbdNfcErrToNbd(result);
   }
   uint32_t subError = 0;
   NfcErrorCode result = NfcFssrvr_GetAllocatedSectorChunksInRange(
      ctx->session, flags, 0, chunkSectors, startSector, &count, bitmap, &subError);
   SetErr(err, subError);
   return NbdDeliver(NbdNfcErrToNbd(result), cb, data);
}

/* --- host switch --- */

/* The English text of an NBD code: its message without the localisable prefix. */
const char *
EnglishText(uint32_t code)
{
   // The text after the first ')' is used, so "(x)Failure" gives "Failure"; a message without ')'
   // is returned whole.
   const char *text = NBD_Err2String(code);
   const char *close = strchr(text, ')');
   return close != nullptr ? close + 1 : text;
}

} // namespace

extern "C" {

// Many NFC codes fall together into NBD_ERR_GENERIC, among them NFC_NOT_CONNECTED, so log the NFC
// code before converting if the cause matters. NFC_ASYNC becomes 20, which callers must not take
// for a failure.
NBDErrorCode
NbdNfcErrToNbd(uint32_t nfcCode)
{
   switch (nfcCode) {
   case NFC_SUCCESS:
      return NBD_ERR_SUCCESS;
   case NFC_NETWORK_ERROR:
      return NBD_ERR_NETWORK_CONNECT;
   case NFC_NO_MEMORY:
      return NBD_ERR_INSUFFICIENT_RESOURCES;
   case NFC_RUVEDOD_ERROR:
      return NBD_ERR_RUVEDOD;
   case NFC_ASYNC:
      return NBD_ERR_ASYNC;
   case NFC_SERVER_SHUTDOWN:
      return NBD_ERR_SERVER_SHUTDOWN;
   case NFC_CALLBACK_NOT_SET:
      return NBD_ERR_INVALID_INPUT;
   default:
      return NBD_ERR_GENERIC;
   }
}

// ctx->transport must be set before this call. Only the connect entry depends on it; the others
// find out at run time which kind of session they have.
void
NbdNfcFillOps(NBD_Context *ctx)
{
   bool agent = ctx->transport == NBD_TRANSPORT_NFC_AGENT ||
                ctx->transport == NBD_TRANSPORT_NFC_AGENT_SSL;
   ctx->connect = agent ? NbdNfcConnectAgent : NbdNfcConnectHa;
   ctx->open = NbdNfcOpenFile;
   ctx->read = NbdNfcRead;
   ctx->write = NbdNfcWrite;
   ctx->close = NbdNfcClose;
   ctx->disconnect = NbdNfcDisconnect;
   ctx->ddbGet = NbdNfcDDBGet;
   ctx->ddbSet = NbdNfcDDBSet;
   ctx->ddbEnum = NbdNfcDDBEnum;
   ctx->sync = NbdNfcSync;
   ctx->isAio = NbdNfcIsAio;
   ctx->waitAll = NbdNfcWaitAll;
   ctx->getAllocatedSectorChunks = NbdNfcGetAllocatedSectorChunks;
}

void
NbdClient_SetErrorTextFn(NbdErrorTextFn fn)
{
   gErrorText.store(fn);
}

void
NbdClient_SetNfcSocketOption(uint32_t option)
{
   gSocketOption.store(option);
}

NBDErrorCode
Nbd_ClientSetCallback(NBD_Context *ctx, uint32_t type, const NbdHostSwitchCallbacks *record)
{
   static const char fn[] = "Nbd_ClientSetCallback";
   if (ctx == nullptr) {
      return NBD_ERR_INVALID_INPUT;
   }
   Log("%s: Set callback on '%s' with type %d.\n", fn, PathOf(ctx), type);
   if (type != NFC_CALLBACK_SWITCHHOST || record == nullptr) {
      return NBD_ERR_INVALID_INPUT;
   }
   auto *copy =
      static_cast<NbdHostSwitchCallbacks *>(Mem_MallocOrPanic(sizeof(NbdHostSwitchCallbacks)));
   *copy = *record;
   // The new copy is complete before the old record is freed, so passing in the context's current
   // record also works.
   free(ctx->callbacks);
   // The record is kept even if the registration below fails. Without a session, for instance, the
   // caller gets NBD_ERR_GENERIC while the context already holds the new callbacks.
   ctx->callbacks = copy;
   // Both adaptors receive the context as their argument, so it must outlive the session they are
   // registered on.
   const NfcHostSwitchCallbacks callbacks = {ctx, NbdClientPreHostSwitchCb, ctx,
                                             NbdClientPostHostSwitchCb};
   NfcErrorCode result = ctx->session != nullptr
                            ? Nfc_SetSessionCallbacks(ctx->session, NFC_CALLBACK_SWITCHHOST,
                                                      &callbacks)
                            : NFC_NOT_CONNECTED;
   if (result != NFC_SUCCESS) {
      Warning("%s: Fail to set NFC_CALLBACK_SWITCHHOST callback on '%s'. Nfc error %d: (%s)\n",
              fn, PathOf(ctx), result, Nfc_ErrCodeName(result));
   }
   return NbdNfcErrToNbd(result);
}

NfcErrorCode
NbdClientPreHostSwitchCb(void *arg, NfcSwitchTarget **target)
{
   static const char fn[] = "NbdClientPreHostSwitchCb";
   auto *ctx = static_cast<NBD_Context *>(arg);
   Log("%s: invoking pre-host-switch-callback on '%s'.\n", fn, PathOf(ctx));
   if (ctx->callbacks == nullptr || ctx->callbacks->pre == nullptr) {
      return NFC_CALLBACK_NOT_SET;
   }
   // Starts as null so that a pre-switch function returning success without an answer is treated
   // as a failure.
   const NbdHostSwitchAnswer *answer = nullptr;
   uint32_t code = ctx->callbacks->pre(ctx->callbacks->preData, &answer);
   if (code != NBD_ERR_SUCCESS || answer == nullptr) {
      Warning("%s: pre-host-switch-callback fail on '%s'. error %d: (%s).\n", fn, PathOf(ctx),
              code, EnglishText(code));
      return NFC_CALLBACK_NO_TICKET;
   }
   // Kept so that the post-switch call can hand the same answer back to the caller. The context
   // does not copy or free it.
   ctx->pendingAnswer = answer;
   // The record holds its own copies of the texts, which NbdClientPostHostSwitchCb frees one by
   // one; a text field added here needs a matching release there.
   auto *record = static_cast<NfcSwitchTarget *>(Mem_CallocOrPanic(1, sizeof(NfcSwitchTarget)));
   record->hostName = Copy(answer->firstText);
   record->serverIp = Copy(answer->serverAddress);
   record->sessionId = Copy(answer->sessionId);
   record->sslThumbprint = Copy(answer->thumbprint);
   record->port = answer->port;
   // Only the first 8 characters count, so "qela-nfc" and "qela-nfcssl" both select the
   // NFC_QEL_AGENT type. A null endpoint or any other text selects the host agent.
   record->agentType = answer->serviceEndpoint != nullptr &&
                             strncasecmp(answer->serviceEndpoint, "qela-nfc", 8) == 0
                          ? NFC_QEL_AGENT
                          : NFC_HOST_AGENT;
   *target = record;
   return NFC_SUCCESS;
}

void
NbdClientPostHostSwitchCb(void *arg, uint32_t result, NfcSwitchTarget *target)
{
   static const char fn[] = "NbdClientPostHostSwitchCb";
   auto *ctx = static_cast<NBD_Context *>(arg);
   Log("%s: invoking post-host-switch-callback on '%s'. Nfc return %d: (%s)\n", fn, PathOf(ctx),
       result, Nfc_ErrCodeName(result));
   if (target != nullptr) {
      // The fields are declared const, but the texts are the heap copies made by the pre-switch
      // callback, so the casts only allow them to be freed.
      Mem_Free(const_cast<char *>(target->hostName));
      Mem_Free(const_cast<char *>(target->serverIp));
      // The session id is a credential, so its memory is cleared before it is freed.
      if (target->sessionId != nullptr) {
         Util_ZeroFreeString(const_cast<char *>(target->sessionId));
      }
      Mem_Free(const_cast<char *>(target->sslThumbprint));
      Mem_Free(target);
   }
   const NbdHostSwitchAnswer *answer = ctx->pendingAnswer;
   // Cleared before the caller is told, so an answer is handed back once and a later switch starts
   // with none pending.
   ctx->pendingAnswer = nullptr;
   if (ctx->callbacks != nullptr && ctx->callbacks->post != nullptr) {
      (void)ctx->callbacks->post(ctx->callbacks->postData, NbdNfcErrToNbd(result), answer);
   }
}
}

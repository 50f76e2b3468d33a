/*
 * The NBD client API: the open sequence over a transport chosen by the connection string, the
 * scatter/gather calls over the transports' single-buffer operations, and the texts of the
 * NBD codes.
 */
#include "nbdclient/nbdClientFS.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "nbdclient/nbdClientInt.h"

namespace {

// Runs the NBD client calls on a context whose operation pointers are filled in once, when the
// disk is opened. The open parses the connection string, picks the transport's operations,
// connects and then opens the disk; only then does the caller receive the context. Reads and
// writes, synchronous or not, meet in one vector routine that hands the transport a single buffer,
// copying through a temporary one when the entry count is not one. The close runs the transport's
// close and disconnect before it frees the context, so no call may use the context afterwards.
#define NBD_MSG(name) "@&!*@*@(msg.nbd." #name ")" #name

// Indexed directly by the code, so the order here must match the numeric order of NBDErrorCode. A
// code added to the enum without a line here would leave a null pointer at the end of the table.
const char *const kMessages[NBD_ERR_COUNT] = {
   NBD_MSG(NBD_ERR_SUCCESS),
   NBD_MSG(NBD_ERR_GENERIC),
   NBD_MSG(NBD_ERR_INVALID_INPUT),
   NBD_MSG(NBD_ERR_INSUFFICIENT_RESOURCES),
   NBD_MSG(NBD_ERR_SYSTEM_CALL),
   NBD_MSG(NBD_ERR_MALFORMED_NAME),
   NBD_MSG(NBD_ERR_HANDSHAKE),
   NBD_MSG(NBD_ERR_SOCKET_CREATION),
   NBD_MSG(NBD_ERR_HOSTNAME_LOOKUP),
   NBD_MSG(NBD_ERR_NETWORK_CONNECT),
   NBD_MSG(NBD_ERR_SOCKET_IO),
   NBD_MSG(NBD_ERR_DEVICE_SERVER),
   NBD_MSG(NBD_ERR_LOST_CONNECTION),
   NBD_MSG(NBD_ERR_HASHFILE_VOLUME),
   NBD_MSG(NBD_ERR_HASHFILE_CREATION),
   NBD_MSG(NBD_ERR_HASHFILE_INIT),
   NBD_MSG(NBD_ERR_HASHFILE_IO),
   NBD_MSG(NBD_ERR_WRITE_FAILED),
   NBD_MSG(NBD_ERR_NOT_IMPLEMENTED),
   NBD_MSG(NBD_ERR_RUVEDOD),
   NBD_MSG(NBD_ERR_ASYNC),
   NBD_MSG(NBD_ERR_SERVER_SHUTDOWN),
};

#undef NBD_MSG

// Frees memory only and does not disconnect, so a connected context must go through its disconnect
// operation first. It also accepts a half-built context: the zeroed allocation leaves unset
// pointers null, which free ignores.
void
FreeContext(NBD_Context *ctx)
{
   free(ctx->callbacks);
   free(ctx->path);
   free(ctx);
}

// Chooses by ctx->transport, which must therefore be set before the call. The four NFC kinds share
// one set of operations.
void
FillOps(NBD_Context *ctx)
{
   switch (ctx->transport) {
   case NBD_TRANSPORT_TCP:
      NbdTcpFillOps(ctx);
      break;
   case NBD_TRANSPORT_NFC_AGENT:
   case NBD_TRANSPORT_NFC_HOST:
   case NBD_TRANSPORT_NFC_AGENT_SSL:
   case NBD_TRANSPORT_NFC_HOST_SSL:
      NbdNfcFillOps(ctx);
      break;
   default:
      NOT_IMPLEMENTED();
   }
}

// Gives the size of the bounce buffer: entries of 512 and 1024 bytes give 1536, and no entries
// give 0.
size_t
TotalLength(uint32_t numEntries, const struct iovec *entries)
{
   size_t total = 0;
   for (uint32_t i = 0; i < numEntries; i++) {
      total += entries[i].iov_len;
   }
   return total;
}

/* The record of a multi-entry call with a callback: the bounce buffer and whom to tell. */
struct BounceRecord {
   void *buffer;
   size_t length;
   // Null for writes, which tells BounceDone that there is nothing to copy back. The array itself
   // is not copied, so a caller's read vector and its buffers must stay valid until the completion
   // has run.
   const struct iovec *entries; /* reads: scattered into at completion */
   uint32_t numEntries;
   NbdCompletionFn cb;
   void *data;
};

// Stands in for the caller's completion when a bounce buffer is used. It owns the record and the
// buffer and frees both, so it must run just once per record. On a failure code the caller's
// buffers stay untouched, but the caller is still told.
bool
BounceDone(uint32_t code, void *arg)
{
   auto *record = static_cast<BounceRecord *>(arg);
   if (record->entries != nullptr && (code == NBD_ERR_SUCCESS || code == NBD_ERR_ASYNC)) {
      IOV_ScatterFromBuffer(record->buffer, record->length, record->entries, record->numEntries);
   }
   // Saved first because the record is freed before the caller's function is called.
   NbdCompletionFn cb = record->cb;
   void *data = record->data;
   free(record->buffer);
   free(record);
   return cb(code, data);
}

/*
 * One read or write of a vector through the single-buffer operation: one entry is passed on,
 * more go through a bounce buffer (gathered before a write, scattered after a read).
 */
NBDErrorCode
VectorIo(NBD_Context *ctx, bool isRead, uint64_t startSector, uint32_t numEntries,
         const struct iovec *entries, uint32_t *err, NbdCompletionFn cb, void *data)
{
   if (ctx == nullptr || (numEntries > 0 && entries == nullptr)) {
      return NBD_ERR_INVALID_INPUT;
   }
   NbdIoOp op = isRead ? ctx->read : ctx->write;
   // The caller's own entry and completion go straight to the transport, without a copy. A count
   // of zero does not take this path; it continues below with a bounce entry of length 0.
   if (numEntries == 1) {
      return op(ctx, startSector, entries, err, cb, data);
   }
   struct iovec bounce;
   bounce.iov_len = TotalLength(numEntries, entries);
   // Asks for at least one byte, since malloc(0) may return null and would then look like a lack
   // of memory.
   bounce.iov_base = malloc(bounce.iov_len != 0 ? bounce.iov_len : 1);
   if (bounce.iov_base == nullptr) {
      return NBD_ERR_INSUFFICIENT_RESOURCES;
   }
   // The write data is copied before the operation starts, so an asynchronous write of several
   // entries no longer needs the caller's buffers once this is done.
   if (!isRead) {
      IOV_GatherToBuffer(entries, numEntries, bounce.iov_base, bounce.iov_len);
   }
   // From here the record owns the bounce buffer, which has to outlive this call; BounceDone
   // releases it rather than this function.
   if (cb != nullptr) {
      auto *record = static_cast<BounceRecord *>(calloc(1, sizeof(BounceRecord)));
      if (record == nullptr) {
         free(bounce.iov_base);
         return NBD_ERR_INSUFFICIENT_RESOURCES;
      }
      *record = {bounce.iov_base, bounce.iov_len, isRead ? entries : nullptr, numEntries, cb,
                 data};
      return op(ctx, startSector, &bounce, err, BounceDone, record);
   }
   NBDErrorCode code = op(ctx, startSector, &bounce, err, nullptr, nullptr);
   if (isRead && code == NBD_ERR_SUCCESS) {
      IOV_ScatterFromBuffer(bounce.iov_base, bounce.iov_len, entries, numEntries);
   }
   free(bounce.iov_base);
   return code;
}

} // namespace

extern "C" {

const char *
NBD_Err2String(uint32_t code)
{
   // The code is unsigned, so one comparison covers the whole range: 21 gives the last table
   // entry, 22 the invalid text.
   return code < NBD_ERR_COUNT ? kMessages[code] : "@&!*@*@(msg.nbd.invalid)invalid NBD error code";
}

// Writes *out only on success. Each failure path releases what has been built so far, and
// disconnect is called only once connect has succeeded.
NBDErrorCode
NBD_ClientOpen(const char *connectionString, uint32_t mode, uint32_t openFlags, NBD_Context **out,
               NbdDiskInfo *info, uint32_t *err)
{
   static const char fn[] = "NBD_ClientOpen";
   if ((mode & NBD_MODE_READONLY) != 0) {
      Log("Do not support NBD readonly flag any more\n");
      return NBD_ERR_INVALID_INPUT;
   }
   auto *ctx = static_cast<NBD_Context *>(calloc(1, sizeof(NBD_Context)));
   if (ctx == nullptr) {
      Log("Could not allocate NBD_Context\n");
      return NBD_ERR_INSUFFICIENT_RESOURCES;
   }
   // The shortened copy is what gets logged, both here and after the parsed string has been wiped.
   char shown[NBD_CONNECTION_STRING_MAX + 1];
   NbdCutConnectionString(connectionString, shown, sizeof shown);
   Log("%s: attempting to create connection to %s\n", fn, shown);

   auto *spec = static_cast<NbdConnectionSpec *>(malloc(sizeof(NbdConnectionSpec)));
   if (spec == nullptr) {
      free(ctx);
      return NBD_ERR_INSUFFICIENT_RESOURCES;
   }
   NBDErrorCode code = NbdParseConnectionString(connectionString, spec);
   if (code == NBD_ERR_SUCCESS) {
      ctx->path = strdup(spec->path);
      code = ctx->path != nullptr ? NBD_ERR_SUCCESS : NBD_ERR_INSUFFICIENT_RESOURCES;
   }
   if (code != NBD_ERR_SUCCESS) {
      // The parsed string holds the user and secret, so it is wiped before its memory goes back to
      // the heap, on this and every later path.
      NbdConnectionSpecWipe(spec);
      free(spec);
      FreeContext(ctx);
      return code;
   }
   ctx->transport = spec->transport;
   ctx->compression = spec->compression;
   ctx->mode = mode;
   strcpy(ctx->nfcAddress, spec->nfcAddress); /* bounded by the parser */
   // Has to come after the transport is set and before connect, because the operation pointers are
   // still null until now.
   FillOps(ctx);

   char *errorText = nullptr;
   code = ctx->connect(ctx, spec->host, spec->port, spec->user, spec->secret, &errorText);
   if (code != NBD_ERR_SUCCESS) {
      Log("%s: Couldn't connect to %s:%d %s\n", fn, spec->host, spec->port,
          errorText != nullptr ? errorText : "");
      Mem_Free(errorText);
      NbdConnectionSpecWipe(spec);
      free(spec);
      FreeContext(ctx);
      return code;
   }
   Mem_Free(errorText);
   NbdConnectionSpecWipe(spec);
   free(spec);

   Log("Opening file %s (%s)\n", ctx->path, shown);
   // Flags of 0 become 0x10, while 0x8000 is passed on unchanged.
   uint32_t flags = openFlags;
   if ((flags & NBD_OPEN_DIRECT) == 0) {
      flags |= NBD_OPEN_BUFFERED;
   }
   code = ctx->open(ctx, ctx->path, flags, info, err);
   if (code != NBD_ERR_SUCCESS) {
      Log("Fail to open file %s \n", ctx->path);
      ctx->disconnect(ctx);
      FreeContext(ctx);
      return code;
   }
   *out = ctx;
   return NBD_ERR_SUCCESS;
}

NBDErrorCode
NBD_ClientClose(NBD_Context *ctx, uint32_t *err)
{
   if (ctx == nullptr) {
      return NBD_ERR_INVALID_INPUT;
   }
   // The code is kept in a local because the context is gone by the time it is returned.
   NBDErrorCode code = ctx->close(ctx, err);
   ctx->disconnect(ctx);
   FreeContext(ctx);
   return code;
}

NBDErrorCode
NBD_ClientRead(NBD_Context *ctx, uint64_t startSector, uint32_t numEntries,
               const struct iovec *entries, uint32_t *err)
{
   return VectorIo(ctx, true, startSector, numEntries, entries, err, nullptr, nullptr);
}

NBDErrorCode
NBD_ClientWrite(NBD_Context *ctx, uint64_t startSector, uint32_t numEntries,
                const struct iovec *entries, uint32_t *err)
{
   return VectorIo(ctx, false, startSector, numEntries, entries, err, nullptr, nullptr);
}

NBDErrorCode
NBD_ClientReadAsync(NBD_Context *ctx, uint64_t startSector, uint32_t numEntries,
                    const struct iovec *entries, uint32_t *err, NbdCompletionFn cb, void *data)
{
   return VectorIo(ctx, true, startSector, numEntries, entries, err, cb, data);
}

NBDErrorCode
NBD_ClientWriteAsync(NBD_Context *ctx, uint64_t startSector, uint32_t numEntries,
                     const struct iovec *entries, uint32_t *err, NbdCompletionFn cb, void *data)
{
   return VectorIo(ctx, false, startSector, numEntries, entries, err, cb, data);
}

NBDErrorCode
NBD_ClientSync(NBD_Context *ctx, uint32_t *err, NbdCompletionFn cb, void *data)
{
   return ctx == nullptr ? NBD_ERR_INVALID_INPUT : ctx->sync(ctx, err, cb, data);
}

NBDErrorCode
NBD_ClientWaitAll(NBD_Context *ctx, uint32_t *err)
{
   return ctx == nullptr ? NBD_ERR_INVALID_INPUT : ctx->waitAll(ctx, err);
}

NBDErrorCode
NBD_ClientGetAllocatedSectorChunks(NBD_Context *ctx, uint64_t chunkSectors, uint64_t startSector,
                                   uint64_t numSectors, uint32_t flags, BitVector *bitmap,
                                   uint32_t *err, NbdCompletionFn cb, void *data)
{
   if (ctx == nullptr) {
      return NBD_ERR_INVALID_INPUT;
   }
   return ctx->getAllocatedSectorChunks(ctx, chunkSectors, startSector, numSectors, flags, bitmap,
                                        err, cb, data);
}

NBDErrorCode
NBD_ClientDDBGet(NBD_Context *ctx, const char *key, char **value)
{
   return ctx == nullptr ? NBD_ERR_INVALID_INPUT : ctx->ddbGet(ctx, key, value, nullptr, nullptr);
}

NBDErrorCode
NBD_ClientDDBSet(NBD_Context *ctx, const char *key, const char *value)
{
   return ctx == nullptr ? NBD_ERR_INVALID_INPUT : ctx->ddbSet(ctx, key, value, nullptr, nullptr);
}

NBDErrorCode
NBD_ClientDDBEnum(NBD_Context *ctx, char ***keys)
{
   if (ctx == nullptr) {
      return NBD_ERR_INVALID_INPUT;
   }
   *keys = nullptr;
   (void)ctx->ddbEnum(ctx, keys, nullptr, nullptr);
   // The operation's own code is dropped and the array alone decides, which is why *keys is
   // cleared before the call: a stale pointer would otherwise read as success.
   return *keys != nullptr ? NBD_ERR_SUCCESS : NBD_ERR_RUVEDOD;
}
}

/*
 * The NBD client's plain TCP transport.
 *
 * Wire (little-endian; every byte not listed is zero). Requests share a header: u32 type at
 * 0, u32 header length at 12.
 *    open request   280 bytes: type 0, length 280, the path NUL-terminated at 24 (at most
 *                   254 characters); the open flags are not sent.
 *    open reply      80 bytes: i32 status at 8 (nonzero: refused), u64 capacity in bytes at 24,
 *                   u32 cylinders, heads and sectors per track at 64, 68 and 72.
 *    read request    40 bytes: type 2, length 40, u64 byte offset at 24, u32 byte count at 32
 *                   (at most 10240).
 *    write request   as the read request with type 3; the data follow at once.
 *    I/O reply       24 bytes: u32 error at 8 (nonzero: failed), u32 data length at 16 (reads),
 *                   followed by that many data bytes.
 * There is no close message: the connection is dropped.
 *
 * Reads go one chunk at a time: request, reply, data. Writes are pipelined: up to 20 requests
 * with their data go out before their replies are read. Because a write call returns before
 * its last replies have come, a failed reply is kept: the first one sets the failed flag, the
 * next read, drain, sync or close reports it (11), and every later call of the context fails
 * with 17. Sync and close read every outstanding reply first, so no write failure is lost.
 *
 * The wire carries no handle: a reply belongs to a request only by its place in the stream.
 * So any failure that may leave the stream part-way through a message (a time-out, a short
 * transfer, a reply whose data length cannot be trusted) fails the connection for good, and
 * every later call answers at once with the code kept in the failed flag (10 after a transfer
 * failure, 17 after a protocol fault). Otherwise a reply that comes late, or the rest of one,
 * would be taken for the next request's and that read would succeed with another's data.
 * Each exchange (a read chunk with its reply and data, a write chunk, a batch of write
 * replies) has one deadline for all its bytes, so a peer that stalls or drips ends it within
 * its time-out, and the next call does not wait again.
 *
 * A reply is never trusted for a length: a read reply announcing more bytes than are still
 * wanted, or data past the disk's capacity from the open reply, gives 3 (its data would be
 * left in the stream, so the context is failed too); one announcing none while bytes are
 * wanted gives 11; an error reply that announces data fails the context as well, since
 * whether those data follow is not known.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>

#include "base/log.h"
#include "nbdclient/nbdClientInt.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "ssl/sslSock.h"

namespace {

void
PutU32(uint8_t *at, uint32_t value)
{
   for (int i = 0; i < 4; i++) {
      at[i] = static_cast<uint8_t>(value >> (8 * i));
   }
}

void
PutU64(uint8_t *at, uint64_t value)
{
   for (int i = 0; i < 8; i++) {
      at[i] = static_cast<uint8_t>(value >> (8 * i));
   }
}

uint32_t
GetU32(const uint8_t *at)
{
   uint32_t value = 0;
   for (int i = 3; i >= 0; i--) {
      value = (value << 8) | at[i];
   }
   return value;
}

uint64_t
GetU64(const uint8_t *at)
{
   return GetU32(at) | (static_cast<uint64_t>(GetU32(at + 4)) << 32);
}

void
PutIoRequest(uint8_t *request, uint32_t type, uint64_t offset, uint32_t count)
{
   memset(request, 0, NBD_WIRE_IO_REQUEST_SIZE);
   PutU32(request, type);
   PutU32(request + 12, NBD_WIRE_IO_REQUEST_SIZE);
   PutU64(request + 24, offset);
   PutU32(request + 32, count);
}

/*
 * Marks the connection as no longer in step: every later call answers `later`. The first
 * reason stays.
 */
void
FailConnection(NBD_Context *ctx, NBDErrorCode later)
{
   if (ctx->failed == 0) {
      ctx->failed = static_cast<uint8_t>(later);
   }
}

/* The code of a failed transfer, after which nothing more can be read in step. */
NBDErrorCode
StreamLost(NBD_Context *ctx, NBDErrorCode code)
{
   FailConnection(ctx, NBD_ERR_SOCKET_IO);
   return code;
}

NBDErrorCode
Unimplemented(const char *name)
{
   Log("Calling unimplemented function : %s \n", name);
   return NBD_ERR_RUVEDOD;
}

NBDErrorCode
NBDDDBGet(NBD_Context *, const char *, char **, NbdCompletionFn, void *)
{
   return Unimplemented("NBDDDBGet");
}

NBDErrorCode
NBDDDBSet(NBD_Context *, const char *, const char *, NbdCompletionFn, void *)
{
   return Unimplemented("NBDDDBSet");
}

NBDErrorCode
NBDDDBEnum(NBD_Context *, char ***, NbdCompletionFn, void *)
{
   return Unimplemented("NBDDDBEnum");
}

NBDErrorCode
NBDGetAllocatedSectorChunks(NBD_Context *, uint64_t, uint64_t, uint64_t, uint32_t, BitVector *,
                            uint32_t *, NbdCompletionFn, void *)
{
   return Unimplemented("NBDGetAllocatedSectorChunks");
}

bool
NBDIsAio(NBD_Context *)
{
   return false;
}

NBDErrorCode
NBDWaitAll(NBD_Context *, uint32_t *)
{
   return NBD_ERR_SUCCESS;
}

/* One read request, its reply and its data, by one deadline: the bytes received in *got. */
NBDErrorCode
ReadChunk(NBD_Context *ctx, uint64_t offset, uint8_t *buffer, uint32_t wanted, uint32_t *got)
{
   static const char fn[] = "NBDRead";
   uint64_t deadline = NbdSocketReadDeadline();
   uint8_t request[NBD_WIRE_IO_REQUEST_SIZE];
   uint32_t count = wanted < NBD_WIRE_CHUNK_MAX ? wanted : NBD_WIRE_CHUNK_MAX;
   PutIoRequest(request, NBD_WIRE_READ, offset, count);
   NBDErrorCode code = NbdSocketWrite(ctx->sock, request, sizeof request, deadline);
   if (code != NBD_ERR_SUCCESS) {
      Log("%s: Send failed with error %d\n", fn, Platform_GetLastError());
      return StreamLost(ctx, code);
   }
   uint8_t reply[NBD_WIRE_IO_REPLY_SIZE];
   code = NbdSocketRead(ctx->sock, reply, sizeof reply, deadline);
   if (code != NBD_ERR_SUCCESS) {
      Log("%s: Read of reply failed with error %d\n", fn, Platform_GetLastError());
      return StreamLost(ctx, code);
   }
   uint32_t error = GetU32(reply + 8);
   uint32_t length = GetU32(reply + 16);
   if (error != 0) {
      Log("%s: Got error %d from read\n", fn, error);
      if (length != 0) {
         FailConnection(ctx, NBD_ERR_WRITE_FAILED);
      }
      return NBD_ERR_DEVICE_SERVER;
   }
   if (length > wanted) {
      /* Its data stay in the stream: nothing after this could be read in step. */
      Log("%s: returned data length exceeds buffer size!", fn);
      FailConnection(ctx, NBD_ERR_WRITE_FAILED);
      return NBD_ERR_INSUFFICIENT_RESOURCES;
   }
   if (offset > ctx->capacity || length > ctx->capacity - offset) {
      Log("%s: returned data length %u at offset %I64u runs past the capacity %I64u\n", fn,
          length, offset, ctx->capacity);
      FailConnection(ctx, NBD_ERR_WRITE_FAILED);
      return NBD_ERR_INSUFFICIENT_RESOURCES;
   }
   if (length == 0) {
      Log("%s: Got no data for %u bytes asked\n", fn, count);
      return NBD_ERR_DEVICE_SERVER;
   }
   code = NbdSocketRead(ctx->sock, buffer, length, deadline);
   if (code != NBD_ERR_SUCCESS) {
      Log("%s: Read of data failed with error %d\n", fn, Platform_GetLastError());
      return StreamLost(ctx, code);
   }
   *got = length;
   return NBD_ERR_SUCCESS;
}

NBDErrorCode
ReadAll(NBD_Context *ctx, uint64_t startSector, const struct iovec *entry)
{
   if (ctx->failed) {
      return static_cast<NBDErrorCode>(ctx->failed);
   }
   NBDErrorCode code = NbdDrainWriteReplies(ctx);
   if (code != NBD_ERR_SUCCESS) {
      return code;
   }
   uint64_t offset = startSector * 512;
   auto *buffer = static_cast<uint8_t *>(entry->iov_base);
   size_t remaining = entry->iov_len;
   while (remaining > 0) {
      uint32_t wanted = remaining > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(remaining);
      uint32_t got = 0;
      code = ReadChunk(ctx, offset, buffer, wanted, &got);
      if (code != NBD_ERR_SUCCESS) {
         return code;
      }
      offset += got;
      buffer += got;
      remaining -= got;
   }
   return NBD_ERR_SUCCESS;
}

NBDErrorCode
WriteAll(NBD_Context *ctx, uint64_t startSector, const struct iovec *entry)
{
   if (ctx->failed) {
      return static_cast<NBDErrorCode>(ctx->failed);
   }
   /* The request and its data go out in one send, so no small segment waits for an ACK. */
   uint8_t message[NBD_WIRE_IO_REQUEST_SIZE + NBD_WIRE_CHUNK_MAX];
   uint64_t offset = startSector * 512;
   const auto *buffer = static_cast<const uint8_t *>(entry->iov_base);
   size_t remaining = entry->iov_len;
   while (remaining > 0) {
      uint32_t count = remaining < NBD_WIRE_CHUNK_MAX ? static_cast<uint32_t>(remaining)
                                                      : NBD_WIRE_CHUNK_MAX;
      PutIoRequest(message, NBD_WIRE_WRITE, offset, count);
      memcpy(message + NBD_WIRE_IO_REQUEST_SIZE, buffer, count);
      NBDErrorCode code = NbdSocketWrite(ctx->sock, message, NBD_WIRE_IO_REQUEST_SIZE + count,
                                         NbdSocketWriteDeadline());
      if (code != NBD_ERR_SUCCESS) {
         Log("%s: Send failed with error %d\n", "NBDWrite", Platform_GetLastError());
         return StreamLost(ctx, code);
      }
      ctx->outstandingWrites++;
      if (ctx->outstandingWrites >= NBD_WRITES_IN_FLIGHT) {
         code = NbdDrainWriteReplies(ctx);
         if (code != NBD_ERR_SUCCESS) {
            return code;
         }
      }
      offset += count;
      buffer += count;
      remaining -= count;
   }
   return NBD_ERR_SUCCESS;
}

/* Sync and close: the outstanding replies read, or the kept code of a failed context. */
NBDErrorCode
SettleWrites(NBD_Context *ctx)
{
   return ctx->failed ? static_cast<NBDErrorCode>(ctx->failed) : NbdDrainWriteReplies(ctx);
}

} // namespace

extern "C" {

void
NbdTcpFillOps(NBD_Context *ctx)
{
   ctx->connect = NBDConnect;
   ctx->open = NBDOpenFile;
   ctx->read = NBDRead;
   ctx->write = NBDWrite;
   ctx->close = NBDCloseFile;
   ctx->disconnect = NBDDisconnect;
   ctx->ddbGet = NBDDDBGet;
   ctx->ddbSet = NBDDDBSet;
   ctx->ddbEnum = NBDDDBEnum;
   ctx->sync = NBDSync;
   ctx->isAio = NBDIsAio;
   ctx->waitAll = NBDWaitAll;
   ctx->getAllocatedSectorChunks = NBDGetAllocatedSectorChunks;
}

NBDErrorCode
NBDConnect(NBD_Context *ctx, const char *host, int port, const char *, const char *, char **)
{
   static const char fn[] = "NBDConnect";
   /* The socket library needs no start on this platform; the flag keeps the pairing. */
   Log("Started up WSA\n");
   ctx->socketLibStarted = 1;

   struct addrinfo hints = {};
   hints.ai_family = AF_INET;
   hints.ai_socktype = SOCK_STREAM;
   struct addrinfo *found = nullptr;
   if (Platform_Getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
      Log("%s: gethostname failed for %s\n", fn, host);
      return NBD_ERR_HOSTNAME_LOOKUP;
   }
   struct sockaddr_in address;
   memcpy(&address, found->ai_addr, sizeof address);
   Platform_Freeaddrinfo(found);
   address.sin_port = htons(static_cast<uint16_t>(port));

   int fd = Platform_Socket(AF_INET, SOCK_STREAM, 0);
   if (fd < 0) {
      Log("Connect failed with error %d\n", Platform_GetLastError());
      return NBD_ERR_NETWORK_CONNECT;
   }
   if (Platform_Connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
      Log("Connect failed with error %d\n", Platform_GetLastError());
      Platform_Close(fd);
      return NBD_ERR_NETWORK_CONNECT;
   }
   /* A read request must not wait for the peer's delayed acknowledgement of the last write. */
   int on = 1;
   Platform_Setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
   ctx->sock = SSLSock_New(fd, true);
   return NBD_ERR_SUCCESS;
}

NBDErrorCode
NBDOpenFile(NBD_Context *ctx, const char *path, uint32_t, NbdDiskInfo *info, uint32_t *)
{
   size_t pathLength = strlen(path);
   if (pathLength > NBD_PATH_MAX) {
      Log("%s: Path too long\n", "NBDOpenFile");
      return NBD_ERR_MALFORMED_NAME;
   }
   uint8_t request[NBD_WIRE_OPEN_REQUEST_SIZE] = {};
   PutU32(request, NBD_WIRE_OPEN);
   PutU32(request + 12, NBD_WIRE_OPEN_REQUEST_SIZE);
   memcpy(request + 24, path, pathLength);
   uint64_t deadline = NbdSocketReadDeadline();
   if (NbdSocketWrite(ctx->sock, request, sizeof request, deadline) != NBD_ERR_SUCCESS) {
      Log("Couldn't send open request, error %d\n", Platform_GetLastError());
      return NBD_ERR_HANDSHAKE;
   }
   uint8_t reply[NBD_WIRE_OPEN_REPLY_SIZE];
   Log("Reading open reply of size %I64u\n", static_cast<uint64_t>(sizeof reply));
   if (NbdSocketRead(ctx->sock, reply, sizeof reply, deadline) != NBD_ERR_SUCCESS) {
      Log("Couldn't read open reply\n");
      return NBD_ERR_HANDSHAKE;
   }
   Log("Checking open reply\n");
   int32_t status = static_cast<int32_t>(GetU32(reply + 8));
   if (status != 0) {
      Log("Open failed with return status %d\n", status);
      return NBD_ERR_HANDSHAKE;
   }
   info->capacity = GetU64(reply + 24);
   ctx->capacity = info->capacity;
   info->sectorSize = 512;
   info->capacitySectors = info->capacity >> 9;
   info->cylinders = GetU32(reply + 64);
   info->heads = GetU32(reply + 68);
   info->sectors = GetU32(reply + 72);
   Log("Size of file is %I64u(%I64u) <%d, %d, %d>\n", info->capacity, info->capacitySectors,
       info->cylinders, info->heads, info->sectors);
   return NBD_ERR_SUCCESS;
}

NBDErrorCode
NBDRead(NBD_Context *ctx, uint64_t startSector, const struct iovec *entry, uint32_t *,
        NbdCompletionFn cb, void *data)
{
   return NbdDeliver(ReadAll(ctx, startSector, entry), cb, data);
}

NBDErrorCode
NBDWrite(NBD_Context *ctx, uint64_t startSector, const struct iovec *entry, uint32_t *,
         NbdCompletionFn cb, void *data)
{
   return NbdDeliver(WriteAll(ctx, startSector, entry), cb, data);
}

NBDErrorCode
NbdDrainWriteReplies(NBD_Context *ctx)
{
   static const char fn[] = "NbdDrainWriteReplies";
   /* The replies of a batch share one deadline: a stalled peer costs one time-out, not 20. */
   uint64_t deadline = NbdSocketReadDeadline();
   while (ctx->outstandingWrites > 0) {
      uint8_t reply[NBD_WIRE_IO_REPLY_SIZE];
      NBDErrorCode code = NbdSocketRead(ctx->sock, reply, sizeof reply, deadline);
      if (code != NBD_ERR_SUCCESS) {
         Log("%s(): Read of reply failed with error %d\n", fn, Platform_GetLastError());
         FailConnection(ctx, NBD_ERR_WRITE_FAILED);
         return code;
      }
      uint32_t error = GetU32(reply + 8);
      if (error != 0) {
         Log("%s(): Got error %d from read\n", fn, error);
         ctx->outstandingWrites--;
         FailConnection(ctx, NBD_ERR_WRITE_FAILED);
         return NBD_ERR_DEVICE_SERVER;
      }
      ctx->outstandingWrites--;
   }
   return NBD_ERR_SUCCESS;
}

NBDErrorCode
NBDCloseFile(NBD_Context *ctx, uint32_t *err)
{
   if (err != nullptr) {
      *err = 0;
   }
   return SettleWrites(ctx);
}

void
NBDDisconnect(NBD_Context *ctx)
{
   if (ctx->sock != nullptr) {
      if (!ctx->failed) {
         (void)NbdDrainWriteReplies(ctx);
      }
      SSLSock_Close(ctx->sock);
      ctx->sock = nullptr;
   }
   ctx->socketLibStarted = 0;
}

NBDErrorCode
NBDSync(NBD_Context *ctx, uint32_t *, NbdCompletionFn cb, void *data)
{
   return NbdDeliver(SettleWrites(ctx), cb, data);
}
}

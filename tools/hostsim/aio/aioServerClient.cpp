/*
 * A client session of the AIO server for tests and benchmarks: a loopback connection, TLS with
 * the server pinned by its thumbprint, the classic first exchange.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "file/fileIO.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcNetSession.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "platform/platformSyscall.h"
#include "ssl/sslVerify.h"
#include "tools/hostsim/aio/aioServer.h"

namespace HostSim {

bool
ClientFirstExchange(NfcSession *session, const char *clientName, const char *opId)
{
   uint8_t secret[NFC_SECRET_SIZE];
   // A fixed pattern, 1, 8, 15 and so on, with the cast keeping the low byte. The server's
   // BuildSetupReply sends back the secret it received, so one array serves for both handshake
   // arguments.
   for (uint32_t i = 0; i < NFC_SECRET_SIZE; i++) {
      secret[i] = static_cast<uint8_t>(i * 7 + 1);
   }
   // The lengths leave out the terminating null: "hostsim" and "aio" count as 7 and 3 bytes. The
   // entries only point at the caller's strings, which must stay valid until the exchange is over.
   const NfcPayload payloads[2] = {
      {clientName, 0, 0, static_cast<uint16_t>(strlen(clientName)), 0},
      {opId, 0, 0, static_cast<uint16_t>(strlen(opId)), 1},
   };
   // The connection data is sent only after a successful handshake, because && stops at the first
   // failure.
   return NfcDoHandshake(session, secret, secret) == NFC_SUCCESS &&
          NfcInitServerSession(nullptr, session, nullptr, payloads, 2, nullptr) == NFC_SUCCESS;
}

NfcSession *
ConnectAioClient(int port, bool tls, const std::string &sha1Thumbprint)
{
   int fd = Platform_Socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   // A failed socket call skips the connect, and the descriptor is closed only if there is one.
   if (fd < 0 || Platform_Connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      if (fd >= 0) {
         Platform_Close(fd);
      }
      return nullptr;
   }
   SSLVerifyParam record = {};
   // snprintf cuts a thumbprint that is too long to the size of the field and always terminates
   // it.
   snprintf(record.expectedThumbprint, sizeof record.expectedThumbprint, "%s",
            sha1Thumbprint.c_str());
   NfcSession *session = nullptr;
   // No close on this failure path: the call has already closed the socket when it fails, as
   // ServeAioConnection also relies on. Without TLS no verify record is passed and the thumbprint
   // is ignored.
   if (NfcNetMakeSessionFromFd(&session, tls, false, fd, nullptr, nullptr, nullptr,
                               tls ? &record : nullptr) != NFC_SUCCESS) {
      return nullptr;
   }
   session->type = NFC_SESSION_CLIENT;
   session->connected = 1;
   if (!ClientFirstExchange(session, "hostsim", "aio")) {
      // From here the session owns the socket, so closing the session replaces closing the
      // descriptor.
      Nfc_CloseSession(session);
      return nullptr;
   }
   return session;
}

NfcErrorCode
OpenTypedFile(NfcSession *session, const std::string &name, uint32_t fileType, uint32_t flags,
              uint32_t specific, void *result)
{
   uint8_t block[NFC_AIO_OPEN_BLOCK_SIZE] = {};
   // The field offsets are counted from a point kOpenBlock bytes before this block, so base is
   // subtracted from each. Fields not written here stay zero.
   constexpr size_t base = NfcAioOff::kOpenBlock;
   NfcAioPut32(block, NfcAioOff::kOpenFileType - base, fileType);
   NfcAioPut32(block, NfcAioOff::kOpenFlags - base, flags);
   NfcAioPut32(block, NfcAioOff::kOpenSpecific - base, specific);
   return NfcAioOpenBackingInt(session, name.c_str(), nullptr, block, result, nullptr, nullptr,
                               nullptr, false);
}

NfcAioFile *
OpenRawFile(NfcSession *session, const std::string &name, uint32_t action)
{
   // The record type has to match NFC_FILE_TYPE_RAW, since OpenTypedFile takes it as an untyped
   // pointer. For this type the specific word carries the open action.
   NfcAioRawOpenResult result{};
   if (OpenTypedFile(session, name, NFC_FILE_TYPE_RAW,
                     FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, action,
                     &result) != NFC_SUCCESS) {
      return nullptr;
   }
   return result.file;
}

} // namespace HostSim

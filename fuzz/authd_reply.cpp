/*
 * The daemon's replies from arbitrary bytes: the line reader and the reply reader take them
 * off a socket until they fail, and every reply accepted has a positive code and a text that
 * fits its buffer; the status-line parser, the version check, the capability parser and the
 * code stripping run on the same bytes as one text.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utilMem.h"
#include "connect/cnxInt.h"

namespace {

constexpr size_t MAX_INPUT = 65536;

void
ReadReplies(const uint8_t *data, size_t size, size_t outSize)
{
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      abort();
   }
   size_t done = 0;
   while (done < size) {
      ssize_t n = send(fds[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) {
         abort();
      }
      done += static_cast<size_t>(n);
   }
   shutdown(fds[1], SHUT_WR);

   CnxConnection *connection = Cnx_NewConnection();
   CnxSelectEvent(fds[0]);
   connection->workSocket = fds[0];
   connection->event = 1;
   connection->ssl = SSLSock_New(fds[0], false);

   std::string out(outSize, 'x');
   while (connection->workSocket != -1) {
      int code = CnxAuthdProtoReadResponse2(connection, out.data(), out.size(), 100);
      size_t length = strnlen(out.data(), out.size());
      if (length >= out.size()) {
         abort(); /* not terminated inside the buffer */
      }
      if (code == 0) {
         if (connection->workSocket != -1 || connection->errorCode == CNX_ERR_NONE) {
            abort(); /* a failed read closes the connection and names the error */
         }
         break;
      }
      if (code < 0) {
         abort();
      }
   }
   Cnx_FreeConnection(connection);
   close(fds[1]);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > MAX_INPUT) {
      return 0;
   }
   ReadReplies(data, size, CNX_LINE_SIZE);
   ReadReplies(data, size, 16);

   std::string text(reinterpret_cast<const char *>(data), size);
   text = text.c_str(); /* up to the first NUL, as the parsers see it */

   char *version = nullptr;
   char *reason = nullptr;
   char *problem = nullptr;
   int status = -1;
   int r = CnxParseHttpStatusLine(text.c_str(), &version, &status, &reason, &problem);
   if ((r == 0) != (problem == nullptr) || (r == 0 && (status < 0 || status > 999))) {
      abort();
   }
   Mem_Free(version);
   Mem_Free(reason);
   Mem_Free(problem);

   CnxConnection *connection = Cnx_NewConnection();
   bool accepted = CnxAuthdCheckAuthdVersion(connection, text.c_str());
   if (accepted != (connection->errorCode == CNX_ERR_NONE)) {
      abort();
   }
   Cnx_FreeConnection(connection);

   uint32_t bits = CnxParsePlixDisplayProtocol(text.c_str());
   if (bits == 0 || bits > 3) {
      abort();
   }
   std::string stripped = text;
   CnxAuthdStripReplyCodes(stripped.data());
   if (strlen(stripped.c_str()) > text.size()) {
      abort();
   }
   return 0;
}

/*
 * Request lines and numbered replies of the daemon's protocol, the capabilities that its
 * greeting and banner name, and the "XPAS " password scrambler.
 *
 * A reply is one or more lines: "ccc text" ends it, "ccc-text" says more lines follow, and a
 * line of four leading blanks continues it. The reader returns the code of the first line and
 * the lines as received (code prefixes kept) joined by line feeds. Every line is read through
 * its own 1024-byte buffer; a reply longer than the caller's buffer keeps what fits and its
 * code, and the rest is read and dropped so that the next reply starts in the right place.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "connect/authdScrambleKey.h"
#include "connect/cnxInt.h"
#include "misc/codec/base64.h"
#include "string/str.h"

namespace {

/*
 * The code at the start of a reply line and the character after it: true for a positive
 * decimal number (leading white space allowed) followed by a blank or a hyphen.
 */
bool
ParseReplyCode(const char *line, int *code, bool *more)
{
   const char *p = line;
   while (*p == ' ' || *p == '\t') {
      p++;
   }
   int value = 0;
   int digits = 0;
   while (isdigit(static_cast<unsigned char>(*p))) {
      if (++digits > 9) {
         return false;
      }
      value = value * 10 + (*p - '0');
      p++;
   }
   if (digits == 0 || value == 0 || (*p != ' ' && *p != '-')) {
      return false;
   }
   *code = value;
   *more = *p == '-';
   return true;
}

} // namespace

extern "C" {

bool
CnxAuthdProtoSendLine(CnxConnection *connection, const char *format, ...)
{
   if ((connection->socket == -1 && connection->workSocket == -1) || connection->ssl == nullptr) {
      CnxSetError(connection, CNX_ERR_NO_SOCKET, nullptr);
      return false;
   }
   char request[CNX_REQUEST_SIZE];
   char line[CNX_LINE_SIZE];
   va_list args;
   va_start(args, format);
   Str_FormatBounded(request, sizeof request, format, args);
   va_end(args);
   Str_CopyOrPanic(line, request, sizeof line);
   bool sent = CnxWriteLine(connection, line, sizeof line);
   /* Request lines carry passwords, tickets and proxy credentials. */
   Util_Zero(request, sizeof request);
   Util_Zero(line, sizeof line);
   return sent;
}

int
CnxAuthdProtoReadResponse2(CnxConnection *connection, char *out, size_t size, uint32_t timeoutMs)
{
   VERIFY(size > 0);
   out[0] = '\0';
   if ((connection->socket == -1 && connection->workSocket == -1) || connection->ssl == nullptr) {
      CnxSetError(connection, CNX_ERR_NO_SOCKET, nullptr);
      return 0;
   }

   char line[CNX_LINE_SIZE];
   int firstCode = 0;
   size_t used = 0;
   bool full = false;
   bool first = true;
   bool more = true;
   while (more) {
      if (!CnxReadLine(connection, line, sizeof line, timeoutMs)) {
         out[0] = '\0';
         return 0;
      }
      if (strlen(line) < 4) {
         CnxDetachSocket(connection, true);
         CnxSetError(connection, CNX_ERR_MALFORMED, "Badly formed response from tarnex-authd: '%s'",
                     line);
         out[0] = '\0';
         return 0;
      }
      if (first) {
         if (!ParseReplyCode(line, &firstCode, &more)) {
            CnxDetachSocket(connection, true);
            CnxSetError(connection, CNX_ERR_MALFORMED,
                        "Badly formed response from tarnex-authd: '%s'", line);
            out[0] = '\0';
            return 0;
         }
      } else if (strncmp(line, "    ", 4) == 0) {
         more = true;
      } else {
         int code = 0;
         if (!ParseReplyCode(line, &code, &more)) {
            CnxDetachSocket(connection, true);
            CnxSetError(connection, CNX_ERR_MALFORMED,
                        "Badly formed response from tarnex-authd: '%s'", line);
            out[0] = '\0';
            return 0;
         }
         if (code != firstCode) {
            CnxDetachSocket(connection, true);
            CnxSetError(connection, CNX_ERR_MALFORMED,
                        "Error code mismatch in multi-line tarnex-authd response. "
                        "First line error code %d, next line %d.", firstCode, code);
            out[0] = '\0';
            return 0;
         }
      }

      size_t length = strlen(line);
      size_t separator = first ? 0 : 1;
      if (full) {
         Warning("discarded: %s\n", line);
      } else if (used + separator + length + 1 > size) {
         full = true;
         Warning("Buffer full, discarding the rest of the data\n");
         Warning("buffer: %s\n", out);
         Warning("discarded: %s\n", line);
      } else {
         if (separator) {
            out[used++] = '\n';
         }
         memcpy(out + used, line, length + 1);
         used += length;
      }
      first = false;
   }
   return firstCode;
}

void
CnxAuthdStripReplyCodes(char *text)
{
   char *write = text;
   const char *read = text;
   while (*read != '\0') {
      /* One line: skip up to four characters, copy the rest up to and with its line feed. */
      for (int i = 0; i < 4 && *read != '\0' && *read != '\n'; i++) {
         read++;
      }
      while (*read != '\0' && *read != '\n') {
         *write++ = *read++;
      }
      if (*read == '\n') {
         *write++ = *read++;
      }
   }
   *write = '\0';
}

bool
CnxAuthdGreetingHasSSL(const char *text)
{
   return strstr(text, "SSL") != nullptr;
}

uint32_t
CnxParsePlixDisplayProtocol(const char *text)
{
   const char *keyword = strstr(text, "PlixDisplayProtocol:");
   if (keyword == nullptr) {
      return CNX_DISPLAY_IPC;
   }
   uint32_t bits = 0;
   if (strstr(keyword, "IPC") != nullptr) {
      bits |= CNX_DISPLAY_IPC;
   }
   if (strstr(keyword, "VNC") != nullptr) {
      bits |= CNX_DISPLAY_VNC;
   }
   return bits != 0 ? bits : CNX_DISPLAY_IPC;
}

char *
CnxAuthdScramblePassword(const char *password, const char *key)
{
   size_t length = strlen(password);
   size_t padded = (length + 2) / 3 * 3;
   size_t keyLength = strlen(key);
   auto *bytes = static_cast<uint8_t *>(calloc(padded + 1, 1));
   if (bytes == nullptr || keyLength == 0) {
      free(bytes);
      return nullptr;
   }
   memcpy(bytes, password, length);
   for (size_t i = 0; i < padded; i++) {
      bytes[i] ^= static_cast<uint8_t>(static_cast<uint8_t>(key[i % keyLength]) +
                                       CNX_AUTHD_SCRAMBLE_ADDEND);
   }
   char *text = nullptr;
   if (!Base64_EncodeAlloc(bytes, padded, &text)) {
      text = nullptr;
   }
   Util_Zero(bytes, padded);
   free(bytes);
   return text;
}

} // extern "C"

/*
 * The connection string of the NBD client:
 *
 *    [ZLIB-|FASTLZ-|SKIPZ-][scheme://]path@host:port[?user/password | !ticket]
 *
 * with the schemes "qela-nfc://" (1), "qela-nfcssl://" (3), "ha-nfc://" (2), "ha-nfcssl://" (4)
 * and none for plain TCP (0); prefixes and schemes are compared without regard to case. The
 * path runs to the last '@', so a path may itself hold '@'. The host is a plain name (ending at
 * the first ':'), a bracketed IPv6 address, or the braced pair
 * "{nfcip:ADDRESS,hostname:NAME}" where the NFC session goes to ADDRESS and TLS is checked
 * against NAME; either part of the pair may be bracketed. The port is read with automatic base
 * (decimal, 0x hexadecimal, leading-zero octal). NFC transports need credentials.
 *
 * Every bound is checked before anything is copied: the string (1023 characters), the NFC
 * address (63, the copy the context keeps), the path (254, what the open request carries)
 * and the host (511, what the TLS check compares against).
 */
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "nbdclient/nbdClientInt.h"

namespace {

const char kFn[] = "NbdParseConnectionString";

NBDErrorCode
Malformed(const char *message)
{
   Log(message, kFn);
   return NBD_ERR_MALFORMED_NAME;
}

/* Removes a case-insensitive prefix from *text; true when it was there. */
bool
TakePrefix(char **text, const char *prefix)
{
   size_t n = strlen(prefix);
   if (strncasecmp(*text, prefix, n) != 0) {
      return false;
   }
   *text += n;
   return true;
}

bool
TooLong(const char *begin, const char *end, size_t max)
{
   return static_cast<size_t>(end - begin) > max;
}

/*
 * A part of the braced form that runs to `end`, or, when it begins with '[', from after it to
 * the next ']' before `end`: false when there is no such ']'.
 */
bool
PartBounds(char *text, char *end, char **begin, char **finish)
{
   if (*text != '[') {
      *begin = text;
      *finish = end;
      return true;
   }
   char *close = strchr(text + 1, ']');
   if (close == nullptr || close > end) {
      return false;
   }
   *begin = text + 1;
   *finish = close;
   return true;
}

/*
 * The braced host form at `host` ('{'): sets the NFC address and the host, cut in place, and
 * *portColon to the ':' after '}'.
 */
NBDErrorCode
ParseBracedHost(char *host, NbdConnectionSpec *spec, char **portColon)
{
   char *close = strchr(host, '}');
   if (close == nullptr) {
      return Malformed("%s: Malformed host ip spec without '}'\n");
   }
   char *comma = strchr(host, ',');
   if (comma == nullptr || comma > close) {
      return Malformed("%s: Malformed host ip spec without ','\n");
   }
   static const char nfcIp[] = "nfcip:";
   static const char hostName[] = "hostname:";
   if (strncmp(host + 1, nfcIp, sizeof nfcIp - 1) != 0) {
      return Malformed("%s: Malformed host ip spec without nfcip\n");
   }
   char *address, *addressEnd;
   if (!PartBounds(host + sizeof nfcIp, comma, &address, &addressEnd)) {
      return Malformed("%s: Malformed ipv6 nfc ip\n");
   }
   if (strncmp(comma + 1, hostName, sizeof hostName - 1) != 0) {
      return Malformed("%s: Malformed host ip spec without hostname\n");
   }
   char *name, *nameEnd;
   if (!PartBounds(comma + sizeof hostName, close, &name, &nameEnd)) {
      return Malformed("%s: Malformed ipv6 hostname in host ip spec\n");
   }
   if (close[1] != ':') {
      return Malformed("%s: Failed to get port in host ip spec\n");
   }
   if (TooLong(address, addressEnd, NBD_NFC_ADDRESS_MAX)) {
      return Malformed("%s: NFC address too long\n");
   }
   if (TooLong(name, nameEnd, NBD_HOST_MAX)) {
      return Malformed("%s: Host name too long\n");
   }
   *addressEnd = '\0';
   *nameEnd = '\0';
   spec->nfcAddress = address;
   spec->host = name;
   *portColon = close + 1;
   return NBD_ERR_SUCCESS;
}

/* The plain or bracketed host at `host`: sets the host and *portColon. */
NBDErrorCode
ParseHost(char *host, NbdConnectionSpec *spec, char **portColon)
{
   char *end;
   char *colon;
   if (*host == '[') {
      host++;
      end = strchr(host, ']');
      if (end == nullptr) {
         return Malformed("%s: Malformed hostname\n");
      }
      if (end[1] != ':') {
         return Malformed("%s: Failed to get port\n");
      }
      colon = end + 1;
   } else {
      end = strchr(host, ':');
      if (end == nullptr) {
         return Malformed("%s: Failed to get port\n");
      }
      colon = end;
   }
   if (TooLong(host, end, NBD_HOST_MAX)) {
      return Malformed("%s: Host name too long\n");
   }
   *end = '\0';
   spec->host = host;
   *portColon = colon;
   return NBD_ERR_SUCCESS;
}

/* The credentials and the port after the port's ':'. */
NBDErrorCode
ParseCredentialsAndPort(char *afterColon, NbdConnectionSpec *spec)
{
   char *question = strchr(afterColon, '?');
   char *bang = question == nullptr ? strchr(afterColon, '!') : nullptr;
   if (question != nullptr) {
      char *slash = strchr(question + 1, '/');
      if (slash == nullptr) {
         return Malformed("%s: Failed to get password\n");
      }
      *question = '\0';
      *slash = '\0';
      spec->user = question + 1;
      spec->secret = slash + 1;
   } else if (bang != nullptr) {
      *bang = '\0';
      spec->secret = bang + 1;
   } else if (spec->transport != NBD_TRANSPORT_TCP) {
      return Malformed(
         "%s: connection string must provide either a username or ticketed session Id\n");
   }
   spec->port = static_cast<int>(strtol(afterColon, nullptr, 0));
   return NBD_ERR_SUCCESS;
}

} // namespace

extern "C" {

NBDErrorCode
NbdParseConnectionString(const char *connectionString, NbdConnectionSpec *spec)
{
   memset(spec, 0, sizeof *spec);
   spec->nfcAddress = "";
   if (connectionString == nullptr) {
      return Malformed("%s: No connection string\n");
   }
   if (strlen(connectionString) > NBD_CONNECTION_STRING_MAX) {
      return Malformed("%s: Connection string too long\n");
   }
   strcpy(spec->copy, connectionString);

   char *text = spec->copy;
   if (TakePrefix(&text, "ZLIB-")) {
      spec->compression = NBD_COMPRESSION_ZLIB;
   } else if (TakePrefix(&text, "FASTLZ-")) {
      spec->compression = NBD_COMPRESSION_FASTLZ;
   } else if (TakePrefix(&text, "SKIPZ-")) {
      spec->compression = NBD_COMPRESSION_SKIPZ;
   }
   if (strncasecmp(text, "authd://", 8) == 0) {
      Log("%s: The authd scheme is not supported\n", kFn);
      return NBD_ERR_NOT_IMPLEMENTED;
   }
   if (TakePrefix(&text, "qela-nfc://")) {
      spec->transport = NBD_TRANSPORT_NFC_AGENT;
   } else if (TakePrefix(&text, "qela-nfcssl://")) {
      spec->transport = NBD_TRANSPORT_NFC_AGENT_SSL;
   } else if (TakePrefix(&text, "ha-nfc://")) {
      spec->transport = NBD_TRANSPORT_NFC_HOST;
   } else if (TakePrefix(&text, "ha-nfcssl://")) {
      spec->transport = NBD_TRANSPORT_NFC_HOST_SSL;
   }

   char *at = strrchr(text, '@');
   if (at == nullptr || at[1] == '\0') {
      return Malformed("%s: Failed to get hostname\n");
   }
   if (TooLong(text, at, NBD_PATH_MAX)) {
      return Malformed("%s: Path too long\n");
   }
   *at = '\0';
   spec->path = text;

   char *host = at + 1;
   char *portColon = nullptr;
   NBDErrorCode code = *host == '{' ? ParseBracedHost(host, spec, &portColon)
                                    : ParseHost(host, spec, &portColon);
   if (code != NBD_ERR_SUCCESS) {
      return code;
   }
   return ParseCredentialsAndPort(portColon + 1, spec);
}

void
NbdConnectionSpecWipe(NbdConnectionSpec *spec)
{
   Util_Zero(spec, sizeof *spec);
}

void
NbdCutConnectionString(const char *connectionString, char *out, size_t size)
{
   if (size == 0) {
      return;
   }
   const char *text = connectionString != nullptr ? connectionString : "";
   size_t length = strlen(text);
   const char *at = strchr(text, '@');
   const char *colon = at != nullptr ? strchr(at, ':') : nullptr;
   if (colon != nullptr) {
      length = colon - text + strcspn(colon, "?!");
   }
   if (length > size - 1) {
      length = size - 1;
   }
   memcpy(out, text, length);
   out[length] = '\0';
}
}

/*
 * The client side of the daemon's dialogue after the greeting: the login, the service
 * request, and the banner and thumbprint exchange that tells the caller which certificate the
 * service behind the daemon will show.
 *
 * Requests and their replies (every reply read with the reply time-out, 600 s):
 *   "USER " user -> 331 -> "XPAS " scrambled | "PASS " password -> 230 | 530
 *   "TOKENKEY " token -> 230
 *   "SESSION " ticket (no reply), "PROXY " name -> 200
 *   "BANNER " -> 220 banner | 500 | 530 (old daemons: skipped from then on)
 *   "THUMBPRINT_SHA2 " | "THUMBPRINT " nonce -> 200 thumbprint
 *   "GLOBAL " | "CONNECT_QELA " name, "CONNECT_NOSTART " path name -> "200 Connect ..."
 *
 * Passwords and tickets go only inside TLS: a connection whose dialogue is plain refuses to
 * send them (error 6, "SSL required"). Every refusal of the daemon fails with a code and a
 * text, and closes the connection.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "connect/authdScrambleKey.h"
#include "connect/cnxInt.h"
#include "misc/codec/base64.h"
#include "misc/codec/random.h"
#include "string/str.h"

namespace {

// A multiple of three, so the Base64 text is 16 characters with no padding.
constexpr size_t NONCE_BYTES = 12;

bool
InsideTls(const CnxConnection *connection)
{
   // A missing ssl object and one that is not encrypting both count as plain.
   return connection->ssl != nullptr && connection->ssl->encrypted;
}

/* Refuses to go on in plain text where a secret would be sent. */
bool
RequireTls(CnxConnection *connection)
{
   if (InsideTls(connection)) {
      return true;
   }
   Log("%s: Refusing to send a password or ticket outside TLS\n", "CnxAuthdProto");
   CnxCloseAndSetError(connection, CNX_ERR_VERSION, "SSL required");
   return false;
}

const char *
OrEmpty(const char *text)
{
   // Keeps null out of the "%s" conversions; a null user is sent as "USER " with nothing after it.
   return text != nullptr ? text : "";
}

/* Fails the step with the code and the reply text, closing the connection. */
bool
Refuse(CnxConnection *connection, CnxError code, const char *text)
{
   // The constant false lets callers write "check || Refuse(...)", which closes the connection
   // only when the check fails.
   CnxCloseAndSetError(connection, code, text);
   return false;
}

bool
IsConnectReply(const char *reply)
{
   // Code 200 alone is not enough for the callers of this check. The trailing space matters too:
   // "200 Connected" does not pass.
   return strncmp(reply, "200 Connect ", strlen("200 Connect ")) == 0;
}

/* A thumbprint as the daemon sends it: hex digit pairs joined by colons. */
bool
IsThumbprintText(const char *text)
{
   size_t n = strlen(text);
   // k pairs with k - 1 colons take 3k - 1 characters, so n + 1 must divide by 3: "AB:CD" has 5,
   // and 6 % 3 is 0. The upper bound leaves room for the terminator in expectedThumbprint.
   if (n < 2 || (n + 1) % 3 != 0 || n >= SSL_VERIFY_THUMBPRINT_SIZE) {
      return false;
   }
   for (size_t i = 0; i < n; i++) {
      // Indexes 2, 5, 8 and so on hold the colons; all others must be hex digits.
      bool colonPlace = i % 3 == 2;
      if (colonPlace ? text[i] != ':' : !isxdigit(static_cast<unsigned char>(text[i]))) {
         return false;
      }
   }
   return true;
}

// Sends the user name, then the password if the daemon asks for it with 331. Any other reply to
// "USER " skips the password and is judged by the same checks at the end, so a direct 230 counts
// as logged in.
bool
LoginWithPassword(CnxParams *params, CnxConnection *connection)
{
   if (!RequireTls(connection)) {
      return false;
   }
   const char *password = OrEmpty(params->password);
   char *scrambled = nullptr;
   if (params->scramblePassword) {
      scrambled = CnxAuthdScramblePassword(password, CNX_AUTHD_SCRAMBLE_KEY);
      // When scrambling fails, the login falls back to "PASS ". Clearing the flag in params makes
      // later logins with the same params go straight to that form.
      if (scrambled == nullptr) {
         params->scramblePassword = 0;
      }
   }

   char reply[CNX_LINE_SIZE];
   bool ok = CnxAuthdProtoSendLine(connection, "USER %s", OrEmpty(params->user));
   int code = ok ? CnxAuthdProtoReadResponse2(connection, reply, sizeof reply,
                                               CnxReplyTimeoutMs())
                 : 0;
   if (code == 331) {
      ok = scrambled != nullptr ? CnxAuthdProtoSendLine(connection, "XPAS %s", scrambled)
                                : CnxAuthdProtoSendLine(connection, "PASS %s", password);
      code = ok ? CnxAuthdProtoReadResponse2(connection, reply, sizeof reply,
                                             CnxReplyTimeoutMs())
                : 0;
   }
   // Done ahead of the returns below, so the scrambled password is wiped on every path. It is null
   // when "PASS " was used.
   Util_ZeroFreeString(scrambled);
   // Zero means that sending or reading failed and the error is already set; calling Refuse here
   // would replace it.
   if (code == 0) {
      return false;
   }
   if (code == 530) {
      return Refuse(connection, CNX_ERR_LOGIN, "Login (username/password) incorrect");
   }
   if (code != 230) {
      return Refuse(connection, CNX_ERR_UNEXPECTED, reply);
   }
   return true;
}

// Unlike the password login, every reply other than 230 becomes CNX_ERR_LOGIN with the daemon's
// own text. localToken goes into the format as it is, so it must be set beforehand.
bool
LoginWithToken(CnxConnection *connection)
{
   char reply[CNX_LINE_SIZE];
   if (!CnxAuthdProtoSendLine(connection, "TOKENKEY %s", connection->localToken)) {
      return false;
   }
   int code = CnxAuthdProtoReadResponse2(connection, reply, sizeof reply, CnxReplyTimeoutMs());
   if (code == 0) {
      return false;
   }
   if (code != 230) {
      return Refuse(connection, CNX_ERR_LOGIN, reply);
   }
   return true;
}

/* Sends a request and reads its reply; 0 when either failed (the error is set). */
int
Request(CnxConnection *connection, char *reply, size_t size, const char *format,
        const char *a, const char *b = nullptr, uint32_t id = 0)
{
   // The number of arguments passed must match the conversions in format: a alone, a and b, or a,
   // b and id. An id of 0 means no id, so such a format must not contain "%u".
   bool sent = b == nullptr ? CnxAuthdProtoSendLine(connection, format, a)
             : id == 0      ? CnxAuthdProtoSendLine(connection, format, a, b)
                            : CnxAuthdProtoSendLine(connection, format, a, b, id);
   return sent ? CnxAuthdProtoReadResponse2(connection, reply, size, CnxReplyTimeoutMs()) : 0;
}

bool
ConnectNoStart(CnxParams *params, CnxConnection *connection)
{
   char reply[CNX_LINE_SIZE];
   // A vmId of 0 means none. With 7, the service name is followed by ",id:7" in the same word of
   // the request.
   int code = params->vmId != 0
                 ? Request(connection, reply, sizeof reply, "CONNECT_NOSTART %s %s,id:%u",
                           OrEmpty(params->configPath), OrEmpty(params->serviceName), params->vmId)
                 : Request(connection, reply, sizeof reply, "CONNECT_NOSTART %s %s",
                           OrEmpty(params->configPath), OrEmpty(params->serviceName));
   if (code == 0) {
      return false;
   }
   if (code == 200) {
      return IsConnectReply(reply) || Refuse(connection, CNX_ERR_UNEXPECTED, reply);
   }
   // Must come after the 200 branch, since IsConnectReply looks for the code at the start of the
   // reply. From here on the reply serves only as error text.
   CnxAuthdStripReplyCodes(reply);
   switch (code) {
   case 550:
      return Refuse(connection, CNX_ERR_LOGIN, reply);
   case 551:
      return Refuse(connection, CNX_ERR_NOT_FOUND, reply);
   case 552:
      return Refuse(connection, CNX_ERR_CONSOLE, "Check to see if it is running in a Local Console.");
   case 553:
      return Refuse(connection, CNX_ERR_NOT_FOUND, "Virtual machine config file does not exist.");
   case 513:
      return Refuse(connection, CNX_ERR_REPLY_513, reply);
   default:
      return Refuse(connection, CNX_ERR_UNEXPECTED, reply);
   }
}

} // namespace

extern "C" {

// Returns true when the dialogue may go on. On false the step has failed and the error is set.
bool
CnxAuthdProtoAuthenticate(CnxParams *params, CnxConnection *connection)
{
   switch (params->authType) {
   case CNX_AUTH_NONE:
      return Refuse(connection, CNX_ERR_CREDENTIALS, "Must specify username and password");
   case CNX_AUTH_USER_PASSWORD:
      return LoginWithPassword(params, connection);
   case CNX_AUTH_LOCAL_TOKEN:
      return LoginWithToken(connection);
   // Nothing is sent at this point; CnxAuthdProtoConnect sends the ticket with "SESSION " when the
   // service kind is CNX_SERVICE_PROXY.
   case CNX_AUTH_TICKET:
      return true;
   default:
      NOT_REACHED();
   }
}

// Asks for the service after the login. The thumbprint exchange runs before the service request,
// while the daemon is still the one answering.
bool
CnxAuthdProtoConnect(CnxParams *params, CnxConnection *connection)
{
   const char *name = params->serviceName;
   // False for a null name and for these three names. It decides whether the nonce is random, and
   // for CNX_SERVICE_QELA whether the exchange takes place at all.
   bool secure = name != nullptr && strcmp(name, "wyv-hesqa") != 0 &&
                 strcmp(name, "qela-nfc") != 0 && strcmp(name, "ha-nfc") != 0;
   char reply[CNX_LINE_SIZE];
   int code;

   switch (params->serviceKind) {
   case CNX_SERVICE_GLOBAL:
      if (!CnxAuthdProtoSecureConnect(params, connection, secure)) {
         return false;
      }
      code = Request(connection, reply, sizeof reply, "GLOBAL %s", OrEmpty(name));
      if (code == 0) {
         return false;
      }
      if (code == 550) {
         return Refuse(connection, CNX_ERR_LOGIN, reply);
      }
      return (code == 200 && IsConnectReply(reply)) ||
             Refuse(connection, CNX_ERR_UNEXPECTED, reply);

   case CNX_SERVICE_CONNECT_NOSTART:
      return CnxAuthdProtoSecureConnect(params, connection, secure) &&
             ConnectNoStart(params, connection);

   case CNX_SERVICE_QELA:
      // For names that are not secure, no banner is requested and the connection's thumbprint and
      // sslOn stay as they were.
      if (secure && !CnxAuthdProtoSecureConnect(params, connection, secure)) {
         return false;
      }
      code = Request(connection, reply, sizeof reply, "CONNECT_QELA %s", OrEmpty(name));
      if (code == 0) {
         return false;
      }
      if (code == 550) {
         return Refuse(connection, CNX_ERR_LOGIN, reply);
      }
      if (code == 500) {
         return Refuse(connection, CNX_ERR_VERSION, reply);
      }
      return (code == 200 && IsConnectReply(reply)) ||
             Refuse(connection, CNX_ERR_UNEXPECTED, reply);

   case CNX_SERVICE_PROXY:
      // Without a ticket nothing is sent and TLS is not demanded. With one, RequireTls runs first,
      // so the ticket is never written to a plain connection.
      if (params->ticket != nullptr) {
         /* The daemon does not answer "SESSION "; its next reply is the banner's. */
         if (!RequireTls(connection) ||
             !CnxAuthdProtoSendLine(connection, "SESSION %s", params->ticket)) {
            return false;
         }
      }
      if (!CnxAuthdProtoSecureConnect(params, connection, secure)) {
         return false;
      }
      code = Request(connection, reply, sizeof reply, "PROXY %s", OrEmpty(name));
      if (code == 0) {
         return false;
      }
      // Any 200 is enough here; the "Connect" wording that the other kinds require is not checked.
      return code == 200 || Refuse(connection, CNX_ERR_UNEXPECTED, reply);

   default:
      NOT_REACHED();
   }
}

// Reads the service's banner and, if the banner allows it, fetches the thumbprint into
// connection->serverThumbprint. True means only that the dialogue may go on: several paths return
// it without an exchange and leave serverThumbprint untouched, so callers cannot take it as proof
// that a thumbprint was received.
bool
CnxAuthdProtoSecureConnect(CnxParams *params, CnxConnection *connection, bool secure)
{
   static const char tag[] = "CnxAuthdProtoSecureConnect";
   // The flag lives in params, not in the connection, so it also holds for a later connection made
   // with the same params.
   if (params->bannerUnsupported) {
      Log("%s: BANNER check skipped.\n", tag);
      return true;
   }

   char banner[CNX_LINE_SIZE];
   if (!CnxAuthdProtoSendLine(connection, "BANNER ")) {
      return false;
   }
   int code = CnxAuthdProtoReadResponse2(connection, banner, sizeof banner, CnxReplyTimeoutMs());
   if (code == 0) {
      return false;
   }
   if (code != 220) {
      Log("%s: Target authd does not support BANNER (%d).\n", tag, code);
      // Set for every code other than 220, even one refused on the next line. With 500 or 530 the
      // connection stays open and the service request follows without a thumbprint.
      params->bannerUnsupported = 1;
      return code == 500 || code == 530 || Refuse(connection, CNX_ERR_UNEXPECTED, banner);
   }
   if (!CnxAuthdCheckAuthdVersion(connection, banner)) {
      Log("%s: Returning false because CnxAuthdCheckAuthdVersion failed\n", tag);
      CnxCloseAndSetError(connection, CNX_ERR_VERSION, nullptr);
      return false;
   }

   CnxSetError(connection, CNX_ERR_NONE, nullptr);
   // Records what the banner announces for the service. This is separate from ssl->encrypted,
   // which tells whether the present dialogue runs inside TLS.
   connection->sslOn = CnxAuthdGreetingHasSSL(banner) ? 1 : 0;
   connection->displayProtocols = CnxParsePlixDisplayProtocol(banner);
   bool sha2 = strstr(banner, "SHA256 supported") != nullptr;

   if (!connection->sslOn) {
      Log("%s: Unencrypted connection, skipping thumbprint exchange.\n", tag);
      return true;
   }
   // CNX_SERVICE_CONNECT_NOSTART goes straight to the exchange. The other kinds need "NFCSSL
   // supported" in the banner, and CNX_SERVICE_GLOBAL needs the "/t" form: a banner with the plain
   // form alone is enough for CNX_SERVICE_PROXY but ends the exchange for CNX_SERVICE_GLOBAL.
   if (params->serviceKind != CNX_SERVICE_CONNECT_NOSTART) {
      if (strstr(banner, "NFCSSL supported") == nullptr) {
         Log("%s: NFC Server does not support the SSL commands\n", tag);
         return true;
      }
      if (params->serviceKind == CNX_SERVICE_GLOBAL &&
          strstr(banner, "NFCSSL supported/t") == nullptr) {
         Log("%s: NFC Server does not support the THUMBPRINT with kelpd\n", tag);
         return true;
      }
   }

   char *nonce;
   if (secure) {
      uint8_t random[NONCE_BYTES];
      VERIFY(RandomBytesWin32(sizeof random, random));
      char *encoded = nullptr;
      VERIFY(Base64_EncodeAlloc(random, sizeof random, &encoded));
      // Copied because the two buffers are released differently: the encoder's with free, and
      // params->nonce with Mem_Free.
      nonce = Mem_StrdupOrPanic(encoded);
      free(encoded);
   } else {
      // With a fixed nonce the request differs by kind: CNX_SERVICE_CONNECT_NOSTART sends nothing
      // after the command's space, the others send "PlainText".
      nonce = Mem_StrdupOrPanic(params->serviceKind == CNX_SERVICE_CONNECT_NOSTART ? ""
                                                                                    : "PlainText");
   }
   // params owns the nonce. It is replaced before the request goes out, so it stays there even
   // when the exchange then fails.
   Mem_Free(params->nonce);
   params->nonce = nonce;

   char reply[CNX_LINE_SIZE];
   code = Request(connection, reply, sizeof reply, sha2 ? "THUMBPRINT_SHA2 %s" : "THUMBPRINT %s",
                  nonce);
   if (code == 0) {
      return false;
   }
   if (code != 200) {
      Log("%s: Failed to retrieve server thumbprint (%d).\n", tag, code);
      return Refuse(connection, CNX_ERR_UNEXPECTED, reply);
   }
   // Skips "200 ", the code and its space. All that remains must be the thumbprint, as any
   // trailing words fail the check.
   const char *thumbprint = reply + 4;
   if (!IsThumbprintText(thumbprint)) {
      Log("%s: Failed to retrieve server thumbprint (%d).\n", tag, code);
      return Refuse(connection, CNX_ERR_MALFORMED, "Malformed response from server");
   }
   // The old result is dropped only once a well-formed thumbprint has arrived, so a failed
   // exchange does not free it here. The new structure starts zeroed.
   Mem_Free(connection->serverThumbprint);
   connection->serverThumbprint =
      static_cast<SSLVerifyParam *>(Mem_CallocOrPanic(1, sizeof(SSLVerifyParam)));
   // IsThumbprintText has already bounded the length, so this copy fits and does not panic.
   Str_CopyOrPanic(connection->serverThumbprint->expectedThumbprint, thumbprint,
                   sizeof connection->serverThumbprint->expectedThumbprint);
   return true;
}

} // extern "C"

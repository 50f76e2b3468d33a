/*
 * Direct-TCP test clients.
 */
#include "nfcClientHelper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nfclib/nfcClientParams.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcAuthdSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "base/utilMem.h"
#include "connect/cnx.h"
#include "ssl/ssl.h"
#include "ssl/sslSock.h"
#include "ssl/sslVerify.h"
#include "tools/testsupport/test_environment.h"

namespace NfcTest {

// Gives tests ready-made client sessions to a local server, over plain TCP or through the
// authenticated connection with optional TLS. ConnectDirect and ConnectAuthd return the session
// together with its outcome and do not assert, so tests can examine failures too. ConnectClient
// hides the choice of route behind one result type, and CloseClient picks the matching close from
// whether a connection is present.
DirectClient
ConnectDirect(int port, const uint32_t *sessionFlags, const std::string &clientName,
              const std::string &opId)
{
   NfcClientParams params;
   Nfc_InitSessionParams(&params);
   params.transport = NFC_TRANSPORT_TCP;
   for (uint32_t i = 0; i < NFC_SECRET_SIZE; i++) {
      // The cast keeps the low byte: i = 36 gives 253, and i = 37 gives 260, stored as 4. Both
      // secrets are the same, so the handshake succeeds when the server returns what it was sent.
      params.sendSecret[i] = static_cast<uint8_t>(i * 7 + 1);
      params.expectSecret[i] = params.sendSecret[i];
   }
   params.port = static_cast<uint16_t>(port);
   strcpy(params.host, "127.0.0.1");

   DirectClient client;
   NfcAllocSession(&client.session);
   // The plain call is used only when neither a name nor flags are given; flags alone still take
   // the longer one, with empty names.
   if (clientName.empty() && sessionFlags == nullptr) {
      client.result = Nfc_NewClient(&params, client.session);
   } else {
      // The payloads point into the caller's strings, which outlive the call. The last field
      // numbers them, 0 for the client name and 1 for the operation id.
      const NfcPayload payloads[2] = {
         {clientName.data(), 0, 0, static_cast<uint16_t>(clientName.size()), 0},
         {opId.data(), 0, 0, static_cast<uint16_t>(opId.size()), 1},
      };
      client.result = Nfc_NewClientV3(&params, client.session, payloads, 2, sessionFlags);
   }
   return client;
}

namespace {

// Stands in for the wait between TLS handshake attempts, so tests do not spend time there.
void
NoSleep(uint64_t)
{
}

} // namespace

AuthdClient
ConnectAuthd(const NfcServerSim &server, bool useSsl, CnxConnection **slot)
{
   static std::once_flag once;
   // These settings belong to the whole process, so they are made once however many clients a test
   // program opens.
   std::call_once(once, [] {
      GzaTest::UseTemporaryAppData();
      SSL_InitLibrary(nullptr, nullptr, nullptr);
      SSLSock_SetHandshakePacingForTest(nullptr, NoSleep);
   });
   // A proxy setting inherited from the environment would steer the connection away from the local
   // server.
   unsetenv(CNX_PROXY_ENV);
   SSLVerifyParam record = {};
   std::string expected = server.Sha1Thumbprint();
   // The thumbprint is put into upper case before it is stored as the expected one. Taking the
   // character as unsigned keeps toupper within its permitted range.
   std::transform(expected.begin(), expected.end(), expected.begin(),
                  [](unsigned char c) { return static_cast<char>(toupper(c)); });
   snprintf(record.expectedThumbprint, sizeof record.expectedThumbprint, "%s", expected.c_str());
   AuthdClient client;
   char *errorText = nullptr;
   // A caller's slot receives the connection while the call is still running; otherwise the
   // result's own field does. The copy below then lets CloseClient work the same way in both
   // cases.
   CnxConnection **connectionSlot = slot != nullptr ? slot : &client.connection;
   client.ok = Nfc_EstablishAuthdCnxWithClientInfo(
      "127.0.0.1", &record, "alice", "secret", 1, nullptr, static_cast<uint32_t>(server.Port()),
      useSsl, &client.session, connectionSlot, nullptr, &errorText, 5000, 0, "aio", "op",
      nullptr);
   if (slot != nullptr) {
      client.connection = *slot;
   }
   // Copied before the buffer is freed; a null text becomes an empty string, since std::string
   // cannot be built from null.
   client.errorText = errorText != nullptr ? errorText : "";
   Mem_Free(errorText);
   return client;
}

AuthdClient
ConnectClient(const NfcServerSim &server, bool tls)
{
   if (tls) {
      return ConnectAuthd(server, true);
   }
   DirectClient direct = ConnectDirect(server.Port());
   AuthdClient client;
   client.session = direct.session;
   client.ok = direct.result == NFC_SUCCESS;
   // On this route the text is the name of the result code, on success as well, so ok is the field
   // to test.
   client.errorText = Nfc_ErrCodeName(direct.result);
   return client;
}

void
CloseClient(AuthdClient *client)
{
   // A session with a connection must be closed together with it. Clearing both pointers
   // afterwards makes a second call do nothing.
   if (client->connection != nullptr) {
      Nfc_CloseSessionAndCnx(client->session, client->connection);
   } else if (client->session != nullptr) {
      Nfc_CloseSession(client->session);
   }
   client->session = nullptr;
   client->connection = nullptr;
}

} // namespace NfcTest

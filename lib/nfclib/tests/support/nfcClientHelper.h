/*
 * Direct-TCP client sessions against the test NFC server.
 */
#pragma once

#include <cstdint>
#include <string>

#include "nfclib/nfcErr.h"
#include "tools/testsupport/nfc_server_sim.h"

struct NfcSession;
struct CnxConnection;

namespace NfcTest {

struct DirectClient {
   NfcSession *session = nullptr;
   NfcErrorCode result = NFC_SUCCESS;
};

/*
 * A direct client of the server at port on loopback; empty names use Nfc_NewClient's
 * defaults. The session is made even when the set-up fails: close it with Nfc_CloseSession.
 */
DirectClient ConnectDirect(int port, const uint32_t *sessionFlags = nullptr,
                           const std::string &clientName = "", const std::string &opId = "");

using GzaTest::NfcServerSim;

struct AuthdClient {
   bool ok = false;
   NfcSession *session = nullptr;
   CnxConnection *connection = nullptr;
   std::string errorText;
};

/*
 * A client through the test server's authentication daemon, over TLS when useSsl (the server
 * checked against the daemon's thumbprint). Close with Nfc_CloseSessionAndCnx. The session
 * keeps a pointer to its connection slot and a host switch replaces the connection there: give
 * slot, a place that outlives the session, when the session may switch; without it the slot
 * is a temporary that the session must not use after the call.
 */
AuthdClient ConnectAuthd(const NfcServerSim &server, bool useSsl,
                         CnxConnection **slot = nullptr);

/* Through the daemon over TLS (tls), else direct and plain; ok false with the reason. */
AuthdClient ConnectClient(const NfcServerSim &server, bool tls);
/* Closes a client of either kind and clears it. */
void CloseClient(AuthdClient *client);

} // namespace NfcTest

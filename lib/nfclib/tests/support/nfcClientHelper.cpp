/*
 * Direct-TCP test clients.
 */
#include "nfcClientHelper.h"

#include <cstring>

#include "nfclib/nfcClientParams.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"

namespace NfcTest {

DirectClient
ConnectDirect(int port, const uint32_t *sessionFlags, const std::string &clientName,
              const std::string &opId)
{
   NfcClientParams params;
   Nfc_InitSessionParams(&params);
   params.transport = NFC_TRANSPORT_TCP;
   for (uint32_t i = 0; i < NFC_SECRET_SIZE; i++) {
      params.sendSecret[i] = static_cast<uint8_t>(i * 7 + 1);
      params.expectSecret[i] = params.sendSecret[i];
   }
   params.port = static_cast<uint16_t>(port);
   strcpy(params.host, "127.0.0.1");

   DirectClient client;
   NfcAllocSession(&client.session);
   if (clientName.empty() && sessionFlags == nullptr) {
      client.result = Nfc_NewClient(&params, client.session);
   } else {
      const NfcPayload payloads[2] = {
         {clientName.data(), 0, 0, static_cast<uint16_t>(clientName.size()), 0},
         {opId.data(), 0, 0, static_cast<uint16_t>(opId.size()), 1},
      };
      client.result = Nfc_NewClientV3(&params, client.session, payloads, 2, sessionFlags);
   }
   return client;
}

} // namespace NfcTest

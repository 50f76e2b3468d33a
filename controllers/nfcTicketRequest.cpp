/*
 * Obtains NFC tickets through a stub of the server's NFC service. Both ticket requests look the
 * service up anew through GetNfcService, so no stub is kept between calls. The caller's ticket is
 * assigned only once the request has returned, so a fault leaves its former value in place.
 */
#include "controllers/nfcTicketRequest.h"

#include <optional>
#include <string>

#include "ferun/stub.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/stubs.h"

namespace YoxRuveDodCommon {

Pendrix::Ref<Zyl::NfcService> GetNfcService(KltSdkClient::RpcConnection &connection)
{
   Pendrix::Ref<Zyl::InternalServiceInstanceContent> content =
      connection.GetServiceInstance()->RetrieveInternalContent();
   // Both the content and its service reference may be null, and the id below is read through
   // both.
   if (!content || !content->GetNfcService()) {
      throw KltSdkClient::KltSdkException("Cannot get NFC service.");
   }
   return KltSdkClient::Util::MakeStub<Zyl::NfcService>(connection,
                                                         content->GetNfcService()->GetId());
}

void RequestNfcTicket(KltSdkClient::RpcConnection &connection,
                      const Pendrix::Ref<Ferun::MoRef> &vm, int32_t diskDeviceKey,
                      bool readOnly, Pendrix::Ref<Zyl::NfcService::Ticket> &ticket)
{
   Pendrix::Ref<Zyl::NfcService> service = GetNfcService(connection);
   if (readOnly) {
      ticket = service->RandomAccessOpenReadonly(vm, std::nullopt);
   } else {
      // Only this branch uses diskDeviceKey: the read-write ticket is bound to one device.
      ticket = service->RandomAccessOpen(vm, diskDeviceKey, std::nullopt);
   }
}

void RequestNfcTicket(KltSdkClient::RpcConnection &connection,
                      const Pendrix::Ref<Ferun::MoRef> &datastore,
                      Pendrix::Ref<Zyl::NfcService::Ticket> &ticket)
{
   ticket = GetNfcService(connection)->FileManagement(datastore, nullptr, std::nullopt,
                                                      std::nullopt);
}

} // namespace YoxRuveDodCommon

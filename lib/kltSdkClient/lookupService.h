/*
 * The client of the server's lookup service ("/lookupservice/sdk"), where the management server
 * registers its further services. It answers one question: for a service product, a service
 * type and an endpoint type, the endpoint's URL and the thumbprint of the certificate the
 * server declares for it.
 *
 *    KltSdkClient::LookupClient *client = nullptr;
 *    conn->GetLookupServiceStub(client);          // null: the server has no lookup service
 *    std::string url, thumbprint;
 *    client->GetEndpoint("com.tarnex.ph", "phservice", "telemetry.send", url, thumbprint);
 *    KltSdkClient::LookupClient::Release(client);
 *
 * Server calls: MakeLookupClient retrieves the lookup service's content (one call); each
 * GetEndpoint lists the matching registrations (one call). The client uses no lock of its
 * own; its calls go through its own stub adapter, the connection lends only its logger.
 */
#pragma once

#include <string>

#include "ferun/stubAdapter.h"
#include "kltSdkClient/rpcConnection.h"
#include "pendrix/logger.h"
#include "pendrix/object.h"
#include "zyl/lookupTypes.h"

namespace KltSdkClient {

struct LookupClient {
   Pendrix::Ref<RpcConnection> connection;
   Pendrix::Ref<Ferun::StubAdapter> adapter;
   Pendrix::Ref<Lookup::ServiceRegistration> registration;

   /*
    * The URL and thumbprint of the first endpoint of the first registration that matches;
    * both empty when there is none. A failure of the search is logged and counts as no
    * endpoint; this raises no core runtime exception.
    */
   void GetEndpoint(const std::string &product, const std::string &serviceType,
                    const std::string &endpointType, std::string &url, std::string &thumbprint);

   /* Shuts the adapter down, then releases the references and the record. Null is ignored. */
   static void Release(LookupClient *client);

   /* The first endpoint of the first matching registration, or null (logged at level 3). */
   static Pendrix::Ref<Lookup::ServiceRegistration::Endpoint>
   FindEndpoint(Lookup::ServiceRegistration &registration,
                const Pendrix::Ref<Pendrix::Service::Logger> &logger, const std::string &product,
                const std::string &serviceType, const std::string &endpointType,
                const std::string &filterText);

   /*
    * The thumbprint of the endpoint's first trusted certificate; empty when it declares none
    * or the certificate cannot be read (logged at level 4 with the TLS library's error code).
    */
   static std::string GetEndpointThumbprint(const Lookup::ServiceRegistration::Endpoint &endpoint,
                                            const Pendrix::Ref<Pendrix::Service::Logger> &logger);
};

/*
 * Makes a lookup client on the adapter: the lookup service's content, then its service
 * registration stub. No content: null (logged at level 4). A stub of the wrong type raises
 * the core runtime's type-mismatch exception; SOAP faults pass on.
 */
void MakeLookupClient(LookupClient *&client, const Pendrix::Ref<RpcConnection> &connection,
                      const Pendrix::Ref<Ferun::StubAdapter> &adapter);

} // namespace KltSdkClient

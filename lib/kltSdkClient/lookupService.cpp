/*
 * The lookup-service client: the content of "/lookupservice/sdk", its service registration
 * stub, and endpoint searches by product, service type and endpoint type.
 */
#include "kltSdkClient/lookupService.h"

#include "ferun/stub.h"
#include "pendrix/crypto.h"
#include "pendrix/exception.h"
#include "ssl/ssl.h"

using Pendrix::Ref;
using Pendrix::Service::kLogInfo;
using Pendrix::Service::kLogNotice;
using Pendrix::Service::kLogVerbose;
using Pendrix::Service::kLogWarning;

namespace KltSdkClient {

// Goes in two steps from a fixed name to a usable stub: the root object yields the content, and
// the content yields the reference of the registration service. The record is allocated last, so
// an exception on the way leaves client null.
void MakeLookupClient(LookupClient *&client, const Ref<RpcConnection> &connection,
                      const Ref<Ferun::StubAdapter> &adapter)
{
   client = nullptr;
   Ref<Ferun::MoRef> ref = Ferun::MakeMoRef(Ferun::GetMoType<Lookup::ServiceInstance>(),
                                            "ServiceInstance", adapter->GetVersionText());
   Ref<Lookup::ServiceInstance> instance = Ferun::CreateStub<Lookup::ServiceInstance>(ref, adapter);
   Ref<Lookup::ServiceContent> content = instance->RetrieveServiceContent();
   if (!content) {
      connection->GetLogger()->Log(kLogNotice, "no service content");
      return;
   }
   const Ref<Ferun::MoRef> &registrationRef = content->GetServiceRegistration();
   if (!registrationRef) {
      /* A content without a registration reference cannot answer any search. */
      Pendrix::ThrowTypeMismatchException(Lookup::ServiceRegistration::StaticType().GetName(),
                                          "none");
   }
   // Type and id come from the server's reference, but the version text comes from the adapter, so
   // that the stub's reference and the adapter it calls through agree on the version.
   Ref<Lookup::ServiceRegistration> registration =
      Ferun::CreateStub<Lookup::ServiceRegistration>(
         Ferun::MakeMoRef(registrationRef->GetType(), registrationRef->GetId(),
                          adapter->GetVersionText()),
         adapter);
   // The record's own references keep the connection and the adapter alive until Release, even if
   // the caller drops its references earlier.
   client = new LookupClient{connection, adapter, registration};
}

void LookupClient::Release(LookupClient *client)
{
   if (client == nullptr) {
      return;
   }
   if (client->adapter) {
      client->adapter->Shutdown();
   }
   // The stub goes before the adapter it was created on, and the connection, whose logger the
   // searches use, goes last.
   client->registration = nullptr;
   client->adapter = nullptr;
   client->connection = nullptr;
   delete client;
}

// Sends product, service type and endpoint type in one filter and leaves the matching to the
// server; the answer is not compared with them again. Exceptions of the call pass through to the
// caller; GetEndpoint turns the core runtime's into "not found".
Ref<Lookup::ServiceRegistration::Endpoint>
LookupClient::FindEndpoint(Lookup::ServiceRegistration &registration,
                           const Ref<Pendrix::Service::Logger> &logger, const std::string &product,
                           const std::string &serviceType, const std::string &endpointType,
                           const std::string &filterText)
{
   using Registration = Lookup::ServiceRegistration;
   Ref<Registration::Filter> filter(new Registration::Filter());
   filter->SetSiteId(filterText);
   Ref<Registration::ServiceType> type(new Registration::ServiceType());
   type->SetProduct(product);
   type->SetType(serviceType);
   filter->SetServiceType(type);
   Ref<Registration::EndpointType> epType(new Registration::EndpointType());
   epType->SetType(endpointType);
   filter->SetEndpointType(epType);

   Ref<Ferun::DataArray<Registration::Info>> infos = registration.List(filter);
   if (!infos || infos->empty()) {
      logger->Log(kLogWarning,
                  "Invalid ServiceRegistration info for ServiceProduct: %1 ServiceType: %2, "
                  "EndPointType: %3 ",
                  product, serviceType, endpointType);
      return nullptr;
   }
   const Ref<Registration::Info> &first = infos->Get(0);
   // A null first registration becomes a null list here, so the check below covers that case
   // together with a missing list, an empty list and a null first entry. Later registrations are
   // not tried: if the first of two has no endpoints, the result is null even when the second has
   // one.
   const Ref<Ferun::DataArray<Registration::Endpoint>> endpoints =
      first ? first->GetServiceEndpoints() : nullptr;
   if (!endpoints || endpoints->empty() || !endpoints->Get(0)) {
      logger->Log(kLogWarning, "Invalid ServiceRegistration endpoint for Type: %1", endpointType);
      return nullptr;
   }
   return endpoints->Get(0);
}

std::string LookupClient::GetEndpointThumbprint(const Lookup::ServiceRegistration::Endpoint &endpoint,
                                                const Ref<Pendrix::Service::Logger> &logger)
{
   const Ref<Ferun::DataArray<std::string>> &trust = endpoint.GetSslTrust();
   if (!trust || trust->empty()) {
      return {};
   }
   // Only the first entry is read; a thumbprint of any further certificate is never reported.
   const std::string &pem = trust->Get(0);
   try {
      Ref<Pendrix::Crypto::Certificate> cert =
         Pendrix::Crypto::CreatePEMCertificate(pem.data(), pem.size());
      std::string thumbprint = cert->GetThumbprint();
      logger->Log(kLogVerbose, "get thumbprint '%1'", thumbprint);
      return thumbprint;
   } catch (const Pendrix::Exception &e) {
      // Fetched before the logger runs, so that nothing called in between can change the TLS
      // library's error state.
      unsigned long code = SSLWrapper::ERR_get_error();
      logger->Log(kLogNotice, "cannot get thumbprint: SSL error code '%1', exception: '%2'", code,
                  e.GetMessage());
      return {};
   }
}

// Both outputs are cleared before the search, so a caller never sees values left from an earlier
// call. An empty url means that no endpoint was delivered; an empty thumbprint can also accompany
// a valid url, when no certificate is declared or it cannot be read.
void LookupClient::GetEndpoint(const std::string &product, const std::string &serviceType,
                               const std::string &endpointType, std::string &url,
                               std::string &thumbprint)
{
   url.clear();
   thumbprint.clear();
   const Ref<Pendrix::Service::Logger> &logger = connection->GetLogger();
   Ref<Lookup::ServiceRegistration::Endpoint> endpoint;
   // Only core runtime exceptions are absorbed; endpoint then stays null and the code below takes
   // the not-found branch. Any other exception type leaves the method with both outputs empty.
   try {
      endpoint = FindEndpoint(*registration, logger, product, serviceType, endpointType, "");
   } catch (const Pendrix::Exception &e) {
      logger->Log(kLogNotice, "Caught exception while retrieve endpoint. %1", e.GetMessage());
   }
   if (endpoint) {
      thumbprint = GetEndpointThumbprint(*endpoint, logger);
      url = endpoint->GetUrl();
      logger->Log(kLogInfo, "retrieve endpoint url: '%1'. thumbprint '%2'", url, thumbprint);
   } else {
      logger->Log(kLogNotice, "Endpoint not found for Product: %1, Type: %2, EndPointType: %3",
                  product, serviceType, endpointType);
   }
}

} // namespace KltSdkClient

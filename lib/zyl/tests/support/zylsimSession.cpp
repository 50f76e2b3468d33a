/*
 * Builds the connection from the bottom up: TCP, TLS, HTTP user agent, service, adapter. Each
 * layer takes the one before it, and every stub, including those for the content read and the
 * login, needs the finished adapter, so members are usable only after Open.
 */
#include "lib/zyl/tests/support/zylsimSession.h"

#include "pendrix/http.h"
#include "pendrix/ssl.h"

namespace ZylTest {

void ZylsimSession::Open(const GzaTest::ZylsimProcess &sim, const std::string &user,
                         const std::string &password)
{
   Pendrix::Ssl::InitSSL("");
   auto tcp = Pendrix::Http::CreateTCPConnectionSpec("127.0.0.1", sim.Port(), false, nullptr);
   auto spec = Pendrix::Http::CreateSSLConnectionSpec(
      tcp, Pendrix::Ssl::CreateSSLContext(nullptr, false), "127.0.0.1", sim.Thumbprint());
   auto ua = Pendrix::MakeRef<Ferun::ServiceUserAgent>(
      Pendrix::Http::CreateHttpUserAgent(spec, nullptr), "/sdk");
   service = Ferun::CreateKestuService(Zyl::kestuNamespaceId, ua, nullptr);
   adapter = Ferun::CreateSoapStubAdapter(service);
   content = Stub<Zyl::ServiceInstance>("ServiceInstance")->RetrieveServiceContent();
   // The session manager's reference comes from the service content, so the content has to be read
   // before the login.
   Ferun::CreateStub<Zyl::SessionManager>(content->GetSessionManager(), adapter)
      ->Login(user, password, std::nullopt);
}

Pendrix::Ref<Ferun::MoRef> ZylsimSession::Id(const std::string &id,
                                             const Ferun::ManagedObjectType &type) const
{
   return Ferun::MakeMoRef(type, id, adapter->GetVersionText());
}

} // namespace ZylTest

/*
 * The connection tests' fixture: see zylsimFixture.h.
 */
#include "zylsimFixture.h"

#include <thread>

#include "ferun/service.h"
#include "ferun/stub.h"
#include "pendrix/http.h"
#include "pendrix/ssl.h"
#include "ssl/sslIdDb.h"
#include "zyl/zylTypes.h"

namespace KltSdkClientTest {

using Pendrix::MakeRef;
using Pendrix::Ref;

// Runs one simulator process per test suite and gives each test a clean view of it: SetUp resets
// the simulator, registers its thumbprint and notes how many requests are already recorded. Ops
// and Requests then report only what came after that mark. The other helpers open connections,
// read their state under the connection's lock, and log in without the client library to obtain a
// bare session cookie.
GzaTest::ZylsimProcess *ZylsimTest::sim = nullptr;

void RegisterThumbprint(const std::string &host, const std::string &thumbprint)
{
   SSLId *id = SSLId_FromString(1, thumbprint.c_str());
   // A failed ASSERT leaves only this function; the calling test carries on with the failure
   // recorded.
   ASSERT_NE(id, nullptr) << thumbprint;
   SSLIdDb_Add(SSLIdDb_GetMemoryDb(), host.c_str(), id);
   SSLId_Free(id);
}

void ForgetThumbprint(const std::string &host)
{
   const SSLIdDb *db = SSLIdDb_GetMemoryDb();
   // Repeats until the lookup finds nothing, because a host may have several entries: SetUp
   // registers the same address before every test. Each id found has to be freed here.
   for (SSLId *id; (id = SSLIdDb_Lookup(db, host.c_str(), 1)) != nullptr;) {
      SSLId_Free(id);
      SSLIdDb_Remove(db, host.c_str(), 1);
   }
}

// Checks the condition before the clock, so it is tested at least once even with a zero deadline.
// With 25 ms the checks fall at about 0, 10, 20 and 30 ms, and the last one gives up.
bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds deadline)
{
   auto end = std::chrono::steady_clock::now() + deadline;
   while (!condition()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return true;
}

void ZylsimTest::SetUpTestSuite()
{
   sim = new GzaTest::ZylsimProcess();
}

void ZylsimTest::TearDownTestSuite()
{
   delete sim;
   // Cleared so that the next suite using this fixture does not find a pointer to a deleted
   // process.
   sim = nullptr;
}

void ZylsimTest::SetUp()
{
   sim->Reset();
   RegisterThumbprint("127.0.0.1", sim->Thumbprint());
   // Taken last, so that requests left from before the reset or caused by it are not counted as
   // the test's own.
   mFirstRequest = sim->Requests().size();
}

std::vector<std::string> ZylsimTest::Ops() const
{
   return sim->OperationsSince(mFirstRequest);
}

std::vector<GzaTest::ZylsimRequest> ZylsimTest::Requests() const
{
   std::vector<GzaTest::ZylsimRequest> all = sim->Requests();
   // The mark is limited to the list's length, since erasing past the end is undefined. With a
   // mark of 5 and 3 requests, all 3 are dropped and the result is empty.
   all.erase(all.begin(), all.begin() + static_cast<long>(std::min(mFirstRequest, all.size())));
   return all;
}

bool ZylsimTest::IsLoggedIn(const Ref<KltSdkClient::RpcConnection> &c)
{
   // The shared lock keeps the state from changing while it is read, as the connection may be in
   // use on another thread.
   Pendrix::System::SharedLockGuard guard(*Impl(c).GetLock());
   return Impl(c).IsLoggedIn();
}

bool ZylsimTest::HasPendingTick(const Ref<KltSdkClient::RpcConnection> &c)
{
   Pendrix::System::SharedLockGuard guard(*Impl(c).GetLock());
   return static_cast<bool>(Impl(c).KeepAliveItem());
}

// Connects without logging in, so tests can make the login itself the thing they check.
Ref<KltSdkClient::RpcConnection> ZylsimTest::Connect(const std::string &cookie)
{
   Ref<KltSdkClient::RpcConnection> connection;
   KltSdkClient::Connect(connection, sim->Address(), kLoggerName, cookie);
   return connection;
}

// Builds its own HTTP and SOAP stack, so the session belongs to no RpcConnection. It does not log
// out, which leaves the session open for the caller to use.
std::string ZylsimTest::RawLoginCookie(const std::string &user, const std::string &password)
{
   Pendrix::Ssl::InitSSL("");
   auto tcp = Pendrix::Http::CreateTCPConnectionSpec("127.0.0.1", sim->Port(), false, nullptr);
   auto spec = Pendrix::Http::CreateSSLConnectionSpec(
      tcp, Pendrix::Ssl::CreateSSLContext(nullptr, false), "127.0.0.1", sim->Thumbprint());
   // This store is handed to the user agent, so the session cookie set by the login response can
   // be read from it afterwards.
   auto cookies = Pendrix::Http::CreateCookieStore("");
   auto userAgent = MakeRef<Ferun::ServiceUserAgent>(Pendrix::Http::CreateHttpUserAgent(spec, cookies),
                                                     "/sdk");
   auto service = Ferun::CreateKestuService(Zyl::kestuNamespaceId, userAgent, nullptr);
   auto adapter = Ferun::CreateSoapStubAdapter(service);
   // The service instance is addressed by its fixed id; its content then supplies the reference to
   // the session manager.
   auto si = Ferun::CreateStub<Zyl::ServiceInstance>(
      Ferun::MakeMoRef(Ferun::GetMoType<Zyl::ServiceInstance>(), "ServiceInstance",
                       adapter->GetVersionText()),
      adapter);
   auto sm = Ferun::CreateStub<Zyl::SessionManager>(si->RetrieveServiceContent()->GetSessionManager(),
                                                    adapter);
   sm->Login(user, password, std::nullopt);
   for (const Pendrix::Http::Cookie &cookie : cookies->GetCookies()) {
      if (cookie.name == "tarnex_soap_session") {
         return cookie.value;
      }
   }
   // Does not throw: the test is marked as failed and the caller gets an empty string.
   ADD_FAILURE() << "no session cookie after login";
   return {};
}

} // namespace KltSdkClientTest

/*
 * The type library against the management-server simulator over TLS: version selection, the
 * service content, a failed and a good login, property reads in the session.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include "ferun/service.h"
#include "pendrix/http.h"
#include "pendrix/ssl.h"
#include "tools/testsupport/server_process.h"
#include "tools/testsupport/test_certificate.h"
#include "zyl/zylTypes.h"

namespace {

using Pendrix::MakeRef;
using Pendrix::Ref;

// Each test gets its own simulator process, started in SetUp with a freshly made certificate and
// stopped in TearDown. A test calls Connect for an adapter, builds typed stubs on it, and follows
// managed-object references from one server answer to the next.
class ZylSim : public ::testing::Test {
protected:
   void SetUp() override
   {
      certificate = GzaTest::MakeTestCertificate(dir.Path());
      GzaTest::ServerProcessOptions options;
      // Port 0 lets the system pick a free port, so Connect must ask the running process for the
      // real one through Port(). The option to exit on end of stdin keeps the simulator from
      // outliving a test run that dies before TearDown.
      options.argv = {"python3", GzaTest::SourcePath("tools/zylsim/zylsim.py"), "--port", "0",
                      "--cert", certificate.certFile, "--key", certificate.keyFile,
                      "--exit-on-stdin-eof"};
      options.environment = {"PYTHONDONTWRITEBYTECODE=1"};
      options.stderrPath = dir.File("zylsim.stderr");
      server = std::make_unique<GzaTest::ServerProcess>(std::move(options));
   }

   void TearDown() override
   {
      // TearDown also runs when SetUp failed before the process was created, so the pointer can
      // still be null here.
      if (server) {
         server->Stop();
      }
   }

   Ref<Ferun::StubAdapter> Connect(const std::string &path)
   {
      Pendrix::Ssl::InitSSL("");
      auto tcp = Pendrix::Http::CreateTCPConnectionSpec("127.0.0.1", server->Port(), false, nullptr);
      // The client has to expect the thumbprint of the certificate made in SetUp, since that
      // certificate is new for each test.
      auto spec = Pendrix::Http::CreateSSLConnectionSpec(
         tcp, Pendrix::Ssl::CreateSSLContext(nullptr, false), "127.0.0.1",
         certificate.sha1Thumbprint);
      auto ua = MakeRef<Ferun::ServiceUserAgent>(Pendrix::Http::CreateHttpUserAgent(spec, nullptr),
                                                 path);
      // The service is kept in the fixture as well as handed to the adapter, so that a test can
      // ask it whether a version was selected.
      service = Ferun::CreateKestuService(Zyl::kestuNamespaceId, ua, nullptr);
      return Ferun::CreateSoapStubAdapter(service);
   }

   // Members are destroyed in reverse order: the service goes first, then the process, and the
   // directory with the certificate and stderr files last.
   GzaTest::TempDir dir;
   GzaTest::TestCertificate certificate;
   std::unique_ptr<GzaTest::ServerProcess> server;
   Ref<Ferun::KestuService> service;
};

TEST_F(ZylSim, BadPasswordIsInvalidLoginWithTheServersMessage)
{
   Ref<Ferun::StubAdapter> adapter = Connect("/sdk");
   ASSERT_TRUE(service->IsVersionSelected());
   EXPECT_EQ(adapter->GetVersionText(), "8.0.0.1");

   // This reference is built by hand because it is the starting point; the later ones come out of
   // the service content or property reads.
   auto si = Ferun::CreateStub<Zyl::ServiceInstance>(
      Ferun::MakeMoRef(Ferun::GetMoType<Zyl::ServiceInstance>(), "ServiceInstance",
                       adapter->GetVersionText()),
      adapter);
   Ref<Zyl::ServiceContent> content = si->RetrieveServiceContent();
   ASSERT_TRUE(content->GetAbout());
   EXPECT_EQ(content->GetAbout()->GetApiType(), "Morhallen");
   auto sm = Ferun::CreateStub<Zyl::SessionManager>(content->GetSessionManager(), adapter);

   // A try block instead of EXPECT_THROW gives access to the fault, whose message is compared too.
   // ADD_FAILURE catches the case where nothing is thrown.
   try {
      sm->Login("administrator@zyl.local", "not the password", std::nullopt);
      ADD_FAILURE() << "logged in with a bad password";
   } catch (const Zyl::Fault::InvalidLogin::Exception &e) {
      EXPECT_EQ(e.GetFault()->GetMsg(),
                "Cannot complete login due to an incorrect user name or password.");
   }

   /* Without a session the server refuses property reads. */
   auto root = Ferun::CreateStub<Zyl::Folder>(content->GetRootFolder(), adapter);
   EXPECT_THROW(root->GetChildEntity(), Zyl::Fault::NoPermission::Exception);

   Ref<Zyl::UserSession> session = sm->Login("administrator@zyl.local", "demo-only-Pass1",
                                             std::nullopt);
   EXPECT_EQ(session->GetUserName(), "administrator@zyl.local");
   EXPECT_TRUE(sm->SessionIsActive(session->GetKey(), session->GetUserName()));
   // The same stub that was refused above now succeeds, so a login takes effect for stubs made
   // before it on the same adapter.
   auto children = root->GetChildEntity();
   ASSERT_TRUE(children);
   ASSERT_GE(children->size(), 1u);
   EXPECT_TRUE((*children)[0]->GetType().IsA(Zyl::Datacenter::StaticType()));
   auto dc = Ferun::CreateStub<Zyl::Datacenter>((*children)[0], adapter);
   EXPECT_EQ(dc->GetName(), "DC1");
   EXPECT_TRUE(dc->GetVmFolder()->GetType().IsA(Zyl::Folder::StaticType()));
   EXPECT_EQ(sm->GetCurrentSession()->GetKey(), session->GetKey());

   sm->Logout();
   // After a logout the expected fault is NotAuthenticated, whereas the read before any good login
   // expects NoPermission.
   EXPECT_THROW(dc->GetName(), Zyl::Fault::NotAuthenticated::Exception);
}

} // namespace

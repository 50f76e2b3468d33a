/*
 * API version selection over a scripted server: a version the server announces and the library
 * knows (the newest of them); else what the server's about-information names; else the
 * connection's fallback (the third public version).
 */
#include <gtest/gtest.h>

#include "lib/zyl/tests/support/fakeServer.h"
#include "zyl/lookupTypes.h"
#include "zyl/zylTypes.h"

namespace {

using Pendrix::MakeRef;
using Pendrix::Ref;
using ZylTest::FakeTransport;

/* The selection the connection makes for an endpoint, step by step. */
const Ferun::PublicVersion *Select(const Ref<FakeTransport> &transport, const std::string &path,
                                   const Ferun::NamespaceId &ns,
                                   const Ferun::PublicVersion &fallback)
{
   auto ua = MakeRef<Ferun::ServiceUserAgent>(Ref<Ferun::HttpTransport>(transport), path);
   Ref<Ferun::KestuService> service = Ferun::CreateKestuService(ns, ua, nullptr);
   // A version selected at this point came from the server's version document, and then no
   // discovery call may be sent.
   if (!service->IsVersionSelected()) {
      service->SetSelection(Ferun::AttemptPublicVersionDiscovery(service));
   }
   // Discovery can end without a choice, for instance when the server reports 5.5, so the
   // selection is checked again before the fallback is set.
   if (!service->IsVersionSelected()) {
      service->SetVersion(fallback);
   }
   return service->GetVersion();
}

std::string AboutReply(const std::string &apiVersion)
{
   std::string content = ZylTest::ServiceContentReply();
   size_t at = content.find("8.0.0.1</apiVersion>");
   return content.replace(at, 7, apiVersion);
}

struct SelectionCase {
   const char *name;
   int documentStatus;
   std::vector<std::string> announced;
   std::string aboutVersion; /* empty: no discovery call expected */
   // When set, a fault is queued in place of the about reply. aboutVersion must still be
   // non-empty, because the expected number of requests depends on it; its text is not sent.
   bool discoveryFails;
   const char *expected;
};

TEST(ZylVersion, SelectsAsTheConnectionNeeds)
{
   const SelectionCase cases[] = {
      {"newest common", 200, {"9.0", "8.0", "7.0", "6.5"}, "", false, "8.0"},
      {"newest announced", 200, {"8.0.0.1", "8.0", "7.0", "6.7.1", "6.7", "6.5"}, "", false,
       "8.0.0.1"},
      {"order of the document does not matter", 200, {"6.5", "7.0"}, "", false, "7.0"},
      {"no common version: discovery by about", 200, {"9.9"}, "6.7.1", false, "6.7.1"},
      {"no document: discovery by about", 404, {}, "6.7", false, "6.7"},
      {"newer server: newest known below", 404, {}, "8.0.2", false, "8.0.0.1"},
      {"about between known versions", 404, {}, "7.0.3", false, "7.0"},
      {"older than every known version", 404, {}, "5.5", false, "7.0"},
      {"discovery fails", 404, {}, "x", true, "7.0"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto transport = MakeRef<FakeTransport>();
      // Replies are consumed in queue order, so the answer for the version document has to go in
      // before the one for the discovery call.
      transport->Reply(c.documentStatus, c.documentStatus == 200
                                            ? ZylTest::VersionDocument("urn:zyl", c.announced)
                                            : "Not Found");
      if (c.discoveryFails) {
         transport->Fault("MethodNotFound", "no such method");
      } else if (!c.aboutVersion.empty()) {
         transport->Reply(200, AboutReply(c.aboutVersion));
      }
      const Ferun::PublicVersion *v =
         Select(transport, "/sdk", Zyl::kestuNamespaceId, Zyl::kestuNsPublicVersions[2]);
      // Stops the case here on null, since the next line reads through the pointer.
      ASSERT_NE(v, nullptr);
      EXPECT_STREQ(v->version, c.expected);
      ASSERT_GE(transport->requests.size(), 1u);
      EXPECT_EQ(transport->requests[0].method, Pendrix::Http::Method::Get);
      EXPECT_EQ(transport->requests[0].path, "/sdk/zylServiceVersions.xml");
      EXPECT_EQ(transport->requests.size(), c.aboutVersion.empty() ? 1u : 2u);
      if (transport->requests.size() == 2) {
         // No version is selected yet while discovery runs, so the call has none to put in
         // SOAPAction.
         EXPECT_EQ(transport->requests[1].Header("SOAPAction"), "");
         EXPECT_NE(transport->requests[1].body.find("<RetrieveServiceContent xmlns=\"urn:zyl\">"),
                   std::string::npos);
      }
   }
}

TEST(ZylVersion, TransportFailureAndBadDocumentsFallBack)
{
   // Three unusable documents: broken XML, well-formed XML without versions, and versions for a
   // different namespace. The 503 queued behind each makes discovery fail too, which leaves 7.0 as
   // the only possible source of a result: the fallback.
   for (std::string document : {std::string("<namespaces><namespace>"), std::string("<x/>"),
                                ZylTest::VersionDocument("urn:lookup", {"8.0"})}) {
      auto transport = MakeRef<FakeTransport>();
      transport->Reply(200, document);
      transport->Reply(503, "busy");
      EXPECT_STREQ(Select(transport, "/sdk", Zyl::kestuNamespaceId,
                          Zyl::kestuNsPublicVersions[2])->version,
                   "7.0");
   }
   auto transport = MakeRef<FakeTransport>(); /* no reply at all: the transport raises */
   EXPECT_STREQ(Select(transport, "/sdk/zylService", Zyl::kestuNamespaceId,
                       Zyl::kestuNsPublicVersions[2])->version,
                "7.0");
   // The document name is appended to the whole service path, not to its first segment. The
   // request is on record although sending it raised.
   EXPECT_EQ(transport->requests.at(0).path, "/sdk/zylService/zylServiceVersions.xml");
}

TEST(ZylVersion, LookupServiceHasItsOwnNamespaceAndVersions)
{
   auto transport = MakeRef<FakeTransport>();
   transport->Reply(200, ZylTest::VersionDocument("urn:lookup", {"4.0", "3.0"}));
   EXPECT_STREQ(Select(transport, "/lookupservice/sdk", Lookup::kestuNamespaceId,
                       Lookup::kestuNsPublicVersions[0])->version,
                "4.0");
   // Compares addresses: the version entry refers to the very namespace object, not to a copy with
   // an equal uri.
   EXPECT_EQ(&Lookup::kestuNsPublicVersions[0].GetNamespace(), &Lookup::kestuNamespaceId);
   EXPECT_STREQ(Lookup::kestuNamespaceId.uri, "urn:lookup");
   // The tests use index 2 of this table as the fallback, which needs at least three entries.
   EXPECT_GE(sizeof(Zyl::kestuNsPublicVersions) / sizeof(Zyl::kestuNsPublicVersions[0]), 3u);
}

TEST(ZylVersion, AdapterSpeaksTheSelectedVersion)
{
   auto transport = MakeRef<FakeTransport>();
   transport->Reply(404, "");
   auto ua = MakeRef<Ferun::ServiceUserAgent>(Ref<Ferun::HttpTransport>(transport), "/sdk");
   auto service = Ferun::CreateKestuService(Zyl::kestuNamespaceId, ua, nullptr);
   // The 404 leaves the service without a version, and an adapter cannot be made until one is set.
   EXPECT_THROW(Ferun::CreateSoapStubAdapter(service), Ferun::SoapException);
   service->SetVersion(Zyl::kestuNsPublicVersions[3]);
   auto adapter = Ferun::CreateSoapStubAdapter(service);
   EXPECT_EQ(adapter->GetVersionText(), "6.7.1");
   auto si = Ferun::CreateStub<Zyl::ServiceInstance>(
      Ferun::MakeMoRef(Ferun::GetMoType<Zyl::ServiceInstance>(), "ServiceInstance"), adapter);
   // Queued only now, after the 404 for the version document has been used up, so that it answers
   // the call below.
   transport->Reply(200, ZylTest::ServiceContentReply());
   si->RetrieveServiceContent();
   EXPECT_EQ(transport->requests.back().Header("SOAPAction"), "\"urn:zyl/6.7.1\"");
}

TEST(ZylVersion, ComparesVersionTextsNumerically)
{
   EXPECT_LT(Ferun::CompareVersionTexts("6.7", "6.7.1"), 0);
   EXPECT_GT(Ferun::CompareVersionTexts("10.0", "9.1"), 0);
   EXPECT_EQ(Ferun::CompareVersionTexts("8.0", "8.0.0"), 0);
   EXPECT_LT(Ferun::CompareVersionTexts("8.0.0.1", "8.0.2"), 0);
}

} // namespace

/*
 * Stubs over a scripted transport: what a method call and a property read send, what they
 * make of the replies, and how transport problems and shut-down adapters are reported.
 */
#include <gtest/gtest.h>

#include "lib/zyl/tests/support/fakeServer.h"
#include "zyl/zylTypes.h"

namespace {

using Pendrix::MakeRef;
using Pendrix::Ref;
using ZylTest::FakeTransport;

// Google Test builds a new fixture for each test, so queued replies, recorded requests, a lowered
// size limit or a shut-down adapter cannot leak into the next one.
class ZylStub : public ::testing::Test {
protected:
   // The transport is built by its member initializer before SetUp runs, and the adapter needs it
   // to exist.
   void SetUp() override { adapter = ZylTest::MakeZylAdapter(transport); }

   // Makes a stub for the object with this identifier, bound to the fixture's adapter. The
   // reference takes its type from T, so T and the reference always agree here; the mismatch tests
   // make their references by hand.
   template <class T>
   Ref<T> Stub(const std::string &id)
   {
      return Ferun::CreateStub<T>(
         Ferun::MakeMoRef(Ferun::GetMoType<T>(), id, adapter->GetVersionText()), adapter);
   }

   Ref<FakeTransport> transport = MakeRef<FakeTransport>();
   Ref<Ferun::StubAdapter> adapter;
};

TEST_F(ZylStub, MethodCallSendsOneRequestAndReadsTheResult)
{
   auto vm = Stub<Zyl::VirtualMachine>("vm-42");
   // Replies are queued before the call, as the fake transport throws when a request finds the
   // queue empty.
   transport->Response("QueryChangedDiskAreas",
                       "<returnval xsi:type=\"VirtualMachine.DiskChangeInfo\"><startOffset>0"
                       "</startOffset><length>4096</length><changedArea><start>0</start>"
                       "<length>512</length></changedArea></returnval>");
   auto snapshot = Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Vm::Snapshot>(), "snapshot-3");
   auto info = vm->QueryChangedDiskAreas(snapshot, 2000, 0, "52 aa/7&");
   EXPECT_EQ((*info->GetChangedArea())[0]->GetLength(), 512);

   // The count covers this call alone, because MakeZylAdapter clears the request it caused itself.
   // ASSERT guards the index on the next line.
   ASSERT_EQ(transport->requests.size(), 1u);
   const ZylTest::SentRequest &r = transport->requests[0];
   EXPECT_EQ(r.method, Pendrix::Http::Method::Post);
   EXPECT_EQ(r.path, "/sdk");
   EXPECT_EQ(r.Header("SOAPAction"), "\"urn:zyl/8.0.0.1\"");
   EXPECT_EQ(r.Header("Content-Type"), "text/xml; charset=utf-8");
   // Searching for one unbroken string checks the order of the elements as well: _this first, then
   // the arguments in the order of the signature. The & of the change id must appear as &amp;.
   EXPECT_NE(r.body.find("<QueryChangedDiskAreas xmlns=\"urn:zyl\"><_this type=\"VirtualMachine\">"
                         "vm-42</_this><snapshot type=\"Vm.Snapshot\">snapshot-3</snapshot>"
                         "<deviceKey>2000</deviceKey><startOffset>0</startOffset>"
                         "<changeId>52 aa/7&amp;</changeId></QueryChangedDiskAreas>"),
             std::string::npos)
      << r.body;
}

TEST_F(ZylStub, UnsetOptionalArgumentsAreLeftOutAndDataArgumentsCarryTheirType)
{
   auto auth = Stub<Zyl::AuthorizationManager>("AuthorizationManager");
   auto request = MakeRef<Zyl::AuthorizationManager::DisabledMethodRequest>();
   // The constant holds the name used on the wire, RelocateVM_Task, as the expected body below
   // shows.
   request->SetMethod(Zyl::VirtualMachine::METHOD_RELOCATE);
   request->SetReasonId("Prevent Zindle during backup");
   auto entities = MakeRef<Ferun::DataArray<Ferun::MoRef>>();
   entities->Append(Ferun::MakeMoRef(Ferun::GetMoType<Zyl::VirtualMachine>(), "vm-1"));
   entities->Append(Ferun::MakeMoRef(Ferun::GetMoType<Zyl::VirtualMachine>(), "vm-2"));
   auto methods = MakeRef<Ferun::DataArray<Zyl::AuthorizationManager::DisabledMethodRequest>>();
   methods->Append(request);
   // An empty response element is the full answer of a method without a result.
   transport->Response("DisableMethods", "");
   auth->DisableMethods(entities, methods, std::string("grix"), std::nullopt);
   const std::string &body = transport->requests.at(0).body;
   // Each array item becomes a repeated element with no wrapper around the list. References carry
   // type, the data object carries xsi:type. As the text ends with </DisableMethods> right after
   // sourceId, the nullopt argument has left no element behind.
   EXPECT_NE(body.find("<entity type=\"VirtualMachine\">vm-1</entity><entity "
                       "type=\"VirtualMachine\">vm-2</entity><method "
                       "xsi:type=\"AuthorizationManager.DisabledMethodRequest\"><method>"
                       "RelocateVM_Task</method><reasonId>Prevent Zindle during backup"
                       "</reasonId></method><sourceId>grix</sourceId></DisableMethods>"),
             std::string::npos)
      << body;
}

TEST_F(ZylStub, PropertyReadsFindTheCollectorOnceAndDecodeWrappedValues)
{
   auto vm = Stub<Zyl::VirtualMachine>("vm-1");
   // Replies are served strictly in order, so this queue mirrors the reads below: the service
   // content for finding the collector, then one reply per property. The third property reply has
   // no returnval and stands for an unset property.
   transport->Reply(200, ZylTest::ServiceContentReply());
   transport->Reply(200, ZylTest::PropertyReply(
                            "datastore", "<val xsi:type=\"ArrayOfManagedObjectReference\">"
                                         "<ManagedObjectReference type=\"Datastore\">ds-1"
                                         "</ManagedObjectReference><ManagedObjectReference "
                                         "type=\"Datastore\">ds-2</ManagedObjectReference></val>"));
   transport->Reply(200, ZylTest::PropertyReply("name", "<val xsi:type=\"xsd:string\">web01</val>"));
   transport->Reply(200, ZylTest::Envelope("<RetrievePropertiesExResponse xmlns=\"urn:zyl\"/>"));
   transport->Reply(200, ZylTest::PropertyReply(
                            "config", "<val xsi:type=\"Vm.ConfigInfo\"><name>web01</name>"
                                      "<uuid>4203-aa</uuid></val>"));

   // The first property read sends two requests, service content and then the property itself; the
   // later reads send one each.
   auto datastores = vm->GetDatastore();
   ASSERT_EQ(datastores->size(), 2u);
   EXPECT_EQ((*datastores)[1]->GetId(), "ds-2");
   EXPECT_EQ(vm->GetName(), "web01");
   EXPECT_FALSE(vm->GetParentVApp()); /* unset: the server sends no property */
   EXPECT_EQ(vm->GetConfig()->GetUuid(), "4203-aa");

   // Four property reads plus a single lookup of the collector give 5. If the collector were
   // looked up for each read there would be more requests than queued replies.
   ASSERT_EQ(transport->requests.size(), 5u);
   EXPECT_NE(transport->requests[0].body.find("<RetrieveServiceContent xmlns=\"urn:zyl\">"),
             std::string::npos);
   const std::string &read = transport->requests[1].body;
   // The collector's reference comes from the service content reply, while the type, the path and
   // the object come from the stub and the getter that was called.
   EXPECT_NE(read.find("<_this type=\"PropertyCollector\">propertyCollector</_this><specSet>"
                       "<propSet><type>VirtualMachine</type><pathSet>datastore</pathSet>"
                       "</propSet><objectSet><obj type=\"VirtualMachine\">vm-1</obj>"
                       "</objectSet></specSet>"),
             std::string::npos)
      << read;
}

TEST_F(ZylStub, RequiredPropertyThatIsUnsetIsAnError)
{
   auto vm = Stub<Zyl::VirtualMachine>("vm-1");
   transport->Reply(200, ZylTest::ServiceContentReply());
   transport->Reply(200, ZylTest::Envelope("<RetrievePropertiesExResponse xmlns=\"urn:zyl\"/>"));
   // The reply is the same empty one that makes GetParentVApp return null in the test above. What
   // differs is the property: runtime is declared as required, so its absence is an error.
   EXPECT_THROW(vm->GetRuntime(), Ferun::SoapException);
}

TEST_F(ZylStub, StubsOfAnotherTypeAreTypeMismatches)
{
   auto dsRef = Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Datastore>(), "datastore-1");
   // Both ways of making a stub, through the type object and through the template, must refuse a
   // datastore reference for a HostSystem.
   EXPECT_THROW(Zyl::HostSystem::StaticType().CreateStub(dsRef, adapter),
                Pendrix::TypeMismatchException);
   EXPECT_THROW(Ferun::CreateStub<Zyl::HostSystem>(dsRef, adapter), Pendrix::TypeMismatchException);
   /* The reference's own type gives its most derived stub class. */
   Ref<Ferun::Stub> stub = dsRef->GetType().CreateStub(dsRef, adapter);
   // StubCast to a base or to the class itself succeeds; Folder is not among the Datastore's
   // bases, so the cast throws and does not return null.
   EXPECT_TRUE(Ferun::StubCast<Zyl::ManagedEntity>(stub));
   EXPECT_TRUE(Ferun::StubCast<Zyl::Datastore>(stub));
   EXPECT_THROW(Ferun::StubCast<Zyl::Folder>(stub), Pendrix::TypeMismatchException);

   // The Kaltor and Host managers share a base, but neither can stand in for the other. A Kaltor
   // reference is therefore refused as Host and accepted as HarbexObjectManagerBase.
   auto kaltor = Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Jurm::Kaltor::HarbexObjectManager>(), "m");
   EXPECT_THROW(Ferun::CreateStub<Zyl::Jurm::Host::HarbexObjectManager>(kaltor, adapter),
                Pendrix::TypeMismatchException);
   EXPECT_TRUE(Ferun::CreateStub<Zyl::Jurm::HarbexObjectManagerBase>(kaltor, adapter));
   EXPECT_TRUE(Zyl::Jurm::Kaltor::HarbexObjectManager::StaticType().IsA(
      Zyl::Jurm::HarbexObjectManagerBase::StaticType()));
   // The checks use only the type in the reference, so a mismatch is found without asking the
   // server.
   EXPECT_TRUE(transport->requests.empty());
}

TEST_F(ZylStub, ReferencesCompareByTypeAndIdentifier)
{
   // a has a version and b has none, and one type is found by template, the other by name, yet
   // they are equal: only type and identifier count. c shares the identifier ds-1 but not the
   // type.
   auto a = Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Datastore>(), "ds-1", "8.0");
   auto b = Ferun::MakeMoRef(Ferun::GetMoType(Zyl::kestuNamespaceId, "Datastore"), "ds-1");
   auto c = Ferun::MakeMoRef(Ferun::GetMoType<Zyl::HostSystem>(), "ds-1");
   EXPECT_TRUE(Ferun::MoRef::AreEqual(a, b));
   EXPECT_FALSE(Ferun::MoRef::AreEqual(a, c));
   EXPECT_FALSE(Ferun::MoRef::AreEqual(a, nullptr));
   EXPECT_TRUE(Ferun::MoRef::AreEqual(nullptr, nullptr));
   EXPECT_EQ(a->GetVersion(), "8.0");
   // An empty identifier names no object, so MakeMoRef gives null for it.
   EXPECT_FALSE(Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Datastore>(), ""));
}

struct TransportCase {
   const char *name;
   int status;
   std::string body;
};

TEST_F(ZylStub, TransportProblemsAreCleanExceptions)
{
   auto si = Stub<Zyl::ServiceInstance>("ServiceInstance");
   std::string good = ZylTest::ServiceContentReply();
   // The first two rows send a well-formed reply, so the status alone has to cause the refusal.
   // The DTD row needs its declaration before the envelope: substr(39) drops the envelope's own
   // XML declaration, 38 characters and a line break, because a declaration may stand only at the
   // very start.
   const TransportCase cases[] = {
      {"HTTP 503", 503, good},
      {"HTTP 500 without a fault", 500, good},
      {"not XML", 200, "Service unavailable"},
      {"truncated", 200, good.substr(0, good.size() / 2)},
      {"not an envelope", 200, "<a/>"},
      {"empty body", 200, ""},
      {"empty Body", 200, ZylTest::Envelope("")},
      {"wrong response element", 200, ZylTest::Envelope("<LoginResponse xmlns=\"urn:zyl\"/>")},
      {"DTD", 200, "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x \"y\">]>" +
                      ZylTest::Envelope("").substr(39)},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // One reply per call keeps the queue in step; a reply left over from one case would be
      // served to the next.
      transport->Reply(c.status, c.body);
      EXPECT_THROW(si->RetrieveServiceContent(), Ferun::SoapException);
   }
   // After all the failures the same stub and adapter must still read a good reply, so a bad one
   // leaves no lasting state.
   transport->Reply(200, good);
   EXPECT_EQ(si->RetrieveServiceContent()->GetAbout()->GetApiType(), "Morhallen");

   // The limit is one byte below the reply that was just accepted. The fake transport hands over
   // the whole body regardless, so the refusal has to come from the adapter's own check.
   adapter->SetMaxReplySize(good.size() - 1);
   transport->Reply(200, good);
   try {
      si->RetrieveServiceContent();
      ADD_FAILURE() << "an oversized reply was read";
   } catch (const Ferun::SoapException &e) {
      EXPECT_NE(std::string(e.what()).find("exceeds the limit"), std::string::npos);
   }
   /* The transport gets the limit too, to stop a longer reply while it arrives. */
   EXPECT_EQ(transport->requests.back().maxReply, good.size() - 1);
}

TEST_F(ZylStub, ShutDownAdapterSendsNothing)
{
   auto si = Stub<Zyl::ServiceInstance>("ServiceInstance");
   adapter->Shutdown();
   // Shutting down a second time must have no further effect.
   adapter->Shutdown();
   EXPECT_TRUE(adapter->IsShutDown());
   // The stub was made while the adapter still worked. It fails at the call, before anything
   // reaches the transport, where even a refused attempt would have been recorded.
   EXPECT_THROW(si->RetrieveServiceContent(), Ferun::SoapException);
   EXPECT_TRUE(transport->requests.empty());
}

} // namespace

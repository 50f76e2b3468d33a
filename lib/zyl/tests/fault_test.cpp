/*
 * Faults from the server: each arrives as the exception of its type, caught by the handler of
 * any base, with the server's message and its members.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lib/zyl/tests/support/fakeServer.h"
#include "zyl/zylTypes.h"

namespace {

using Pendrix::MakeRef;
using Pendrix::Ref;

/* Sends one call that the server answers with the fault; returns what the stub raised. */
std::exception_ptr RaiseFault(const std::string &type, const std::string &message,
                              const std::string &members = "")
{
   // The adapter is made first because making it uses up a reply of its own; the fault is then
   // queued for Login to receive. The credentials do not matter, as the transport answers from its
   // queue whatever is sent.
   auto transport = MakeRef<ZylTest::FakeTransport>();
   auto adapter = ZylTest::MakeZylAdapter(transport);
   auto sm = Ferun::CreateStub<Zyl::SessionManager>(
      Ferun::MakeMoRef(Ferun::GetMoType<Zyl::SessionManager>(), "SessionManager"), adapter);
   transport->Fault(type, message, members);
   try {
      sm->Login("root", "wrong", std::nullopt);
   } catch (...) {
      // current_exception keeps the thrown object with its real type, so a test can rethrow the
      // same one several times against different handlers.
      return std::current_exception();
   }
   // Null means that Login returned normally. The tests pass the result straight to
   // std::rethrow_exception, which requires a non-null pointer, so they depend on the queued fault
   // being raised.
   return nullptr;
}

template <class E>
bool CaughtAs(std::exception_ptr e)
{
   // Catching by const reference matches E and every class publicly derived from it. The second
   // handler swallows all other exceptions, so a mismatch is a plain false and does not end the
   // test.
   try {
      std::rethrow_exception(e);
   } catch (const E &) {
      return true;
   } catch (...) {
      return false;
   }
}

TEST(ZylFault, InvalidLoginCarriesTheServersMessage)
{
   auto e = RaiseFault("InvalidLogin",
                       "Cannot complete login due to an incorrect user name or password.");
   // An exception of another type passes this handler and leaves the test body, which Google Test
   // reports as a failure.
   try {
      std::rethrow_exception(e);
   } catch (const Zyl::Fault::InvalidLogin::Exception &ex) {
      EXPECT_EQ(ex.GetFault()->GetMsg(),
                "Cannot complete login due to an incorrect user name or password.");
      // The server's faultstring has to be reachable both as the fault's msg and through what(),
      // for handlers that know only the standard exception interface.
      EXPECT_STREQ(ex.what(), "Cannot complete login due to an incorrect user name or password.");
      EXPECT_EQ(ex.GetFault()->GetDataType().GetName(), "InvalidLogin");
   }
}

// A type cannot be stored as a table value, so each row holds the CaughtAs instantiation for its
// base. The fault type itself is only a name, as it would arrive from a server.
struct HierarchyCase {
   const char *type;
   std::function<bool(std::exception_ptr)> caughtByBase;
};

TEST(ZylFault, SubtypesAreCaughtByTheirBasesHandlers)
{
   // Rows mix bases declared in Zyl and in Ferun, since a handler written for the general library
   // must also catch the API's own faults. MethodAlreadyDisabledFault, for one, has to reach a
   // RuntimeFault handler.
   const HierarchyCase cases[] = {
      {"FileNotFound", CaughtAs<Zyl::Fault::FileFault::Exception>},
      {"FileLocked", CaughtAs<Zyl::Fault::FileFault::Exception>},
      {"FileAlreadyExists", CaughtAs<Zyl::Fault::FileFault::Exception>},
      {"FileNotWritable", CaughtAs<Zyl::Fault::FileFault::Exception>},
      {"NotAuthenticated", CaughtAs<Zyl::Fault::NoPermission::Exception>},
      {"NoPermission", CaughtAs<Ferun::Fault::SecurityError::Exception>},
      {"InvalidLogin", CaughtAs<Zyl::Fault::ZylFault::Exception>},
      {"InvalidDatastorePath", CaughtAs<Zyl::Fault::InvalidDatastore::Exception>},
      {"FilesystemQuiesceFault", CaughtAs<Zyl::Fault::SnapshotFault::Exception>},
      {"MethodAlreadyDisabledFault", CaughtAs<Ferun::Fault::RuntimeFault::Exception>},
      {"HostNotReachable", CaughtAs<Ferun::Fault::HostCommunication::Exception>},
      {"MethodNotFound", CaughtAs<Ferun::Fault::InvalidRequest::Exception>},
      {"InvalidType", CaughtAs<Ferun::Fault::InvalidRequest::Exception>},
      {"SystemError", CaughtAs<Ferun::Fault::RuntimeFault::Exception>},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.type);
      // One exception serves the three checks below: the row's base, then MethodFault, then the
      // root Pendrix::Exception.
      auto e = RaiseFault(c.type, "server text");
      EXPECT_TRUE(c.caughtByBase(e));
      EXPECT_TRUE(CaughtAs<Ferun::MethodFault::Exception>(e));
      EXPECT_TRUE(CaughtAs<Pendrix::Exception>(e));
   }
   // The other direction: a FileNotFound must not match its sibling FileLocked, nor RuntimeFault,
   // which is a different branch under MethodFault.
   auto fileNotFound = RaiseFault("FileNotFound", "x");
   EXPECT_FALSE(CaughtAs<Zyl::Fault::FileLocked::Exception>(fileNotFound));
   EXPECT_FALSE(CaughtAs<Ferun::Fault::RuntimeFault::Exception>(fileNotFound));
}

TEST(ZylFault, UnknownFaultTypeIsAMethodFaultWithTheServersText)
{
   for (const char *type : {"SomeFutureFault", "AboutInfo" /* known but not a fault */}) {
      SCOPED_TRACE(type);
      // Fault pastes the message into the XML as it is, so the ampersand is escaped here and must
      // be read back as a bare &. The extra member has no place in a plain MethodFault and must
      // not stop the fault from being read.
      auto e = RaiseFault(type, "Something new &amp; odd.", "<member>1</member>");
      try {
         // RuntimeFault is caught first because it derives from MethodFault; with the handlers
         // swapped, the more general one would take both.
         std::rethrow_exception(e);
      } catch (const Ferun::Fault::RuntimeFault::Exception &) {
         ADD_FAILURE() << "caught as a known fault";
      } catch (const Ferun::MethodFault::Exception &ex) {
         // Comparing the addresses of the type objects demands exactly MethodFault, where a cast
         // or a handler would accept a subtype as well.
         EXPECT_EQ(&ex.GetFault()->GetDataType(), &Ferun::MethodFault::StaticType());
         EXPECT_EQ(ex.GetFault()->GetMsg(), "Something new & odd.");
      }
   }
}

TEST(ZylFault, FaultMembersAreRead)
{
   try {
      std::rethrow_exception(RaiseFault("MethodNotFound", "m",
                                        "<receiver type=\"HostSystem\">host-1</receiver>"
                                        "<method>QueryChangedDiskAreas</method>"));
   } catch (const Ferun::Fault::MethodNotFound::Exception &ex) {
      EXPECT_EQ(ex.GetFault()->GetReceiver()->GetTypeName(), "HostSystem");
      EXPECT_EQ(ex.GetFault()->GetMethod(), "QueryChangedDiskAreas");
   }
   try {
      std::rethrow_exception(
         RaiseFault("ManagedObjectNotFound", "gone", "<obj type=\"Vm.Snapshot\">snap-1</obj>"));
   } catch (const Ferun::Fault::ManagedObjectNotFound::Exception &ex) {
      // ToString joins type name and identifier with a colon.
      EXPECT_EQ(ex.GetFault()->GetObj()->ToString(), "Vm.Snapshot:snap-1");
   }
   try {
      std::rethrow_exception(RaiseFault("SSPIChallenge", "again",
                                        "<base64Token>Y2hhbGxlbmdl</base64Token>"));
   } catch (const Zyl::Fault::SSPIChallenge::Exception &ex) {
      EXPECT_EQ(ex.GetFault()->GetBase64Token(), "Y2hhbGxlbmdl");
   }
   try {
      std::rethrow_exception(RaiseFault(
         "SystemError", "no ticket",
         "<faultMessage><key>com.tarnex.zyl.host.unavailableMode.noNFCTicket</key>"
         "</faultMessage>"));
   } catch (const Ferun::Fault::SystemError::Exception &ex) {
      // faultMessage is an array that is null when the server sends none, so it is asserted before
      // its first entry is read.
      ASSERT_TRUE(ex.GetFault()->GetFaultMessage());
      EXPECT_EQ((*ex.GetFault()->GetFaultMessage())[0]->GetKey(),
                "com.tarnex.zyl.host.unavailableMode.noNFCTicket");
   }
   /* A fault without its required member cannot be read. */
   EXPECT_TRUE(CaughtAs<Ferun::SoapException>(RaiseFault("SSPIChallenge", "again")));
}

TEST(ZylFault, ClientMadeFaultsRaiseAsTheirType)
{
   // No server takes part from here on. The exception built from a text makes its own SystemError
   // fault and stores the text as its msg.
   try {
      throw Ferun::Fault::SystemError::Exception("Internal error");
   } catch (const Ferun::MethodFault::Exception &ex) {
      EXPECT_EQ(ex.GetFault()->GetMsg(), "Internal error");
      EXPECT_EQ(&ex.GetFault()->GetDataType(), &Ferun::Fault::SystemError::StaticType());
   }
   try {
      throw Zyl::Fault::NotFound::Exception();
   } catch (const Zyl::Fault::ZylFault::Exception &ex) {
      // Without a message, what() falls back to the fault's type name, so a log line is never
      // blank.
      EXPECT_STREQ(ex.what(), "NotFound");
   }
   auto fault = MakeRef<Zyl::Fault::TaskInProgress>();
   fault->SetTask(Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Task>(), "task-9"));
   try {
      // Throw wraps an existing fault object in the exception of its type, so the task reference
      // set above is still there for the handler.
      fault->Throw();
   } catch (const Zyl::Fault::TaskInProgress::Exception &ex) {
      EXPECT_EQ(ex.GetFault()->GetTask()->GetId(), "task-9");
   }
}

} // namespace

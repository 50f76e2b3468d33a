/*
 * Fault texts by table: the exact-type texts, the kind texts with their details, the order in
 * which later rules replace earlier ones, and the three branches of ExceptionToMessage.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ferun/ferunFaults.h"
#include "kltSdkClient/faultMessage.h"
#include "kltSdkClient/kltSdkException.h"
#include "zyl/zylTypes.h"

namespace {

using Pendrix::MakeRef;
using Pendrix::Ref;

// Checks the text that a fault or an exception is turned into, mostly by table. Each row holds a
// factory and the expected text; the parameterized test builds the fault, passes it through
// FaultToMessage and compares the whole string. Three tables run through that same test, and the
// plain tests at the end feed exceptions to ExceptionToMessage instead. Faults built by Make carry
// this server message, so a row that expects another text shows that a rule replaced it, and a row
// that expects this text shows that none did.
const char kServerMessage[] = "the server's own message";

// Returns the base reference type, so Make<X> can be named directly as the factory of a row
// whatever fault type X is.
template <class Fault>
Ref<Ferun::MethodFault> Make()
{
   Ref<Fault> fault = MakeRef<Fault>();
   fault->SetMsg(kServerMessage);
   return fault;
}

std::string MessageOf(const Ref<Ferun::MethodFault> &fault)
{
   // The output starts with a text no row expects. If FaultToMessage left it untouched or appended
   // to it, the comparison would fail, even for the row whose expected text is empty.
   std::string message = "stale";
   KltSdkClient::FaultToMessage(*fault, message);
   return message;
}

struct FaultCase {
   const char *name;
   // A factory and not a ready fault: the tables are namespace-scope constants, and this way the
   // fault objects are made inside the running test rather than during static initialization.
   std::function<Ref<Ferun::MethodFault>()> make;
   std::string message;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, so a
// failure names the row instead of dumping the bytes of the struct.
void PrintTo(const FaultCase &c, std::ostream *os)
{
   *os << c.name;
}

class FaultMessage : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultMessage, Text)
{
   EXPECT_EQ(MessageOf(GetParam().make()), GetParam().message);
}

// The name becomes part of the test name, as in ExactType/FaultMessage.Text/SystemError.
// GoogleTest accepts only letters, digits and underscores there, and a name may occur only once
// within a table.
std::string CaseName(const testing::TestParamInfo<FaultCase> &info)
{
   return info.param.name;
}

// These rows all use Make, so each fault arrives with the server's message and the fixed text has
// to win over it. Punctuation counts in the comparison: the ConcurrentAccess text ends without a
// full stop.
const FaultCase kExactTypes[] = {
   {"HostCommunication", Make<Ferun::Fault::HostCommunication>, "Host communication error."},
   {"HostNotConnected", Make<Ferun::Fault::HostNotConnected>, "No connection to host established."},
   {"HostNotReachable", Make<Ferun::Fault::HostNotReachable>, "Host is unreachable."},
   {"InvalidRequest", Make<Ferun::Fault::InvalidRequest>, "Invalid request."},
   {"InvalidType", Make<Ferun::Fault::InvalidType>, "Invalid type."},
   {"NotImplemented", Make<Ferun::Fault::NotImplemented>, "This operation is not implemented."},
   {"NotSupported", Make<Ferun::Fault::NotSupported>, "This operation is not supported."},
   {"RequestCanceled", Make<Ferun::Fault::RequestCanceled>, "The request has been canceled."},
   {"SystemError", Make<Ferun::Fault::SystemError>, "System error."},
   {"InvalidLogin", Make<Zyl::Fault::InvalidLogin>, "Invalid user name or password."},
   {"NoPermission", Make<Zyl::Fault::NoPermission>, "No permission to perform this action."},
   {"FilesystemQuiesceFault", Make<Zyl::Fault::FilesystemQuiesceFault>,
    "Could not quiesce file system."},
   {"ApplicationQuiesceFault", Make<Zyl::Fault::ApplicationQuiesceFault>,
    "Custom pre-freeze script failed."},
   {"ConcurrentAccess", Make<Zyl::Fault::ConcurrentAccess>,
    "Resource is locked by another task or process"},
};
INSTANTIATE_TEST_SUITE_P(ExactType, FaultMessage, testing::ValuesIn(kExactTypes), CaseName);

// Ends inside an open parenthesis and with a space, because the rows append the quoted method
// name, the type and the closing parenthesis. They wrap it in std::string since two character
// arrays cannot be added.
const char kUpgradePrefix[] =
   "Your Morhallen or the Hyx server hosting the virtual machine you are dealing with needs to "
   "be upgraded to work with this version of DRUSK. (DRUSK attempted to invoke the method ";

const FaultCase kKinds[] = {
   {"ManagedObjectNotFoundWithReference",
    [] {
       auto fault = MakeRef<Ferun::Fault::ManagedObjectNotFound>();
       // Both details in the expected text come from this reference: the type name without its
       // namespace, and the identifier vm-42. The next row leaves the reference unset and gets a
       // general sentence instead.
       fault->SetObj(Ferun::MakeMoRef(Ferun::GetMoType<Zyl::VirtualMachine>(), "vm-42"));
       return Ref<Ferun::MethodFault>(fault);
    },
    "The managed object of type \"VirtualMachine\" identified by the MoRef \"vm-42\" could not "
    "be found."},
   {"ManagedObjectNotFoundWithoutReference", Make<Ferun::Fault::ManagedObjectNotFound>,
    "A managed object (virtual machine/snapshot) could not be found."},
   {"AlreadyExistsWithName",
    [] {
       auto fault = MakeRef<Zyl::Fault::AlreadyExists>();
       fault->SetName("vm1");
       return Ref<Ferun::MethodFault>(fault);
    },
    "The object/virtual machine \"vm1\" already exists."},
   {"AlreadyExistsWithoutName", Make<Zyl::Fault::AlreadyExists>,
    "The object/virtual machine \"<unknown>\" already exists."},
   {"InvalidDatastoreWithName",
    [] {
       auto fault = MakeRef<Zyl::Fault::InvalidDatastore>();
       // With a name set, the text quotes ds1; the row after this one has no name, and <unknown>
       // stands in its place.
       fault->SetName("ds1");
       return Ref<Ferun::MethodFault>(fault);
    },
    "The datastore name \"ds1\" is invalid."},
   {"InvalidDatastorePathIsOfItsKind", Make<Zyl::Fault::InvalidDatastorePath>,
    "The datastore name \"<unknown>\" is invalid."},
   {"InvalidArgumentWithProperty",
    [] {
       auto fault = MakeRef<Ferun::Fault::InvalidArgument>();
       fault->SetInvalidProperty("spec.disk");
       return Ref<Ferun::MethodFault>(fault);
    },
    "Invalid argument: spec.disk. (Is the disk part of the snapshot you are trying to mount?)"},
   {"InvalidArgumentWithoutProperty", Make<Ferun::Fault::InvalidArgument>,
    "Invalid argument: <unknown>. (Is the disk part of the snapshot you are trying to mount?)"},
   {"LeaseFault", Make<Zyl::Fault::LeaseFault>, "Generic block list error code."},
   {"FileNotFound",
    [] {
       auto fault = MakeRef<Zyl::Fault::FileNotFound>();
       fault->SetFile("[ds1] vm/vm.tvdk");
       return Ref<Ferun::MethodFault>(fault);
    },
    "File not found: \"[ds1] vm/vm.tvdk\""},
   /* An exact-type rule (InvalidRequest) does not match the derived type; the kind rule does. */
   {"MethodNotFound",
    [] {
       auto fault = MakeRef<Ferun::Fault::MethodNotFound>();
       fault->SetMethod("QueryChangedDiskAreas");
       // Only the receiver's type reaches the text. The identifier vm-7 does not appear in the
       // expected string, unlike the one in the ManagedObjectNotFound row.
       fault->SetReceiver(Ferun::MakeMoRef(Ferun::GetMoType<Zyl::VirtualMachine>(), "vm-7"));
       return Ref<Ferun::MethodFault>(fault);
    },
    std::string(kUpgradePrefix) +
       "\"QueryChangedDiskAreas\" on a remote object of type \"VirtualMachine\", but this method "
       "is unknown to this object type.)"},
   {"MethodNotFoundWithoutDetails", Make<Ferun::Fault::MethodNotFound>,
    std::string(kUpgradePrefix) +
       "\"\" on a remote object of type \"\", but this method is unknown to this object type.)"},
};
INSTANTIATE_TEST_SUITE_P(Kind, FaultMessage, testing::ValuesIn(kKinds), CaseName);

// No rule replaces the text of these faults, so the fault's own message comes out. The last row
// sets no message and must give an empty text, not the starting value left by MessageOf.
const FaultCase kServerMessages[] = {
   /* Derived from an exact-type entry but not listed itself. */
   {"NotAuthenticatedDerivesFromNoPermission", Make<Zyl::Fault::NotAuthenticated>,
    kServerMessage},
   {"TaskInProgress", Make<Zyl::Fault::TaskInProgress>, kServerMessage},
   {"FileFaultOtherThanNotFound", Make<Zyl::Fault::FileLocked>, kServerMessage},
   {"RuntimeFault", Make<Ferun::Fault::RuntimeFault>, kServerMessage},
   {"NoRuleAndNoMessage", [] { return Ref<Ferun::MethodFault>(MakeRef<Zyl::Fault::NotFound>()); },
    ""},
};
INSTANTIATE_TEST_SUITE_P(ServerMessage, FaultMessage, testing::ValuesIn(kServerMessages),
                         CaseName);

std::string ExceptionMessage(const Pendrix::Exception &e)
{
   std::string message;
   KltSdkClient::ExceptionToMessage(e, message);
   return message;
}

TEST(ExceptionToMessage, FaultExceptionsUseTheFaultText)
{
   // The text given to the exception, "Cannot complete login.", is dropped because InvalidLogin
   // has a rule. TaskInProgress has none, so in the next check the exception's own text comes
   // through.
   EXPECT_EQ(ExceptionMessage(Zyl::Fault::InvalidLogin::Exception("Cannot complete login.")),
             "Invalid user name or password.");
   EXPECT_EQ(ExceptionMessage(Zyl::Fault::TaskInProgress::Exception("Task is busy.")),
             "Task is busy.");
}

TEST(ExceptionToMessage, ClientExceptionKeepsItsTextExactly)
{
   EXPECT_EQ(ExceptionMessage(KltSdkClient::KltSdkException("Cannot conect to server")),
             "Cannot conect to server");
}

TEST(ExceptionToMessage, OtherExceptionsArePrefixed)
{
   EXPECT_EQ(ExceptionMessage(Pendrix::Exception("socket closed")),
             "Other error encountered: socket closed");
   /* Only the exact client type keeps its text; a copy through the runtime is a plain one. */
   KltSdkClient::KltSdkException client("walk stopped");
   // The unique_ptr takes ownership of the raw pointer that Copy returns. The text is still "walk
   // stopped", but it now gets the prefix.
   std::unique_ptr<Pendrix::Exception> copy(client.Copy());
   EXPECT_EQ(ExceptionMessage(*copy), "Other error encountered: walk stopped");
}

} // namespace

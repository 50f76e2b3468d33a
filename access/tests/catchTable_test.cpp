/*
 * The catch table: each row is reached by an exception of its own type, a type listed here
 * that also derives from a later row keeps its own row, and the session body turns what it
 * catches into the error record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "access/catchTable.h"
#include "access/errorRecord.h"
#include "access/sessionCall.h"
#include "access/zylAccessException.h"
#include "ferun/ferunFaults.h"
#include "kltSdkClient/kltSdkException.h"
#include "zyl/zylTypes.h"

namespace {

using Pendrix::MakeRef;

// Runs raise and translates whatever it throws. TranslateCurrentException takes no argument, so it
// has to be called while the handler is still active; outside the catch block there would be no
// current exception to look at. A raise that returns normally marks the test failed and yields a
// default CallFailure.
GrixZylAccess::CallFailure Translate(const std::function<void()> &raise)
{
   try {
      raise();
   } catch (...) {
      return GrixZylAccess::TranslateCurrentException();
   }
   // ADD_FAILURE rather than FAIL, because FAIL returns without a value and so cannot be used in a
   // function that returns a CallFailure.
   ADD_FAILURE() << "nothing was raised";
   return {};
}

// One throw and what it must become. The name ends up in the generated test name, so it has to be
// unique within its table and made of letters and digits.
struct CatchCase {
   const char *name;
   // A callable, not a stored exception object: the throw expression then keeps the full type,
   // where a copy held as a base type would be sliced and reach a different row.
   std::function<void()> raise;
   uint64_t code;
   std::string message;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// CatchCase. Failures then show the case name in place of a byte dump of the struct.
void PrintTo(const CatchCase &c, std::ostream *os)
{
   *os << c.name;
}

class CatchTable : public testing::TestWithParam<CatchCase> {};

// Runs once for each entry of kRows and of kSubtypes. Both checks are EXPECT, so a wrong code does
// not hide a wrong message.
TEST_P(CatchTable, GivesTheRowsCodeAndMessage)
{
   const CatchCase &c = GetParam();
   GrixZylAccess::CallFailure failure = Translate(c.raise);
   EXPECT_EQ(failure.code, c.code);
   EXPECT_EQ(failure.message, c.message);
}

// Row03 throws with the text "bad", which does not appear here: this row composes its own message
// and puts <unknown> where the fault carries no value.
const char kInvalidArgumentText[] =
   "Invalid argument: <unknown>. (Is the disk part of the snapshot you are trying to mount?)";

// The messages come about in different ways: a fixed text that drops the thrown one (Row01), a
// text built around a property of the fault (Row02, Row10, Row14), or the thrown text passed on
// (Row04, Row05). Entries that share a number share the code but can differ in message, as the
// Row16 ones do.
const CatchCase kRows[] = {
   {"Row01NotSupported",
    [] { throw Ferun::Fault::NotSupported::Exception("server text"); }, 6,
    "This operation is not supported."},
   {"Row02InvalidDatastore",
    [] {
       // The name has to be set on the fault object, since the message is built from that
       // property. InvalidDatastorePath in kSubtypes is thrown with a text alone and gets
       // <unknown> in the same place.
       auto fault = MakeRef<Zyl::Fault::InvalidDatastore>();
       fault->SetName("ds1");
       throw Zyl::Fault::InvalidDatastore::Exception(fault);
    },
    4, "The datastore name \"ds1\" is invalid."},
   {"Row03InvalidArgument", [] { throw Ferun::Fault::InvalidArgument::Exception("bad"); }, 3,
    kInvalidArgumentText},
   {"Row04InvalidName", [] { throw Zyl::Fault::InvalidName::Exception("name text"); }, 3,
    "name text"},
   {"Row05TaskInProgress", [] { throw Zyl::Fault::TaskInProgress::Exception("busy"); }, 5, "busy"},
   {"Row06InvalidLogin",
    [] { throw Zyl::Fault::InvalidLogin::Exception("Cannot complete login."); }, 3014,
    "Invalid user name or password."},
   {"Row07NoPermission", [] { throw Zyl::Fault::NoPermission::Exception("denied"); }, 3014,
    "No permission to perform this action."},
   {"Row08FileAlreadyExists", [] { throw Zyl::Fault::FileAlreadyExists::Exception("exists"); },
    12, "exists"},
   {"Row09FileLocked", [] { throw Zyl::Fault::FileLocked::Exception("locked"); }, 15, "locked"},
   {"Row10FileNotFound",
    [] {
       // Without SetFile the quotes stay empty, as FileNotFoundBeforeFileFault in kSubtypes shows.
       auto fault = MakeRef<Zyl::Fault::FileNotFound>();
       fault->SetFile("[ds] vm/a.tvdk");
       throw Zyl::Fault::FileNotFound::Exception(fault);
    },
    4, "File not found: \"[ds] vm/a.tvdk\""},
   {"Row11FileNotWritable", [] { throw Zyl::Fault::FileNotWritable::Exception("ro"); }, 11, "ro"},
   {"Row12FileFault", [] { throw Zyl::Fault::FileFault::Exception("io"); }, 13, "io"},
   {"Row13NotFound", [] { throw Zyl::Fault::NotFound::Exception("missing"); }, 2000, "missing"},
   {"Row14AlreadyExists",
    [] {
       auto fault = MakeRef<Zyl::Fault::AlreadyExists>();
       fault->SetName("vm1");
       throw Zyl::Fault::AlreadyExists::Exception(fault);
    },
    23, "The object/virtual machine \"vm1\" already exists."},
   {"Row15MethodAlreadyDisabled",
    [] { throw Zyl::Fault::MethodAlreadyDisabledFault::Exception("disabled"); }, 20005,
    "disabled"},
   {"Row16RuntimeException", [] { throw Pendrix::Exception("boom"); }, 1,
    "Other error encountered: boom"},
   {"Row16ClientException",
    [] { throw KltSdkClient::KltSdkException("Fail to get datacenter"); }, 1,
    "Fail to get datacenter"},
   {"Row16UnlistedFault", [] { throw Ferun::Fault::HostNotReachable::Exception("x"); }, 1,
    "Host is unreachable."},
   {"Row16UnlistedFaultWithoutRule",
    [] { throw Zyl::Fault::SnapshotFault::Exception("snapshot failed"); }, 1, "snapshot failed"},
   {"Row17RootError", [] { throw VmRootError("root error text"); }, 1, "root error text"},
   {"Row18AccessException",
    [] { throw GrixZylAccess::ZylAccessException(20, "Not a Morhallen"); }, 20,
    "Not a Morhallen"},
   {"Row19StandardException", [] { (void)std::stoi("not a port"); }, 1,
    "Unknown error occurred."},
   {"Row19AnythingElse", [] { throw 42; }, 1, "Unknown error occurred."},
};

// The lambda replaces the numeric index in the test name, giving
// Rows/CatchTable.GivesTheRowsCodeAndMessage/Row01NotSupported, which can be used in a test
// filter.
INSTANTIATE_TEST_SUITE_P(Rows, CatchTable, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<CatchCase> &info) {
                            return std::string(info.param.name);
                         });

/* Types that derive from a row further down (or from another listed type) keep the first. */
const CatchCase kSubtypes[] = {
   {"FileNotFoundBeforeFileFault", [] { throw Zyl::Fault::FileNotFound::Exception("nf"); }, 4,
    "File not found: \"\""},
   {"FileLockedBeforeFileFault", [] { throw Zyl::Fault::FileLocked::Exception("l"); }, 15, "l"},
   {"NotSupportedBeforeRuntimeException",
    [] { throw Ferun::Fault::NotSupported::Exception("x"); }, 6,
    "This operation is not supported."},
   {"DatastorePathTakesInvalidDatastore",
    [] { throw Zyl::Fault::InvalidDatastorePath::Exception("p"); }, 4,
    "The datastore name \"<unknown>\" is invalid."},
   {"NotAuthenticatedTakesNoPermission",
    [] { throw Zyl::Fault::NotAuthenticated::Exception("session gone"); }, 3014,
    "session gone"},
   {"DerivedClientExceptionIsPlainRuntime",
    [] {
       // KltSdkException itself gives its bare text (Row16ClientException), while this subclass
       // gets the "Other error encountered: " prefix of a plain Pendrix::Exception. Deriving from
       // the client exception is therefore not enough to get the bare text.
       struct DerivedClientException : KltSdkClient::KltSdkException {
          using KltSdkException::KltSdkException;
       };
       throw DerivedClientException("walk failed");
    },
    1, "Other error encountered: walk failed"},
};

INSTANTIATE_TEST_SUITE_P(Subtypes, CatchTable, testing::ValuesIn(kSubtypes),
                         [](const testing::TestParamInfo<CatchCase> &info) {
                            return std::string(info.param.name);
                         });

// An access exception normally hands its own code through, as 20 does in Row18. Code 0 is raised
// to 1 so that the failure is not reported with a zero code; the message stays as it was.
TEST(CatchTableCode, AccessExceptionWithoutCodeStillFails)
{
   GrixZylAccess::CallFailure failure =
      Translate([] { throw GrixZylAccess::ZylAccessException(0, "odd"); });
   EXPECT_EQ(failure.code, 1u);
   EXPECT_EQ(failure.message, "odd");
}

TEST(SessionBody, FailureStoresTheRecordAndLeavesTheResultUnset)
{
   GrixZylAccess_ErrorRecord *error = nullptr;
   const char *result = nullptr;
   // The throw leaves the lambda before the assignment, so result keeps its initial null.
   // RunSessionCall swallows the exception and hands over a new record, which the caller must
   // free.
   GrixZylAccess::RunSessionCall(&error, [&] {
      throw Zyl::Fault::InvalidLogin::Exception("Cannot complete login.");
      result = "never";
   });
   EXPECT_EQ(result, nullptr);
   ASSERT_NE(error, nullptr);
   EXPECT_EQ(error->code, 3014u);
   EXPECT_STREQ(error->message, "Invalid user name or password.");
   GrixZylAccess::FreeErrorRecord(error);
}

TEST(SessionBody, SuccessStoresNullOverAnOlderRecordWithoutReleasingIt)
{
   // A second pointer to the record is kept because the successful call overwrites error with
   // null; without older nothing could read or free it afterwards.
   GrixZylAccess_ErrorRecord *older = GrixZylAccess::NewErrorRecord(4, "older");
   GrixZylAccess_ErrorRecord *error = older;
   int result = 0;
   GrixZylAccess::RunSessionCall(&error, [&] { result = 7; });
   EXPECT_EQ(result, 7);
   EXPECT_EQ(error, nullptr);
   EXPECT_STREQ(older->message, "older"); /* still the caller's */
   GrixZylAccess::FreeErrorRecord(older);
}

TEST(SessionBody, RunsUnderTheApplicationLock)
{
   Pendrix::Ref<Pendrix::System::Scheduler> scheduler = Pendrix::Service::GetApp()->GetScheduler();
   bool lockedElsewhere = true;
   GrixZylAccess::RunSessionCall(nullptr, [&] {
      /* The lock is recursive, so only another thread can tell whether it is held. */
      std::thread probe([&] {
         lockedElsewhere = !scheduler->TryLock();
         // If the probe does get the lock it must give it back on its own thread, or later session
         // calls would block.
         if (!lockedElsewhere) {
            scheduler->Unlock();
         }
      });
      // Joined inside the body, so the attempt happens while the call is still running. After the
      // return the lock could be free again and the result would say nothing.
      probe.join();
   });
   EXPECT_TRUE(lockedElsewhere);
}

// There is nothing to compare: the test passes when the call returns, and an escaping exception or
// a write through the null pointer would fail it.
TEST(SessionBody, NullErrorArgumentIsSafe)
{
   GrixZylAccess::RunSessionCall(nullptr, [] { throw std::runtime_error("x"); });
}

} // namespace

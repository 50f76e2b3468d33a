/*
 * Crypto keys of a first-class disk on the host that serves it, against the simulator's hosts
 * (crypto states, crypto managers of both kinds, scripted key results) with the sleep
 * replaced, so that the waits for the safe state are counted rather than slept.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "controllers/diskNfcTicket.h"
#include "controllers/diskSpec.h"
#include "controllers/harbexObjectSpecController.h"
#include "pendrix/captureSink.h"
#include "pendrix/sleep.h"
#include "support/controllerSim.h"

namespace ControllerTest {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using YoxRuveDodCommon::Controller::DiskSpec;
using YoxRuveDodCommon::Controller::HarbexObjectSpecController;

// The thumbprints of host-1 and host-2, different in the last byte alone. Pairing one host's name
// with the other's thumbprint shows that both have to match.
constexpr char kT1[] = "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:01";
constexpr char kT2[] = "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:02";

/* host-1 serves the datastore's tickets; the others are found by name and thumbprint only. */
constexpr char kHosts[] = R"({
  "server": {"apiType": "Morhallen"},
  "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
  "rootFolder": {"children": [{"kind": "datacenter", "id": "datacenter-1", "name": "DC",
    "datastoreFolder": {"children": [{"kind": "datastore", "id": "datastore-1", "name": "ds1"}]},
    "hostFolder": {"children": [
      {"kind": "host", "id": "host-1", "name": "hyx01.zyl.local", "cryptoState": "safe",
       "thumbprint": "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:01",
       "datastores": ["datastore-1"]},
      {"kind": "host", "id": "host-2", "name": "fd00::21", "cryptoState": "prepared",
       "cryptoSafeAfterReads": 2,
       "thumbprint": "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:02",
       "datastores": ["datastore-1"]},
      {"kind": "host", "id": "host-3", "name": "nothumb.zyl.local", "datastores": ["datastore-1"]},
      {"kind": "host", "id": "host-4", "name": "plain.zyl.local", "cryptoManager": "plain",
       "thumbprint": "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:04",
       "datastores": ["datastore-1"]},
      {"kind": "host", "id": "host-5", "name": "nokms.zyl.local", "cryptoManager": null,
       "thumbprint": "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:05",
       "datastores": ["datastore-1"]},
      {"kind": "host", "id": "host-6", "name": "gone.zyl.local",
       "thumbprint": "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:06",
       "datastores": [{"id": "datastore-1", "mounted": false}]}]}}]},
  "firstClassDisks": [
    {"id": "fcd-enc", "name": "e", "datastore": "datastore-1", "fileName": "[ds1] fcd/enc.tvdk",
     "keyId": "key-1"}]
})";

// At file scope because RecordSleep is a free function and cannot reach the fixture. SetUp clears
// it, or waits of an earlier test would be counted again.
std::vector<uint64_t> gSleeps;

// Returns at once, so a wait of ten seconds costs the test no time. The values are microseconds:
// 1000000 is one second.
void RecordSleep(uint64_t usecs)
{
   gSleeps.push_back(usecs);
}

// Every test starts with a disk spec for the encrypted disk, the recording sleep in place and
// verbose logging on, which the log comparisons rely on.
class HarbexCryptoKeysTest : public ControllerTest {
protected:
   static void SetUpTestSuite() { sim = new ControllerSim(kHosts); }
   void SetUp() override
   {
      // The base set-up has to come first, since the controller and the log level below use conn.
      ControllerTest::SetUp();
      gSleeps.clear();
      // The previous function is kept so that TearDown can put it back; the replacement is global
      // and would otherwise reach later tests.
      mSavedSleep = Pendrix::System::SetSleepFunction(&RecordSleep);
      YoxRuveDodSpec spec{};
      spec.specType = YOXRUVEDOD_SPEC_HARBEX_OBJECT;
      spec.u.harbexObject = {"fcd-enc", "datastore-1", nullptr};
      mController = std::make_unique<HarbexObjectSpecController>(spec, conn.get(), nullptr);
      mController->CreateDiskSpec(disk, "", false, nullptr);
      ASSERT_TRUE(disk);
      mLevel = std::make_unique<LogLevelScope>(conn->GetLogger(), Pendrix::Service::kLogVerbose);
      // Marked last, so that the calls made while creating the disk spec do not enter the counts
      // and arguments a test checks.
      sim->Mark();
   }
   void TearDown() override
   {
      // The order matters: the log level goes while the connection's logger exists, and the disk
      // spec before its controller. Releasing the disk spec may still remove a key from a host, so
      // the recording sleep and the base fixture's state stay until that is done.
      mLevel.reset();
      disk.reset();
      mController.reset();
      Pendrix::System::SetSleepFunction(mSavedSleep);
      ControllerTest::TearDown();
   }

   /* The control state's part that lists the keys pushed per host and tag. */
   std::string HostKeys()
   {
      // Cuts the state from the hostKeys section to its end, so text ahead of that section cannot
      // satisfy a search for a host or tag.
      std::string state = sim->Sim().State();
      size_t at = state.find("\"hostKeys\"");
      return at == std::string::npos ? "" : state.substr(at);
   }

   std::unique_ptr<DiskSpec> disk;

private:
   std::unique_ptr<HarbexObjectSpecController> mController;
   std::unique_ptr<LogLevelScope> mLevel;
   Pendrix::System::SleepFunction mSavedSleep = nullptr;
};

// The prefix of the log lines written by the push. Tests compare whole lines, so it has to equal
// the logged text exactly.
constexpr char kPush[] = "YoxRuveDodCommon::Controller::HarbexObjectDiskSpec::PushCryptoKeyToHost";
// Ends at the opening bracket, just before the number of attempts left. It must match the logged
// message letter for letter, spelling included, or WaitLines finds nothing.
constexpr char kWait[] = "`anonymous-namespace'::GetHostCryptoManager: waiting for host entering "
                         "cytpto safe state. (";

/* The lines of the wait for the safe state. */
std::vector<std::string> WaitLines(const Pendrix::Service::ScopedLogCapture &capture)
{
   std::vector<std::string> waits;
   for (const std::string &line : capture->GetLines("zylaccess")) {
      // True when the line starts with kWait: rfind with position 0 can match at the beginning
      // only, without searching the rest of the line.
      if (line.rfind(kWait, 0) == 0) {
         waits.push_back(line);
      }
   }
   return waits;
}

TEST_F(HarbexCryptoKeysTest, ASafeHostTakesTheKeyAtOnce)
{
   Pendrix::Service::ScopedLogCapture capture;
   /* The thumbprint in other letter case matches. */
   std::string lower = kT1;
   // The cast to unsigned char is needed because tolower is undefined for negative values other
   // than EOF.
   for (char &c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
   }
   disk->PushCryptoKeyToHost("HYX01.zyl.local", lower, "tag-1");
   // A host already in the safe state needs neither a key configured nor a wait; the push goes out
   // directly.
   EXPECT_EQ(Count("ConfigureCryptoKey"), 0u);
   EXPECT_THAT(gSleeps, IsEmpty());
   EXPECT_THAT(sim->Arguments("PushKeysWithTag"), ElementsAre(HasSubstr("tag=tag-1")));
   EXPECT_THAT(HostKeys(), AllOf(HasSubstr("host-1"), HasSubstr("tag-1"), HasSubstr("key-1")));
   // The exact pair of lines shows that nothing else was logged, and that the message repeats the
   // host name as the caller wrote it, not as the inventory has it.
   EXPECT_THAT(capture->GetLines("zylaccess"),
               ElementsAre(std::string(kPush) + ":UUID tag for key: tag-1.",
                           std::string(kPush) + ": Sent key to the host HYX01.zyl.local."));

   // The removal finds the key by the tag it was pushed with.
   disk->RemoveCryptoKeyFromHost("hyx01.zyl.local", kT1, "tag-1");
   EXPECT_THAT(HostKeys(), Not(HasSubstr("tag-1")));
}

TEST_F(HarbexCryptoKeysTest, AHostTurningSafeAtTheThirdPoll)
{
   Pendrix::Service::ScopedLogCapture capture;
   /* The host names itself by its IPv6 address; the caller writes it between brackets. */
   disk->PushCryptoKeyToHost("[fd00::21]", kT2, "tag-2");
   // A host that is only prepared is first given a key by ConfigureCryptoKey, once, and then
   // polled until it is safe.
   EXPECT_EQ(Count("ConfigureCryptoKey"), 1u);
   // Two unsafe answers cause two waits of one second, and the third poll ends the loop. The
   // number logged is what remains of ten attempts after the current one, hence 9 and then 8.
   EXPECT_THAT(gSleeps, ElementsAre(1000000u, 1000000u));
   EXPECT_THAT(WaitLines(capture), ElementsAre(std::string(kWait) + "9 attempts left)",
                                            std::string(kWait) + "8 attempts left)"));
}

TEST_F(HarbexCryptoKeysTest, AHostNeverSafeIsPolledTenTimesAndUsedAnyway)
{
   // A null count means that host-2 never turns safe, so the attempts run out.
   sim->Sim().Configure(R"({"cryptoStates": {"host-2": {"safeAfterReads": null}}})");
   Pendrix::Service::ScopedLogCapture capture;
   disk->PushCryptoKeyToHost("[FD00::21]", kT2, "tag-3");
   EXPECT_EQ(gSleeps.size(), 10u);
   std::vector<std::string> expected;
   // Ten waits log 9 down to 0. Zero attempts left is still followed by a sleep, which is why
   // there are ten sleeps and not nine.
   for (int left = 9; left >= 0; left--) {
      expected.push_back(std::string(kWait) + std::to_string(left) + " attempts left)");
   }
   EXPECT_EQ(WaitLines(capture), expected);
   // Running out of attempts is not an error: the key is pushed to the host all the same.
   EXPECT_THAT(HostKeys(), HasSubstr("tag-3"));
}

TEST_F(HarbexCryptoKeysTest, HostsThatDoNotMatchOrHaveNoKmsManager)
{
   // The first four cases fail in the search: a host without a thumbprint does not match an empty
   // one, an unmounted datastore rules its host out, a wrong thumbprint is refused, and an IPv6
   // name needs its brackets. The last two hosts are found, but their crypto manager is of the
   // plain kind or null, and both give the same message.
   struct Case {
      const char *host;
      std::string thumbprint;
      std::string refusal;
   } cases[] = {
      {"nothumb.zyl.local", "", "cannot find the host"},
      {"gone.zyl.local", "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:06",
       "cannot find the host"},
      {"hyx01.zyl.local", kT2, "cannot find the host"},
      {"fd00::21", kT2, "cannot find the host"},
      {"plain.zyl.local", "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:04",
       "cannot cast the crypto manager to CryptoManagerHostKMS"},
      {"nokms.zyl.local", "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:05",
       "cannot cast the crypto manager to CryptoManagerHostKMS"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(RefusalOf([&] { disk->PushCryptoKeyToHost(c.host, c.thumbprint, "t"); }),
                c.refusal)
         << c.host;
      // Removal finds its host the same way and raises the same errors, although a removal that
      // the host itself refuses is just logged.
      EXPECT_EQ(RefusalOf([&] { disk->RemoveCryptoKeyFromHost(c.host, c.thumbprint, "t"); }),
                c.refusal)
         << c.host;
   }
   /* No host name and no key host kept. */
   EXPECT_EQ(RefusalOf([&] { disk->RemoveCryptoKeyFromHost("", "", "t"); }),
             "cannot find the host");
   // None of the refusals got as far as a key request to a host.
   EXPECT_EQ(Count("PushKeysWithTag") + Count("RemoveKeysWithTag"), 0u);
}

TEST_F(HarbexCryptoKeysTest, RefusedPushRaisesAndRefusedRemovalDoesNot)
{
   // The push fails without a reason and the removal with one, so both forms of the log message
   // appear below.
   sim->Sim().Configure(R"({"cryptoKeyResults": {
                               "push": {"success": false, "reason": null},
                               "remove": {"success": false, "reason": "busy"}}})");
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_EQ(RefusalOf([&] { disk->PushCryptoKeyToHost("hyx01.zyl.local", kT1, "t"); }),
             "Cannot push crypto key to host");
   disk->RemoveCryptoKeyFromHost("hyx01.zyl.local", kT1, "t");
   const std::string remove =
      "YoxRuveDodCommon::Controller::HarbexObjectDiskSpec::RemoveCryptoKeyFromHost";
   // The third line shows that the push catches its own exception, logs it and raises it again. A
   // null reason is logged as "Unknown Error", a given one as it stands. The removal logs its
   // failure and returns normally.
   EXPECT_THAT(capture->GetLines("zylaccess"),
               ElementsAre(std::string(kPush) + ":UUID tag for key: t.",
                           std::string(kPush) + ": Send key id to the host hyx01.zyl.local "
                                                "failed. Reason: Unknown Error.",
                           std::string(kPush) + ": failed to send key: got unexpected exception.",
                           remove + ": removing the key id from the host 'hyx01.zyl.local'.",
                           remove + ":UUID tag for key: t.",
                           remove + ": Remove key id from the host hyx01.zyl.local failed. "
                                    "Reason: busy."));

   // An answer without any results counts as a failed push, so the caller is not told that a key
   // arrived. The removal has to cope with the empty list and return without an exception.
   sim->Sim().Configure(R"({"cryptoKeyResults": {"push": [], "remove": []}})");
   EXPECT_EQ(RefusalOf([&] { disk->PushCryptoKeyToHost("hyx01.zyl.local", kT1, "t"); }),
             "Cannot push crypto key to host");
   disk->RemoveCryptoKeyFromHost("hyx01.zyl.local", kT1, "t");
}

TEST_F(HarbexCryptoKeysTest, AFaultOfTheRemovalIsOnlyLogged)
{
   // Here the operation itself faults, whereas in the previous test it answered with an
   // unsuccessful result.
   sim->Sim().Configure(R"({"rules": [{"operation": "RemoveKeysWithTag",
                                      "fault": {"type": "NotFound"}}]})");
   Pendrix::Service::ScopedLogCapture capture;
   disk->RemoveCryptoKeyFromHost("hyx01.zyl.local", kT1, "t");
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains("YoxRuveDodCommon::Controller::HarbexObjectDiskSpec::"
                        "RemoveCryptoKeyFromHost: Failed to remove the key id from the host "
                        "hyx01.zyl.local. Ignore the error."));
   sim->Sim().Configure(R"({"rules": [{"operation": "PushKeysWithTag",
                                      "fault": {"type": "NotFound", "message": "no key"}}]})");
   // The host's own fault reaches the caller with its type intact and is not turned into "Cannot
   // push crypto key to host". It is logged on the way, with the fault's message.
   EXPECT_THROW(disk->PushCryptoKeyToHost("hyx01.zyl.local", kT1, "t"),
                Zyl::Fault::NotFound::Exception);
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains(AllOf(HasSubstr(std::string(kPush) + ": failed to send key: "),
                              HasSubstr("no key"))));
}

TEST_F(HarbexCryptoKeysTest, ATicketWithPushKeepsTheKeyUntilItsRelease)
{
   std::unique_ptr<YoxRuveDodCommon::DiskNfcTicket> ticket;
   // No tag is passed in: the ticket makes its own, starting with "Grix-", and remembers that a
   // key was pushed under it.
   disk->GetNfcTicket(ticket, true, true);
   ASSERT_TRUE(ticket);
   ASSERT_TRUE(ticket->IsKeyPushed());
   EXPECT_EQ(ticket->GetClientTag().rfind("Grix-", 0), 0u) << ticket->GetClientTag();
   EXPECT_THAT(HostKeys(), AllOf(HasSubstr("host-1"), HasSubstr(ticket->GetClientTag())));
   // Copied because the ticket is moved away next and destroyed with the disk spec, while the
   // checks still need the tag.
   std::string tag = ticket->GetClientTag();

   /* Kept by the disk spec: the key host is the ticket's, and the release removes the key. */
   disk->SetDiskSpecRecord(std::move(ticket));
   // The disk spec takes the key host from the ticket it was given, so the later removal needs no
   // host name from the caller.
   EXPECT_EQ(disk->GetKeyHost().hostName, "hyx01.zyl.local");
   // Destroying the disk spec releases the ticket and with it the key. TearDown resets the same
   // pointer again, which does nothing on an empty one.
   disk.reset();
   EXPECT_THAT(HostKeys(), Not(HasSubstr(tag)));
   // Exactly one removal, with the tag of the push: the key is neither left on the host nor
   // removed twice.
   EXPECT_THAT(sim->Arguments("RemoveKeysWithTag"), ElementsAre(HasSubstr("tag=" + tag)));
}

} // namespace
} // namespace ControllerTest

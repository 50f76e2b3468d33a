/*
 * The first-class disk spec against the simulator: the choice of the backing at creation,
 * the datastore path, change ids, NFC tickets with the thumbprint store, and the SAN and
 * hot-add checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controllers/diskSpec.h"
#include "controllers/diskSpecImpl.h"
#include "controllers/harbexObjectSpecController.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/stubs.h"
#include "pendrix/captureSink.h"
#include "ssl/sslIdDb.h"
#include "support/controllerSim.h"

namespace ControllerTest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using YoxRuveDodCommon::Controller::DiskSpec;
using YoxRuveDodCommon::Controller::HarbexObjectSpecController;

// Twenty colon-separated bytes, the same text as the "thumbprint" of host-1 in kDisks. The ticket
// test expects it in the log and in the memory DB without ever configuring it in the ticket, so
// the two copies must change together.
constexpr char kHostThumbprint[] =
   "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01";

// The values are chosen around limits. ds1 takes files up to 104857600 bytes, which is 100 * 1024
// * 1024: fcd-a with 99 MB fits, while fcd-big with exactly 100 MB is refused. host-1 mounts
// datastore-12 to datastore-14 but not datastore-15, so "far" is out of reach for vm-1; fcd-fp
// lies on ds1 and only its parent lies on "far". The file name of fcd-bad has no closing bracket.
// Of fcd-a's snapshots, s-nopath has no file name, s-lost names a file outside the disk's chain
// and s-base names its parent.
constexpr char kDisks[] = R"({
  "server": {"apiType": "Morhallen"},
  "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
  "rootFolder": {"children": [{"kind": "datacenter", "id": "datacenter-1", "name": "DC",
    "datastoreFolder": {"children": [
      {"kind": "datastore", "id": "datastore-12", "name": "ds1", "maxFileSize": 104857600},
      {"kind": "datastore", "id": "datastore-13", "name": "nebbds", "type": "nebb"},
      {"kind": "datastore", "id": "datastore-14", "name": "dreends", "type": "dreen"},
      {"kind": "datastore", "id": "datastore-15", "name": "far"}]},
    "hostFolder": {"children": [{"kind": "host", "id": "host-1", "name": "hyx01.zyl.local",
      "thumbprint": "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01",
      "datastores": ["datastore-12", "datastore-13", "datastore-14"]}]},
    "vmFolder": {"children": [{"kind": "vm", "id": "vm-1", "name": "proxy", "host": "host-1"}]}}]},
  "firstClassDisks": [
    {"id": "fcd-a", "name": "a", "datastore": "datastore-12", "fileName": "[ds1] fcd/abc.tvdk",
     "capacityInMB": 99, "changeId": "cid-now", "parents": ["[ds1] fcd/abc-base.tvdk"],
     "snapshots": [{"id": "s-nopath"}, {"id": "s-lost", "fileName": "[ds1] fcd/lost.tvdk"},
                   {"id": "s-base", "fileName": "[ds1] fcd/abc-base.tvdk",
                    "changeId": "cid-base"}]},
    {"id": "fcd-big", "name": "big", "datastore": "datastore-12",
     "fileName": "[ds1] fcd/big.tvdk", "capacityInMB": 100},
    {"id": "fcd-bad", "name": "bad", "datastore": "datastore-12",
     "fileName": "[ds1 fcd/abc.tvdk"},
    {"id": "fcd-far", "name": "far", "datastore": "datastore-15", "fileName": "[far] fcd/x.tvdk"},
    {"id": "fcd-fp", "name": "fp", "datastore": "datastore-12", "fileName": "[ds1] fcd/fp.tvdk",
     "parents": [{"fileName": "[far] fcd/fp-base.tvdk", "datastore": "datastore-15"}]},
    {"id": "fcd-nebb", "name": "n", "datastore": "datastore-13", "fileName": "[nebbds] n.tvdk"},
    {"id": "fcd-dreen", "name": "d", "datastore": "datastore-14", "fileName": "[dreends] d.tvdk"},
    {"id": "fcd-enc", "name": "e", "datastore": "datastore-12", "fileName": "[ds1] fcd/enc.tvdk",
     "keyId": "key-1"}]
})";

/* The lines of the disk spec's own methods. */
std::vector<std::string> DiskSpecLines(const Pendrix::Service::ScopedLogCapture &capture)
{
   std::vector<std::string> lines;
   for (const std::string &line : capture->GetLines("zylaccess")) {
      // Searching backwards from position 0 can match only at the start of the line, so this is a
      // prefix test. Lines that do not begin with the qualified class name, such as "Get the disk
      // path ...", are dropped.
      if (line.rfind("YoxRuveDodCommon::Controller::HarbexObjectDiskSpec::", 0) == 0) {
         lines.push_back(line);
      }
   }
   return lines;
}

class HarbexDiskSpecTest : public ControllerTest {
protected:
   // Runs once for the suite, so the tests share one simulator and whatever they configure in it.
   static void SetUpTestSuite() { sim = new ControllerSim(kDisks); }

   // Makes a controller for the given first-class disk and asks it for the disk spec. A null
   // snapshot stands for the disk's current state. The result can be null: a snapshot whose file
   // is not among the disk's backings gives no disk and no exception.
   std::unique_ptr<DiskSpec> Disk(const char *id, const char *datastore = "datastore-12",
                                  const char *snapshot = nullptr, bool readOnly = false)
   {
      YoxRuveDodSpec spec{};
      spec.specType = YOXRUVEDOD_SPEC_HARBEX_OBJECT;
      spec.u.harbexObject = {id, datastore, snapshot};
      // Kept in the fixture so that the controller outlives this call. The next call replaces it,
      // and several tests go on using a disk from an earlier call after that.
      mController = std::make_unique<HarbexObjectSpecController>(spec, conn.get(), nullptr);
      std::unique_ptr<DiskSpec> disk;
      // The file name argument has no influence here: the tests find the path of the first-class
      // disk or of its snapshot in the result, never this text.
      mController->CreateDiskSpec(disk, "ignored", readOnly, nullptr);
      return disk;
   }

   std::unique_ptr<HarbexObjectSpecController> mController;
};

// Covers the four ways to a backing: no snapshot, a snapshot without a path, one with a path in
// the disk's chain and one with a path outside it. The log capture runs through all four, so the
// order of the calls below is also the order of the expected lines.
TEST_F(HarbexDiskSpecTest, TheSnapshotsPathChoosesTheBacking)
{
   Pendrix::Service::ScopedLogCapture capture;
   LogLevelScope level(conn->GetLogger(), Pendrix::Service::kLogInfo);
   std::unique_ptr<DiskSpec> now = Disk("fcd-a");
   ASSERT_TRUE(now);
   EXPECT_EQ(now->GetFileName(), "[ds1] fcd/abc.tvdk");
   EXPECT_THAT(capture->GetLines("zylaccess"), IsEmpty()) << "no snapshot, no details";

   // Details without a path fall back to the disk's current file, but the change id stays that of
   // the snapshot: it is empty here, not the disk's "cid-now".
   std::unique_ptr<DiskSpec> noPath = Disk("fcd-a", "datastore-12", "s-nopath");
   ASSERT_TRUE(noPath);
   EXPECT_EQ(noPath->GetFileName(), "[ds1] fcd/abc.tvdk");
   EXPECT_EQ(noPath->GetChangeId(), "");

   // The snapshot's path equals the parent of fcd-a, so the parent becomes the file of the disk
   // spec, and the change id comes from the snapshot as well.
   std::unique_ptr<DiskSpec> base = Disk("fcd-a", "datastore-12", "s-base", true);
   ASSERT_TRUE(base);
   EXPECT_EQ(base->GetFileName(), "[ds1] fcd/abc-base.tvdk");
   EXPECT_TRUE(base->IsReadOnly());
   EXPECT_EQ(base->GetChangeId(), "cid-base");

   EXPECT_FALSE(Disk("fcd-a", "datastore-12", "s-lost"));
   // The first line belongs to s-nopath, the second to s-base and the last two to s-lost. An exact
   // list also shows that the disk without a snapshot added nothing.
   EXPECT_THAT(capture->GetLines("zylaccess"),
               ElementsAre("Get the disk path '' from snapshot",
                           "Get the disk path '[ds1] fcd/abc-base.tvdk' from snapshot",
                           "Get the disk path '[ds1] fcd/lost.tvdk' from snapshot",
                           "cannot find the HarbexObject file backing for '[ds1] "
                           "fcd/lost.tvdk'."));
   // The datastore and the snapshot id must both reach the server. Contains is used because the
   // other two snapshots cause calls of their own.
   EXPECT_THAT(sim->Arguments("RetrieveSnapshotDetails"),
               Contains("id={id=fcd-a}; datastore=Datastore:datastore-12; "
                        "snapshotId={id=s-base}"));
}

TEST_F(HarbexDiskSpecTest, PlainAnswersWithoutServerCalls)
{
   std::unique_ptr<DiskSpec> disk = Disk("fcd-a");
   std::unique_ptr<DiskSpec> encrypted = Disk("fcd-enc");
   sim->Mark();
   EXPECT_FALSE(disk->IsEncrypted());
   EXPECT_TRUE(encrypted->IsEncrypted());
   EXPECT_TRUE(disk->IsSeSparse());
   EXPECT_EQ(disk->GetDatastore()->GetMoRef()->ToString(), "Datastore:datastore-12");

   // Any call of this builder fails the test, so the path checked below must come from the disk
   // spec itself.
   struct NoBuilder : YoxRuveDodCommon::Controller::DatastorePathBuilder {
      std::string Build(const std::string &, int32_t, int32_t, int32_t) override
      {
         ADD_FAILURE() << "the builder is not for first-class disks";
         return {};
      }
   } builder;
   // The datastore name in brackets gives way to the datastore's id and the slash becomes a dash:
   // "[ds1] fcd/abc.tvdk" turns into "datastore-12-fcd-abc.tvdk".
   EXPECT_EQ(disk->GetDatastorePath(builder), "datastore-12-fcd-abc.tvdk");
   // Without the closing bracket the name cannot be split into datastore and path. The refusal
   // quotes the file name unchanged.
   EXPECT_EQ(RefusalOf([&] { Disk("fcd-bad")->GetDatastorePath(builder); }),
             "Malformed datastore path: [ds1 fcd/abc.tvdk");

   // A query for a virtual machine's disk fails the test, so a first-class disk has to take the
   // other method of the provider.
   struct Provider : YoxRuveDodCommon::Controller::DiskInfoProvider {
      YoxRuveDodCommon::Controller::DiskInfo QueryVmDisk(const Pendrix::Ref<Ferun::MoRef> &,
                                                         const std::string &, bool) override
      {
         ADD_FAILURE();
         return {};
      }
      // Echoes its arguments into the text, so that the one comparison below checks the datastore,
      // the file name and the read-only flag together.
      void QueryHarbexObjectDisk(const Pendrix::Ref<Ferun::MoRef> &datastore,
                                 const std::string &fileName, bool readOnly,
                                 YoxRuveDodCommon::Controller::DiskInfo &result) override
      {
         result.count = 3;
         result.text = datastore->GetId() + " " + fileName + (readOnly ? " ro" : " rw");
      }
   } provider;
   // Starts with old values to show that the answer replaces them.
   YoxRuveDodCommon::Controller::DiskInfo info{7, "old"};
   uint32_t value = 0;
   disk->QueryDiskInfo(info, provider, &value);
   EXPECT_EQ(info.text, "datastore-12 [ds1] fcd/abc.tvdk rw");
   // The provider is never given this pointer, so the number is written by the disk spec itself.
   EXPECT_EQ(value, 2000u);
}

TEST_F(HarbexDiskSpecTest, ChangeIdAndChangedAreasAtTheControllersSnapshot)
{
   std::unique_ptr<DiskSpec> base = Disk("fcd-a", "datastore-12", "s-base");
   sim->Mark();
   Pendrix::Ref<Zyl::VirtualMachine::DiskChangeInfo> areas;
   // The caller gives only the start offset and the change id. The disk id, the datastore and the
   // snapshot in the request come from what the disk spec was made with.
   base->QueryChangedDiskAreas(areas, 0, "*");
   ASSERT_TRUE(areas);
   // Without a snapshot the answer is the change id of the disk itself, "cid-now", and not the
   // "cid-base" of the snapshot used above.
   EXPECT_EQ(Disk("fcd-a")->GetChangeId(), "cid-now");
   EXPECT_EQ(base->GetDatacenter()->GetMoRef()->GetId(), "datacenter-1");
   EXPECT_THAT(sim->Arguments("QueryChangedDiskAreas"),
               ElementsAre("id={id=fcd-a}; datastore=Datastore:datastore-12; "
                           "snapshotId={id=s-base}; startOffset=0; changeId=*"));
}

// Asking for a ticket also files the host's thumbprint in the process's memory DB. The steps cover
// a new host, a known host, a malformed thumbprint, a missing one and a ticket without a host
// name.
TEST_F(HarbexDiskSpecTest, TicketsFileTheHostsThumbprint)
{
   Pendrix::Service::ScopedLogCapture capture;
   LogLevelScope level(conn->GetLogger(), Pendrix::Service::kLogVerbose);
   const std::string prefix = "YoxRuveDodCommon::Controller::HarbexObjectDiskSpec::"
                              "GetNfcTicketForDisk: ";
   std::unique_ptr<DiskSpec> disk = Disk("fcd-a", "datastore-12", nullptr, true);
   // The ticket method is called through the implementation type. The cast is not checked at run
   // time, so it relies on the controller handing out a DiskSpecImpl.
   auto *spec = static_cast<YoxRuveDodCommon::Controller::DiskSpecImpl *>(disk.get());

   // The host name must be one that nothing else in the process has filed, because the first round
   // expects the thumbprint to be added and the second expects to find it.
   sim->Sim().Configure(R"({"nfcTicket": {"host": "fcd-twice.zyl.local"}})");
   for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(spec->GetNfcTicketForDisk());
   }
   // Each round logs two lines: first what happened to the thumbprint, then the ticket itself.
   // Only the thumbprint line differs between the rounds.
   EXPECT_THAT(DiskSpecLines(capture),
               ElementsAre(prefix + "added thumbprint '" + kHostThumbprint +
                              "' of host 'fcd-twice.zyl.local' in the memory DB.",
                           prefix + "get NFC ticket for disk '[ds1] fcd/abc.tvdk' on host "
                                    "'fcd-twice.zyl.local'",
                           prefix + "host 'fcd-twice.zyl.local' thumbprint has already been "
                                    "in the memory DB.",
                           prefix + "get NFC ticket for disk '[ds1] fcd/abc.tvdk' on host "
                                    "'fcd-twice.zyl.local'"));
   EXPECT_THAT(Ops(), Contains("HarbexObjectOpenReadonly"));
   // The matcher compares whole names, so "HarbexObjectOpenReadonly" does not count as
   // "HarbexObjectOpen". A read-only disk must never ask for a writable ticket.
   EXPECT_THAT(Ops(), Not(Contains("HarbexObjectOpen")));
   // Looks past the log into the store itself. The entry returned here and the one parsed from the
   // constant are both freed below.
   SSLId *stored = SSLIdDb_Lookup(SSLIdDb_GetMemoryDb(), "fcd-twice.zyl.local", 1);
   ASSERT_NE(stored, nullptr);
   SSLId *expected = SSLId_FromString(1, kHostThumbprint);
   EXPECT_TRUE(SSLId_Equal(stored, expected));
   SSLId_Free(expected);
   SSLId_Free(stored);

   // A thumbprint that cannot be parsed is refused even though a good one is already filed for the
   // same host.
   sim->Sim().Configure(R"({"nfcTicket": {"host": "fcd-twice.zyl.local",
                                          "sslThumbprint": "zz:qq"}})");
   EXPECT_EQ(RefusalOf([&] { spec->GetNfcTicketForDisk(); }), "invalid thumbprint");
   // A ticket with no thumbprint at all gets a different refusal from one with a malformed
   // thumbprint.
   sim->Sim().Configure(R"({"nfcTicket": {"sslThumbprint": null}})");
   EXPECT_EQ(RefusalOf([&] { spec->GetNfcTicketForDisk(); }),
             "failed to get thumbprint and host name from the ticket");

   /* No host text: the connection's host, whose thumbprint the test's login filed. */
   capture->Clear();
   // The raw strings on both sides contribute the JSON quotes, so the simulator's own thumbprint
   // lands inside a JSON string.
   sim->Sim().Configure(R"({"nfcTicket": {"host": null, "sslThumbprint": ")" +
                        sim->Sim().Thumbprint() + R"("}})");
   ASSERT_TRUE(spec->GetNfcTicketForDisk());
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains(prefix + "host '127.0.0.1' thumbprint has already been in the memory "
                                 "DB."));
}

// The counterpart of the read-only case: a disk made with the default readOnly=false uses the
// writable open, exactly once, and the request names only the disk and its datastore.
TEST_F(HarbexDiskSpecTest, ReadWriteTicket)
{
   auto disk = Disk("fcd-a");
   sim->Mark();
   ASSERT_TRUE(static_cast<YoxRuveDodCommon::Controller::DiskSpecImpl *>(disk.get())
                  ->GetNfcTicketForDisk());
   EXPECT_THAT(sim->Arguments("HarbexObjectOpen"),
               ElementsAre("id={id=fcd-a}; datastore=Datastore:datastore-12"));
}

TEST_F(HarbexDiskSpecTest, SanTransport)
{
   Pendrix::Service::ScopedLogCapture capture;
   LogLevelScope level(conn->GetLogger(), Pendrix::Service::kLogTrivia);
   // Disks on the nebb and dreen datastores are refused silently: the reason stays empty and
   // nothing is logged, even at the most detailed level used here.
   for (const char *id : {"fcd-nebb", "fcd-dreen"}) {
      // One side is turned into a std::string so that the texts are compared; two character
      // pointers would compare addresses.
      const char *datastore = id == std::string("fcd-nebb") ? "datastore-13" : "datastore-14";
      std::string reason;
      EXPECT_FALSE(Disk(id, datastore)->SupportSanTransport(reason)) << id;
      EXPECT_EQ(reason, "") << id;
   }
   EXPECT_THAT(DiskSpecLines(capture), IsEmpty());

   std::string reason;
   // Encryption rules the transport out with a reason. The text begins with the method's qualified
   // name, and the refusal is logged too.
   EXPECT_FALSE(Disk("fcd-enc")->SupportSanTransport(reason));
   EXPECT_EQ(reason, "YoxRuveDodCommon::Controller::HarbexObjectDiskSpec::SupportSanTransport: "
                     "[ds1] fcd/enc.tvdk is encrypted.");
   // Emptied first, because the next check expects no text and would otherwise see the previous
   // refusal.
   reason.clear();
   EXPECT_TRUE(Disk("fcd-a")->SupportSanTransport(reason));
   EXPECT_EQ(reason, "");
   // The capture still covers the nebb and dreen disks, so exactly two lines also confirms that
   // those added none.
   EXPECT_THAT(DiskSpecLines(capture),
               ElementsAre(HasSubstr("is encrypted."),
                           "YoxRuveDodCommon::Controller::HarbexObjectDiskSpec::"
                           "SupportSanTransport: [ds1] fcd/abc.tvdk is not encrypted."));
}

TEST_F(HarbexDiskSpecTest, HotAddTransportLimits)
{
   // vm-1 runs on host-1, so the datastores mounted by that host decide which disks the machine
   // can reach.
   Pendrix::Ref<Zyl::VirtualMachine> vm =
      KltSdkClient::Util::MakeStub<Zyl::VirtualMachine>(*conn, "vm-1");
   const std::string method =
      "YoxRuveDodCommon::Controller::HarbexObjectDiskSpec::SupportHotAddTransport: ";
   // The rows take one obstacle at a time: none, the size limit of ds1, a datastore the host does
   // not mount, and a parent on such a datastore. fcd-fp shows that the whole chain is examined,
   // since its own file is on ds1. The message for "far" carries no method name, unlike the other
   // two.
   struct Case {
      const char *id;
      const char *datastore;
      bool supported;
      std::string reason;
   } cases[] = {
      {"fcd-a", "datastore-12", true, ""},
      {"fcd-big", "datastore-12", false,
       method + "Disk [ds1] fcd/big.tvdk is bigger than the maximum file size supported on "
                "datastore ds1"},
      {"fcd-far", "datastore-15", false, "Cannot find datastore 'far' for vm"},
      {"fcd-fp", "datastore-12", false,
       method + "Cannot access datastore for one of the disks of TVDK ([ds1] fcd/fp.tvdk)"},
   };
   for (const Case &c : cases) {
      // Declared inside the loop so that no reason is carried over to the next disk; the supported
      // case needs it to stay empty.
      std::string reason;
      EXPECT_EQ(Disk(c.id, c.datastore)->SupportHotAddTransport(vm, reason), c.supported)
         << c.id;
      EXPECT_EQ(reason, c.reason) << c.id;
   }
}

} // namespace
} // namespace ControllerTest

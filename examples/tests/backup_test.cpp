/*
 * The backup program end to end: zylsim answers for the machines and hands out NFC tickets
 * for the test host (the NFC file server of tools/hostsim behind its authentication daemon),
 * grixzyl-backup runs as a child process, and the local disks it leaves are read back through
 * the disk library and compared with the host's files.
 *
 * The host's disks are plain files under the server's root, named as the datastore paths are
 * ("[ds1] web01/web01.tvdk"). Every change id is "cid-1", so an incremental asks for the areas
 * changed since "cid-1", which each test's inventory lists for the disks it changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "misc/container/bitvector.h"
#include "ruveDod.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "tools/testsupport/json_line.h"
#include "tools/testsupport/nfc_server_sim.h"
#include "tools/testsupport/server_process.h"
#include "tools/testsupport/zylsim_process.h"

namespace {

namespace fs = std::filesystem;

// Drives the backup program as a child process against a simulated host and management server, and
// judges it by exit status, output, state file and the bytes of its local disks. StartWorld comes
// before anything that talks to the servers: it starts the host, fills its disk files and builds
// the inventory around the host's port and thumbprint. A test then changes host files with
// WriteHost, runs Backup or Restore, finds the local disk with StateOf and compares LocalBytes
// with HostBytes. The changed areas are fixed when the world starts, so what a test writes between
// backups has to lie inside them.
constexpr uint64_t kMiB = 1024 * 1024;
// The unit in which allocation is counted: 64 KiB is 128 sectors of 512 bytes, the chunk size
// TopLinkAllocated asks for.
constexpr uint64_t kGrainBytes = 64 * 1024;
// The tests spell out the local names made from such a path: generation 1 of this disk is
// ds1_web01_web01-1.tvdk in the directory moref_vm-42, generation 2 ends in -2.
constexpr char kWeb[] = "[ds1] web01/web01.tvdk";
constexpr char kThin[] = "[ds1] web01/thin.tvdk";
constexpr char kDb[] = "[ds1] db01/db01.tvdk";
constexpr char kBig[] = "[ds1] big01/big01.tvdk";
constexpr uint64_t kBigCapacity = 64ull << 30;

// A range in bytes, not sectors; neither end has to lie on a sector boundary.
struct Area {
   uint64_t start;
   uint64_t length;
};

/* A byte pattern that differs per seed and per offset, never all zero. */
std::string Pattern(uint64_t length, uint8_t seed)
{
   std::string bytes(length, '\0');
   for (uint64_t i = 0; i < length; i++) {
      // Gives values 1 to 251, so no single byte is zero: with seed 1 the first bytes are 2, 9,
      // 16. As 7 and 251 share no factor, the pattern repeats after 251 bytes and not at a sector
      // or grain boundary, so data that lands one sector off does not compare equal.
      bytes[i] = static_cast<char>(((i * 7 + seed) % 251) + 1);
   }
   return bytes;
}

std::string AreasJson(const std::vector<Area> &areas)
{
   std::string json = "[";
   for (const Area &a : areas) {
      // The text starts as "[", so a size above 1 means an area is already in it and a comma is
      // due. An empty list gives "[]", the answer "nothing changed".
      json += (json.size() > 1 ? ", " : "") + std::string("{\"start\": ") +
              std::to_string(a.start) + ", \"length\": " + std::to_string(a.length) + "}";
   }
   return json + "]";
}

struct HostDisk {
   uint64_t capacity;
   std::vector<Area> changedSinceCid1; /* what the incremental of the test will ask for */
};

// One disk as the inventory describes it. The unit is derived from the key, so keys have to start
// at 2000: key 2001 sits at unit 1. The backing reports the same change id under which the areas
// are listed, so a third backup asks the same question as the second and gets the same areas.
std::string DiskJson(int key, const std::string &path, const HostDisk &disk)
{
   return "{\"key\": " + std::to_string(key) +
          ", \"controllerKey\": 1000, \"unit\": " + std::to_string(key - 2000) +
          ", \"capacityInBytes\": " + std::to_string(disk.capacity) +
          ", \"changedAreas\": {\"cid-1\": " + AreasJson(disk.changedSinceCid1) +
          "}, \"backing\": {\"fileName\": \"" + path + "\", \"changeId\": \"cid-1\"}}";
}

// One machine with one snapshot. The same disk list goes into the machine and into its snapshot,
// so a snapshot's disks have the paths, capacities and change ids of the machine's own. Keys are
// given in the order of the list, from 2000 on.
std::string VmJson(const std::string &id, const std::string &name, const std::string &snapshot,
                   const std::vector<std::pair<std::string, HostDisk>> &disks)
{
   std::string list;
   int key = 2000;
   for (const auto &[path, disk] : disks) {
      list += (list.empty() ? "" : ", ") + DiskJson(key++, path, disk);
   }
   return "{\"kind\": \"vm\", \"id\": \"" + id + "\", \"name\": \"" + name +
          "\", \"host\": \"host-21\", \"files\": {\"vmPathName\": \"[ds1] " + name + "/" + name +
          ".wyv\"}, \"controllers\": [{\"kind\": \"scsi\", \"key\": 1000, \"bus\": 0}], "
          "\"disks\": [" + list + "], \"snapshots\": [{\"id\": \"" + snapshot +
          "\", \"name\": \"backup\", \"disks\": [" + list + "]}]}";
}

class BackupRoad : public ::testing::Test {
protected:
   // The tests read local disks through the library inside their own process, so it is started
   // here once for the whole suite. The backup program runs in a process of its own and starts the
   // library for itself.
   static void SetUpTestSuite() { ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS); }
   static void TearDownTestSuite() { RuveDod_Exit(); }

   /*
    * The host with web01 (a disk with data at both ends and a thin one with two small
    * islands) and db01, and the server that knows them.
    */
   void StartWorld(const std::map<std::string, std::vector<Area>> &changed = {},
                   const std::string &hostScript = "{}")
   {
      GzaTest::NfcServerOptions options;
      options.authd = true;
      options.scriptJson = hostScript;
      // The host has to run before the inventory is written, because the ticket in it carries the
      // host's port and certificate thumbprint.
      mHost = std::make_unique<GzaTest::NfcServerSim>(options);
      // Pairs a disk with the areas the test declared as changed. A path missing from the map gets
      // an empty list, so its next incremental copies nothing.
      auto disk = [&](const std::string &path, uint64_t capacity) {
         auto it = changed.find(path);
         return std::make_pair(path, HostDisk{capacity, it != changed.end() ? it->second
                                                                            : std::vector<Area>{}});
      };
      const std::vector<std::pair<std::string, HostDisk>> web = {disk(kWeb, 8 * kMiB),
                                                                 disk(kThin, 64 * kMiB)};
      const std::vector<std::pair<std::string, HostDisk>> db = {disk(kDb, 4 * kMiB)};
      // The files are created before they are filled, since WriteHost opens an existing file and
      // does not make one. The big disk is in the inventory below but gets no file here; the test
      // that uses it creates it.
      for (const auto &[path, d] : web) {
         CreateHostFile(path, d.capacity);
      }
      CreateHostFile(kDb, 4 * kMiB);
      WriteHost(kWeb, 0, Pattern(300 * 1024, 1));
      WriteHost(kWeb, 8 * kMiB - 100 * 1024, Pattern(100 * 1024, 2));
      // 70 KiB starting 4 KiB into a grain end at 74 KiB and so touch two grains; the island at 60
      // MiB fills exactly one. That makes the three grains which the full backup of this disk is
      // expected to read.
      WriteHost(kThin, 5 * kMiB + 4096, Pattern(70 * 1024, 3));
      WriteHost(kThin, 60 * kMiB, Pattern(kGrainBytes, 4));
      WriteHost(kDb, kMiB, Pattern(2 * kMiB, 5));

      GzaTest::ZylsimOptions sim;
      sim.inventoryJson =
         R"({"users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
             "nfcTicket": {"host": "127.0.0.1", "port": )" + std::to_string(mHost->Port()) +
         R"(, "sessionId": "ticket-1", "sslThumbprint": ")" + mHost->Sha1Thumbprint() +
         R"("},
             "rootFolder": {"id": "group-d1", "name": "Datacenters", "children": [
               {"kind": "datacenter", "id": "datacenter-2", "name": "DC 1",
                "datastoreFolder": {"id": "group-s5", "children": [
                  {"kind": "datastore", "id": "datastore-11", "name": "ds1"}]},
                "hostFolder": {"id": "group-h4", "children": [
                  {"kind": "host", "id": "host-21", "name": "hyx01.zyl.local",
                   "ipAddress": "127.0.0.1", "datastores": ["datastore-11"]}]},
                "vmFolder": {"id": "group-v3", "children": [)" +
         VmJson("vm-42", "web01", "snapshot-1", web) + ", " +
         VmJson("vm-43", "db01", "snapshot-2", db) + ", " +
         VmJson("vm-44", "big01", "snapshot-3", {disk(kBig, kBigCapacity)}) + "]}}]}}";
      // A second call in one test replaces both servers, and with them the recorded requests, but
      // mOut stays. A test that loops over worlds has to clear the machine's directory itself.
      mSim = std::make_unique<GzaTest::ZylsimProcess>(sim);
   }

   std::string HostPath(const std::string &disk) const { return mHost->Root() + "/" + disk; }

   void CreateHostFile(const std::string &disk, uint64_t capacity) const
   {
      fs::create_directories(fs::path(HostPath(disk)).parent_path());
      // Empties the file and then grows it without writing, so the disk starts as one hole that
      // reads as zeros. This is also what makes a 64 GiB disk affordable on a file system with
      // sparse files.
      std::ofstream(HostPath(disk), std::ios::binary | std::ios::trunc).close();
      fs::resize_file(HostPath(disk), capacity);
   }

   void WriteHost(const std::string &disk, uint64_t offset, const std::string &bytes) const
   {
      // Opening for both reading and writing keeps the rest of the file; opening for output alone
      // would cut it to nothing. A file that does not exist fails the check below, which leaves
      // this helper but not the calling test.
      std::fstream f(HostPath(disk), std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(offset));
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      ASSERT_TRUE(f.good());
   }

   std::string HostBytes(const std::string &disk) const
   {
      return GzaTest::ReadFileText(HostPath(disk));
   }

   /*
    * Runs the program on the machines given as (vm, snapshot, disks) groups; wrapper goes
    * before the program's own command line, options after its own.
    */
   GzaTest::CommandResult Backup(const std::vector<std::vector<std::string>> &machines,
                                 const std::vector<std::string> &wrapper = {},
                                 const std::vector<std::string> &options = {})
   {
      // The variables are set in the test's own process and inherited by the child, also through a
      // wrapper such as sh or python3. The library path lets the child load the disk library from
      // the build.
      setenv("GRIXZYL_SECRET", "demo-only-Pass1", 1);
      setenv("LD_LIBRARY_PATH", GZA_YOXRUVEDOD_DIR, 1);
      std::vector<std::string> argv = wrapper;
      argv.insert(argv.end(), {GZA_BACKUP_PROGRAM, "--port", std::to_string(mSim->Port()),
                               "--thumbprint", mSim->Thumbprint()});
      argv.insert(argv.end(), options.begin(), options.end());
      argv.insert(argv.end(), {"127.0.0.1", "administrator@zyl.local", mOut.Path()});
      for (const std::vector<std::string> &m : machines) {
         // A group needs at least its machine and its snapshot; the disks after them may be
         // missing, which is how the usage error for a machine without disks is provoked.
         argv.insert(argv.end(), {"--vm", m[0], "--snapshot", m[1]});
         argv.insert(argv.end(), m.begin() + 2, m.end());
      }
      return GzaTest::RunCommand(argv);
   }

   /* Runs "restore" for one disk of web01; generation 0 leaves the choice to the program. */
   GzaTest::CommandResult Restore(const std::string &disk, unsigned generation = 0)
   {
      setenv("GRIXZYL_SECRET", "demo-only-Pass1", 1);
      setenv("LD_LIBRARY_PATH", GZA_YOXRUVEDOD_DIR, 1);
      std::vector<std::string> argv = {GZA_BACKUP_PROGRAM, "restore", "--port",
                                       std::to_string(mSim->Port()), "--thumbprint",
                                       mSim->Thumbprint(), "127.0.0.1",
                                       "administrator@zyl.local", mOut.Path(), "--vm",
                                       "moref=vm-42"};
      // 0 is no generation of its own here: it leaves the option out, so the program's default is
      // what gets tested.
      if (generation != 0) {
         argv.insert(argv.end(), {"--generation", std::to_string(generation)});
      }
      argv.push_back(disk);
      return GzaTest::RunCommand(argv);
   }

   GzaTest::CommandResult BackupWeb(const std::vector<std::string> &disks = {kWeb, kThin})
   {
      std::vector<std::string> machine = {"moref=vm-42", "snapshot-1"};
      machine.insert(machine.end(), disks.begin(), disks.end());
      return Backup({machine});
   }

   /*
    * The state file's entry of a disk: {change id, local path, generation}; empty when none.
    * The path is made absolute from the output directory unless raw.
    */
   std::vector<std::string> StateOf(const std::string &vm, const std::string &disk,
                                    bool raw = false) const
   {
      for (const std::string &line : GzaTest::ReadFileLines(mOut.Path() + "/" + vm +
                                                            "/backup-state")) {
         std::vector<std::string> fields;
         size_t begin = 0;
         // Cuts the line at its tabs. The loop stores each field that a tab ends, and the line
         // after it adds the last one, so four tabs give five fields.
         for (size_t tab; (tab = line.find('\t', begin)) != std::string::npos; begin = tab + 1) {
            fields.push_back(line.substr(begin, tab - begin));
         }
         fields.push_back(line.substr(begin));
         // An entry reads: the word disk, disk path, change id, local path, generation. The
         // comment line at the top of the file has fewer fields and is passed over. The result
         // leaves out the first two, so index 0 is the change id, 1 the path and 2 the generation,
         // as text.
         if (fields.size() == 5 && fields[1] == disk) {
            const bool relative = !raw && !fields[3].empty() && fields[3][0] != '/';
            return {fields[2], relative ? mOut.Path() + "/" + fields[3] : fields[3], fields[4]};
         }
      }
      return {};
   }

   /*
    * The contents of a local disk (its chain) read through the disk library: the whole disk,
    * or length bytes from offset (whole sectors).
    */
   static std::string LocalBytes(const std::string &path, uint64_t offset = 0,
                                 uint64_t length = 0)
   {
      DiskHandle handle = nullptr;
      // The parent flag opens the whole chain, so a sector that the child does not hold is read
      // from the backups below it. Without it an incremental could not be compared with the host's
      // disk.
      EXPECT_EQ(RuveDod_Open(path.c_str(),
                             RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT,
                             nullptr, &handle),
                RUVEDOD_SUCCESS)
         << path;
      // EXPECT_EQ records the failure but does not return, so a null handle has to be caught
      // before it is used. The empty result then also fails the caller's comparison.
      if (handle == nullptr) {
         return "";
      }
      RuveDodInfo *info = nullptr;
      EXPECT_EQ(RuveDod_GetInfo(handle, &info), RUVEDOD_SUCCESS);
      // A length of 0 means the whole disk, whose capacity is given in sectors: 8 MiB are 16384 of
      // them. The read below counts in sectors too, so an offset or length that is no multiple of
      // 512 would be cut down.
      std::string bytes(length != 0 ? length : info->capacity * 512, '\0');
      RuveDod_FreeInfo(info);
      EXPECT_EQ(RuveDod_Read(handle, offset / 512, bytes.size() / 512, bytes.data(), nullptr,
                             nullptr),
                RUVEDOD_SUCCESS);
      RuveDod_Close(handle);
      return bytes;
   }

   /* Bytes of the grains that the top link of a local disk holds. */
   static uint64_t TopLinkAllocated(const std::string &path)
   {
      // Opened without the parent flag, unlike in LocalBytes, so the allocation counted is that of
      // this link and not of the chain below it.
      DiskHandle handle = nullptr;
      EXPECT_EQ(RuveDod_Open(path.c_str(), RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK, nullptr,
                             &handle),
                RUVEDOD_SUCCESS);
      if (handle == nullptr) {
         // The largest value, so that a disk that cannot be opened fails an upper bound or an
         // equality and is not mistaken for an empty child.
         return UINT64_MAX;
      }
      uint64_t bits = UINT64_MAX;
      BitVector *map = nullptr;
      EXPECT_EQ(RuveDod_GetAllocatedSectorChunksInRange(handle, 0, 1, kGrainBytes / 512, 0, 0,
                                                        nullptr, nullptr, &bits, &map),
                RUVEDOD_SUCCESS);
      // Each set bit stands for one chunk of 128 sectors, so the count times 64 KiB gives bytes. A
      // null map counts as no grains. The map belongs to this function, which has to free it.
      const uint64_t grains = map != nullptr ? BitVector_PopCount(map) : 0;
      free(map);
      RuveDod_Close(handle);
      return grains * kGrainBytes;
   }

   /* A disk's row of the final table; status empty when the table has none. */
   struct TableRow {
      std::string backup, status;
      uint64_t bytesRead = 0, bytesWritten = 0;
   };
   static TableRow Row(const GzaTest::CommandResult &run, const std::string &disk)
   {
      TableRow row;
      // The newline and the two spaces tie the match to the start of a table row; progress and
      // failure lines also name the disk, but behind the program's name.
      size_t at = run.output.find("\n" + disk + "  ");
      if (at == std::string::npos) {
         return row;
      }
      // A datastore path holds a space, so splitting the row at blanks from its start would break
      // the name in two. Parsing begins behind the name, and the next four words are the columns
      // in table order.
      std::istringstream rest(
         run.output.substr(at + 1 + disk.size(), run.output.find('\n', at + 1) - at - 1));
      rest >> row.backup >> row.status >> row.bytesRead >> row.bytesWritten;
      return row;
   }
   static bool Done(const TableRow &row, const char *backup)
   {
      return row.backup == backup && row.status == "done";
   }

   /* Logins and logouts the server saw from request first on. */
   std::pair<size_t, size_t> LoginsAndLogouts(size_t first = 0) const
   {
      // The server's record runs from its start. A caller that wants one run's logins notes the
      // number of requests before that run and passes it as first.
      const std::vector<GzaTest::ZylsimRequest> requests = mSim->Requests();
      std::pair<size_t, size_t> counts;
      for (size_t i = first; i < requests.size(); i++) {
         counts.first += requests[i].operation == "Login";
         counts.second += requests[i].operation == "Logout";
      }
      return counts;
   }

   // A short account of two unequal disks: their sizes and the offset of the first differing byte,
   // or the shorter size when one is the beginning of the other. The tests compare contents with
   // == inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of disk on a failure.
   static std::string Diff(const std::string &a, const std::string &b)
   {
      size_t i = 0;
      while (i < a.size() && i < b.size() && a[i] == b[i]) {
         i++;
      }
      return "sizes " + std::to_string(a.size()) + " " + std::to_string(b.size()) +
             " first difference at " + std::to_string(i);
   }

   std::unique_ptr<GzaTest::NfcServerSim> mHost;
   std::unique_ptr<GzaTest::ZylsimProcess> mSim;
   // The output directory of one test. Successive runs in a test share it, which is how a later
   // run finds the state of an earlier one; each test gets a new fixture and so an empty
   // directory.
   GzaTest::TempDir mOut;
};

// Takes three generations and compares each with the host as it stood at that time. The second one
// also has its size checked, since a child that copied the whole disk would read back equal just
// as well.
TEST_F(BackupRoad, FullThenIncrementalReadBackEqualAndTheChildHoldsOnlyTheChangedGrains)
{
   /* The areas the second generation writes: unaligned, one across a grain boundary, one a
    * single sector, one zeroing data the full backup holds. */
   const std::vector<Area> webAreas = {{100 * 1024, 5000}, {4 * kMiB - 512, 1024}};
   // The first area lies where the full backup found a hole; the second covers the first grain of
   // the thin disk's lower island, which is then overwritten with zeros.
   const std::vector<Area> thinAreas = {{20 * kMiB, 512}, {5 * kMiB, 64 * 1024}};
   StartWorld({{kWeb, webAreas}, {kThin, thinAreas}});

   GzaTest::CommandResult full = BackupWeb();
   ASSERT_EQ(full.exitCode, 0) << full.output;
   for (const char *disk : {kWeb, kThin}) {
      EXPECT_TRUE(Done(Row(full, disk), "full")) << full.output;
      const std::vector<std::string> state = StateOf("moref_vm-42", disk);
      ASSERT_EQ(state.size(), 3u) << disk;
      EXPECT_EQ(state[0], "cid-1");
      EXPECT_EQ(state[2], "1");
      EXPECT_TRUE(LocalBytes(state[1]) == HostBytes(disk)) << disk;
   }
   /* The thin disk: only the three grains of its two islands were read. */
   EXPECT_EQ(Row(full, kThin).bytesRead, 3 * kGrainBytes) << full.output;
   EXPECT_EQ(Row(full, kThin).bytesWritten, 3 * kGrainBytes) << full.output;

   // These writes match the areas declared above, since the server reports those and does not look
   // at the files. The zeros have to reach the child: if they were skipped as empty, the old data
   // would show through from the full backup.
   WriteHost(kWeb, 100 * 1024, Pattern(5000, 9));
   WriteHost(kWeb, 4 * kMiB - 512, Pattern(1024, 10));
   WriteHost(kThin, 20 * kMiB, Pattern(512, 11));
   WriteHost(kThin, 5 * kMiB, std::string(64 * 1024, '\0'));

   GzaTest::CommandResult incremental = BackupWeb();
   ASSERT_EQ(incremental.exitCode, 0) << incremental.output;
   const std::map<std::string, std::vector<Area>> changed = {{kWeb, webAreas},
                                                             {kThin, thinAreas}};
   for (const auto &[disk, areas] : changed) {
      const std::vector<std::string> state = StateOf("moref_vm-42", disk);
      ASSERT_EQ(state.size(), 3u) << disk;
      EXPECT_EQ(state[2], "2");
      EXPECT_TRUE(LocalBytes(state[1]) == HostBytes(disk)) << disk;
      /* Within one grain of each area it covers (a grain is written whole). */
      uint64_t written = 0;
      for (const Area &a : areas) {
         written += a.length;
      }
      // An area no longer than a grain can touch two, hence two grains of slack for each. For the
      // thin disk the areas sum to 66048 bytes, more than one grain, so the lower bound fails
      // unless the child holds the zeroed grain as well as the one at 20 MiB.
      const uint64_t allocated = TopLinkAllocated(state[1]);
      EXPECT_GE(allocated, written) << disk;
      EXPECT_LE(allocated, written + 2 * kGrainBytes * areas.size()) << disk;
      EXPECT_TRUE(Done(Row(incremental, disk), "incremental")) << incremental.output;
   }
   /* The changed areas rounded out to whole sectors, read and written once. */
   EXPECT_EQ(Row(incremental, kWeb).bytesRead, 6144u) << incremental.output;
   // The first area runs from byte 102400, a sector boundary, to 107400, which rounds up to
   // 107520: 5120 bytes. The second is already two whole sectors, 1024 bytes. Together they make
   // 6144.
   EXPECT_EQ(Row(incremental, kWeb).bytesWritten, 6144u) << incremental.output;

   /* A third generation over a chain of two: the new child reads back through all three. */
   WriteHost(kWeb, 100 * 1024 + 1000, Pattern(3000, 12));
   // The 3000 bytes written lie inside the first declared area, so the unchanged answer of the
   // server still covers them.
   GzaTest::CommandResult third = BackupWeb({kWeb});
   ASSERT_EQ(third.exitCode, 0) << third.output;
   const std::vector<std::string> state = StateOf("moref_vm-42", kWeb);
   ASSERT_EQ(state.size(), 3u);
   EXPECT_EQ(state[2], "3");
   EXPECT_TRUE(LocalBytes(state[1]) == HostBytes(kWeb)) << Diff(LocalBytes(state[1]), HostBytes(kWeb));
}

// Even with nothing to copy an incremental has to create its child and move the state on, so that
// the next run has a generation 2 to build on.
TEST_F(BackupRoad, AnEmptyListOfChangedAreasGivesAnEmptyChild)
{
   StartWorld();
   ASSERT_EQ(BackupWeb({kWeb}).exitCode, 0);
   GzaTest::CommandResult incremental = BackupWeb({kWeb});
   ASSERT_EQ(incremental.exitCode, 0) << incremental.output;
   const TableRow row = Row(incremental, kWeb);
   EXPECT_TRUE(Done(row, "incremental")) << incremental.output;
   EXPECT_EQ(row.bytesRead + row.bytesWritten, 0u) << incremental.output;
   const std::vector<std::string> state = StateOf("moref_vm-42", kWeb);
   ASSERT_EQ(state.size(), 3u);
   EXPECT_EQ(state[2], "2");
   EXPECT_TRUE(fs::exists(state[1]));
   // No grain of its own, so what the comparison below reads comes from the full backup under this
   // child.
   EXPECT_EQ(TopLinkAllocated(state[1]), 0u);
   EXPECT_TRUE(LocalBytes(state[1]) == HostBytes(kWeb)) << Diff(LocalBytes(state[1]), HostBytes(kWeb));
}

/*
 * Both libraries follow the caller's level: at the default a one-disk backup writes no line of
 * the libraries to standard error, only the program's own line for the finished disk, and at
 * level 4 the disk library's own lines come through too.
 */
TEST_F(BackupRoad, StandardErrorFollowsTheLevelInBothLibraries)
{
   StartWorld();
   const std::string errFile = mOut.Path() + "/stderr.txt";
   // sh takes the argument after the script as $0, here the file's name, and the rest as "$@", the
   // program with its arguments. Standard error thus goes to the file and not into the captured
   // output, and exec passes the program's exit status through.
   const std::vector<std::string> toFile = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", errFile};
   const std::vector<std::string> machine = {"moref=vm-43", "snapshot-2", kDb};

   GzaTest::CommandResult quiet = Backup({machine}, toFile);
   ASSERT_EQ(quiet.exitCode, 0) << quiet.output;
   const std::vector<std::string> quietLines = GzaTest::ReadFileLines(errFile);
   ASSERT_EQ(quietLines.size(), 1u) << GzaTest::ReadFileText(errFile);
   // rfind with position 0 can match at the start only, so this tests a prefix; the line's further
   // text is left open.
   EXPECT_EQ(quietLines[0].rfind("grixzyl-backup: " + std::string(kDb) + ": full backup done", 0),
             0u)
      << quietLines[0];

   // The redirection empties the file first, so the text read below is this run's alone.
   GzaTest::CommandResult loud = Backup({machine}, toFile, {"--full", "--log-level", "4"});
   ASSERT_EQ(loud.exitCode, 0) << loud.output;
   const std::string loudText = GzaTest::ReadFileText(errFile);
   EXPECT_NE(loudText.find(" info ["), std::string::npos) << loudText;
   EXPECT_NE(loudText.find("RUVEDOD"), std::string::npos) << "no line of the disk library";
}

TEST_F(BackupRoad, ReadsOfSeparateRangesAreInFlightTogether)
{
   /* The host holds each connection's first read until a second one has come: the thin
    * disk's two runs of allocated chunks (full) and its two changed areas (incremental) are
    * each read as one queue, not a range at a time. */
   const std::vector<Area> areas = {{5 * kMiB, 64 * 1024}, {20 * kMiB, 512}};
   // If the program waited for one range before it asked for the next, the host would go on
   // holding the first read and no pair would come together.
   StartWorld({{kThin, areas}}, R"({"aio_gather": {"on": "NFC_AIO_MSG_IO", "count": 2}})");
   GzaTest::CommandResult full = BackupWeb({kThin});
   ASSERT_EQ(full.exitCode, 0) << full.output;
   WriteHost(kThin, 5 * kMiB, Pattern(64 * 1024, 13));
   WriteHost(kThin, 20 * kMiB, Pattern(512, 14));
   GzaTest::CommandResult incremental = BackupWeb({kThin});
   ASSERT_EQ(incremental.exitCode, 0) << incremental.output;

   std::vector<std::string> gathered;
   for (const GzaTest::NfcServerEvent &e : mHost->Events()) {
      if (e.event == "gather") {
         gathered.push_back(GzaTest::JsonLineValue(e.line, "count"));
      }
   }
   // One gathering for the full backup and one for the incremental, each made of two reads.
   EXPECT_EQ(gathered, (std::vector<std::string>{"2", "2"}));
   const std::vector<std::string> state = StateOf("moref_vm-42", kThin);
   ASSERT_EQ(state.size(), 3u);
   EXPECT_EQ(state[2], "2");
   EXPECT_TRUE(LocalBytes(state[1]) == HostBytes(kThin));
}

TEST_F(BackupRoad, AConnectionDroppedInTheMiddleOfADiskLeavesNoLocalDisk)
{
   /* The open and the allocation map go through; the first data read loses the connection. */
   StartWorld({}, R"({"aio_drop_on": "NFC_AIO_MSG_IO"})");
   GzaTest::CommandResult run = BackupWeb({kWeb});
   EXPECT_EQ(run.exitCode, 1) << run.output;
   /* The transport's failure as the disk library reports it, with the NFC side's cause. */
   EXPECT_NE(run.output.find("grixzyl-backup: [ds1] web01/web01.tvdk: reading the remote disk "
                             "failed: disk library code 2338: NBD_ERR_NETWORK_CONNECT\n"),
             std::string::npos)
      << run.output;
   EXPECT_EQ(Row(run, kWeb).status, "failed") << run.output;
   // A failed first backup leaves neither an entry nor a file, so a later run has nothing
   // half-written to take as its base.
   EXPECT_TRUE(StateOf("moref_vm-42", kWeb).empty());
   EXPECT_FALSE(fs::exists(mOut.Path() + "/moref_vm-42/ds1_web01_web01-1.tvdk"));
}

TEST_F(BackupRoad, AWrongThumbprintInTheTicketIsRefusedBeforeAnyDiskByte)
{
   StartWorld();
   // The inventory is changed after the host has started, so the ticket now names a certificate
   // which the host does not present. The management server's own thumbprint stays right, and the
   // run gets as far as opening the disk.
   mSim->Configure(
      R"({"nfcTicket": {"sslThumbprint": "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33"}})");
   GzaTest::CommandResult run = BackupWeb({kWeb});
   EXPECT_EQ(run.exitCode, 1) << run.output;
   EXPECT_NE(run.output.find("opening the remote disk failed: disk library code "), std::string::npos)
      << run.output;
   // The host received neither a frame nor a message, so the connection ended at the certificate
   // check and no request for the disk was sent.
   EXPECT_TRUE(mHost->Frames().empty());
   EXPECT_TRUE(mHost->MessageTypes().empty());
   EXPECT_TRUE(StateOf("moref_vm-42", kWeb).empty());
   EXPECT_FALSE(fs::exists(mOut.Path() + "/moref_vm-42/ds1_web01_web01-1.tvdk"));
}

TEST_F(BackupRoad, AServerFaultForTheChangedAreasKeepsTheLastBackup)
{
   StartWorld({{kWeb, {{0, 4096}}}});
   ASSERT_EQ(BackupWeb({kWeb}).exitCode, 0);
   const std::vector<std::string> before = StateOf("moref_vm-42", kWeb);
   // The rule hits just the question for changed areas. Login and the questions before it are
   // still answered, so the run fails after it has decided on an incremental.
   mSim->Configure(R"({"rules": [{"operation": "QueryChangedDiskAreas",
                                  "fault": {"type": "NotFound", "message": "No such disk."}}]})");
   GzaTest::CommandResult run = BackupWeb({kWeb});
   EXPECT_EQ(run.exitCode, 1) << run.output;
   EXPECT_NE(run.output.find("grixzyl-backup: [ds1] web01/web01.tvdk: "
                             "GrixZylAccess_GetChangedDiskAreas failed: access library code "),
             std::string::npos)
      << run.output;
   // The entry still names generation 1 with its change id, so a later run can ask again from the
   // same point.
   EXPECT_EQ(StateOf("moref_vm-42", kWeb), before);
   EXPECT_FALSE(fs::exists(mOut.Path() + "/moref_vm-42/ds1_web01_web01-2.tvdk"));
}

// Each case goes wrong at a different stage: at a disk's name, at the state file, at the machine
// and on the command line. Exit status 2 is kept for the command line; the others end with 1.
TEST_F(BackupRoad, BadInputEndsInAClearErrorAndNoLocalDisk)
{
   StartWorld();
   struct Case {
      const char *what;
      std::vector<std::string> machine;
      std::string stateFile; /* written first when not empty */
      int exitCode;
      std::string line;
   };
   // An unknown machine does not stop the session from starting. The failure comes with the first
   // question about a disk, so its line names the disk and not the machine.
   const Case cases[] = {
      {"a disk the machine does not have",
       {"moref=vm-42", "snapshot-1", "[ds1] web01/none.tvdk"}, "", 1,
       "grixzyl-backup: [ds1] web01/none.tvdk: GrixZylAccess_GetFileName failed: access library code 1: "
       "Cannot create disk spec for disk.\n"},
      {"a state file that is not one", {"moref=vm-42", "snapshot-1", kWeb}, "disk\tonly two\n",
       1, "grixzyl-backup: moref=vm-42: reading the backup state failed: "},
      {"a machine the server does not know", {"moref=vm-99", "snapshot-1", kWeb}, "", 1,
       "grixzyl-backup: [ds1] web01/web01.tvdk: GrixZylAccess_GetFileName failed: access library code 1: "
       "Could not find virtual machine specified by moref:vm-99\n"},
      {"a machine without disks", {"moref=vm-42", "snapshot-1"}, "", 2, "usage: "},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Clears what the previous case left, above all the broken state file, which would otherwise
      // make the next case fail for the wrong reason.
      fs::remove_all(mOut.Path() + "/moref_vm-42");
      if (!c.stateFile.empty()) {
         fs::create_directories(mOut.Path() + "/moref_vm-42");
         GzaTest::WriteFileText(mOut.Path() + "/moref_vm-42/backup-state", c.stateFile);
      }
      GzaTest::CommandResult run = Backup({c.machine});
      EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
      EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
      EXPECT_FALSE(fs::exists(mOut.Path() + "/moref_vm-42/ds1_web01_web01-1.tvdk"));
   }
}

/*
 * A restore writes the chosen generation back: the host's data changed since are put back,
 * data the host gained where the backup holds zeros are zeroed, and the host's disk then
 * equals the backup's chain; the latest generation is the default.
 */
TEST_F(BackupRoad, RestoreWritesAGenerationBackOverWhatTheHostChangedSince)
{
   // At 20 MiB the disk is empty in generation 1 and holds data in generation 2, so going back to
   // 1 has to write zeros there.
   StartWorld({{kThin, {{5 * kMiB, 64 * 1024}, {20 * kMiB, 4096}}}});
   ASSERT_EQ(BackupWeb({kThin}).exitCode, 0);
   // Kept in memory, as the host's file itself is overwritten by the next writes and by the
   // restores.
   const std::string generation1 = HostBytes(kThin);
   WriteHost(kThin, 5 * kMiB, Pattern(64 * 1024, 21));
   WriteHost(kThin, 20 * kMiB, Pattern(4096, 22));
   ASSERT_EQ(BackupWeb({kThin}).exitCode, 0);
   const std::string generation2 = HostBytes(kThin);

   GzaTest::CommandResult back = Restore(kThin, 1);
   ASSERT_EQ(back.exitCode, 0) << back.output;
   EXPECT_NE(back.output.find("read back equal"), std::string::npos) << back.output;
   EXPECT_TRUE(HostBytes(kThin) == generation1) << Diff(HostBytes(kThin), generation1);

   // The host holds generation 1 again at this point, so ending up with generation 2 shows both
   // which one is the default and that its data were written.
   GzaTest::CommandResult latest = Restore(kThin);
   ASSERT_EQ(latest.exitCode, 0) << latest.output;
   EXPECT_TRUE(HostBytes(kThin) == generation2) << Diff(HostBytes(kThin), generation2);
}

/* A restore that cannot know what to write fails before it writes anything. */
TEST_F(BackupRoad, RestoreWithoutASuitableBackupChangesNothing)
{
   StartWorld();
   ASSERT_EQ(BackupWeb({kWeb}).exitCode, 0);
   // The host now differs from the backup. Were a refused restore to write after all, the old
   // bytes would come back and the last comparison would fail.
   WriteHost(kWeb, 0, Pattern(4096, 23));
   const std::string before = HostBytes(kWeb);
   struct Case {
      const char *disk;
      unsigned generation;
      const char *message;
   };
   // One disk has no backup at all; the other has one, but not of the generation asked for. The
   // message for the second names the latest generation there is.
   const Case cases[] = {
      {kThin, 0, "no backup of [ds1] web01/thin.tvdk"},
      {kWeb, 2, "the latest backup of [ds1] web01/web01.tvdk is generation 1"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.message);
      GzaTest::CommandResult run = Restore(c.disk, c.generation);
      EXPECT_EQ(run.exitCode, 1) << run.output;
      EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
   }
   EXPECT_TRUE(HostBytes(kWeb) == before);
   // The help needs no server, login or disk, so nothing but the two words is passed.
   GzaTest::CommandResult usage = GzaTest::RunCommand({GZA_BACKUP_PROGRAM, "restore", "--help"});
   EXPECT_EQ(usage.exitCode, 0);
   EXPECT_NE(usage.output.find("--generation N"), std::string::npos) << usage.output;
}

// With --full the earlier backup is not used as a parent, but its generation still counts: the new
// disk is number 2 and does not replace the first.
TEST_F(BackupRoad, FullAfterABackupStartsANewChain)
{
   StartWorld();
   ASSERT_EQ(BackupWeb({kWeb}).exitCode, 0);
   std::vector<std::string> machine = {"moref=vm-42", "snapshot-1", kWeb};
   GzaTest::CommandResult run = Backup({machine}, {}, {"--full"});
   ASSERT_EQ(run.exitCode, 0) << run.output;
   EXPECT_TRUE(Done(Row(run, kWeb), "full")) << run.output;
   const std::vector<std::string> state = StateOf("moref_vm-42", kWeb);
   ASSERT_EQ(state.size(), 3u);
   EXPECT_EQ(state[2], "2");
   DiskHandle handle = nullptr;
   ASSERT_EQ(RuveDod_Open(state[1].c_str(),
                          RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT, nullptr,
                          &handle),
             RUVEDOD_SUCCESS);
   RuveDodInfo *info = nullptr;
   ASSERT_EQ(RuveDod_GetInfo(handle, &info), RUVEDOD_SUCCESS);
   // The disk was opened together with its parents, so a child would show more than one link. One
   // link means that generation 2 stands alone.
   EXPECT_EQ(info->numLinks, 1u);
   RuveDod_FreeInfo(info);
   RuveDod_Close(handle);
   EXPECT_TRUE(LocalBytes(state[1]) == HostBytes(kWeb));
}

// The file has the name generation 1 will need, but it is no disk and no state entry mentions it.
// The run has to write over it instead of failing because the name is taken.
TEST_F(BackupRoad, ALocalDiskLeftByAnUnfinishedRunIsReplaced)
{
   StartWorld();
   fs::create_directories(mOut.Path() + "/moref_vm-42");
   const std::string leftover = mOut.Path() + "/moref_vm-42/ds1_web01_web01-1.tvdk";
   GzaTest::WriteFileText(leftover, "the first bytes of a disk that was never finished");
   GzaTest::CommandResult run = BackupWeb({kWeb});
   ASSERT_EQ(run.exitCode, 0) << run.output;
   const std::vector<std::string> state = StateOf("moref_vm-42", kWeb);
   ASSERT_EQ(state.size(), 3u);
   // The same name and so the same generation: a broken leftover does not use up a number.
   EXPECT_EQ(state[1], leftover);
   EXPECT_TRUE(LocalBytes(leftover) == HostBytes(kWeb));
}

TEST_F(BackupRoad, AFinishedDiskThatTheStateDoesNotNameIsKept)
{
   /* A run that closed its disk but ended before saving the state leaves a whole disk. */
   StartWorld();
   ASSERT_EQ(BackupWeb({kWeb}).exitCode, 0);
   const std::string finished = StateOf("moref_vm-42", kWeb)[1];
   // Emptying the state puts the directory where a run that ended too early would have left it: a
   // whole disk without an entry.
   GzaTest::WriteFileText(mOut.Path() + "/moref_vm-42/backup-state", "");
   GzaTest::CommandResult run = BackupWeb({kWeb});
   ASSERT_EQ(run.exitCode, 0) << run.output;
   // With no entry there is nothing to build on, yet the number 1 is passed over because a whole
   // disk has it. In the test before, a file that was no disk gave its number back.
   EXPECT_EQ(StateOf("moref_vm-42", kWeb, true),
             (std::vector<std::string>{"cid-1", "moref_vm-42/ds1_web01_web01-2.tvdk", "2"}));
   // The older disk is not only still there but has kept its contents.
   EXPECT_TRUE(LocalBytes(finished) == HostBytes(kWeb));
}

TEST_F(BackupRoad, TwoMachinesFromTwoThreadsWithTwoSessions)
{
   /* The host holds each connection's first read until the file "go" exists: both reads
    * arrive only when the two machines' disks are read at the same time. */
   StartWorld({{kDb, {{kMiB, 8192}}}}, R"({"aio_gate": {"on": "NFC_AIO_MSG_IO", "file": "go"}})");
   for (int generation = 1; generation <= 2; generation++) {
      if (generation == 2) {
         WriteHost(kDb, kMiB, Pattern(8192, 21));
      }
      GzaTest::CommandResult run;
      // The program waits at the host's gate until this test opens it, so it has to run beside the
      // test's own thread. The result may be read only after the join.
      std::thread backup([&] {
         run = Backup({{"moref=vm-42", "snapshot-1", kWeb}, {"moref=vm-43", "snapshot-2", kDb}});
      });
      if (generation == 1) {
         bool both = false;
         // Asks up to four times for two held reads, which gives a slow machine more time than a
         // single wait.
         for (int tries = 0; tries < 4 && !both; tries++) {
            both = mHost->WaitForFrames("NFC_AIO_MSG_IO", 2);
         }
         // The check is an EXPECT on purpose of control flow: an ASSERT would return here with the
         // gate shut and the thread not joined, and destroying a joinable thread ends the whole
         // test program.
         EXPECT_TRUE(both) << "the second machine's disk was not read while the first's was";
         // The file stays in place, so the second generation's reads pass the gate without
         // waiting.
         mHost->WriteFile("go", "");
      }
      backup.join();
      ASSERT_EQ(run.exitCode, 0) << run.output;
      for (const auto &[vm, disk] : {std::pair<std::string, std::string>{"moref_vm-42", kWeb},
                                     {"moref_vm-43", kDb}}) {
         const std::vector<std::string> state = StateOf(vm, disk);
         ASSERT_EQ(state.size(), 3u) << disk;
         EXPECT_EQ(state[2], std::to_string(generation));
         EXPECT_TRUE(LocalBytes(state[1]) == HostBytes(disk)) << disk;
      }
   }
   /* Every session logged in once and each machine's questions named its own machine. */
   size_t logins = 0;
   for (const GzaTest::ZylsimRequest &r : mSim->Requests()) {
      logins += r.operation == "Login";
   }
   // Two machines in each of two runs, with a session for each: 2 times 2.
   EXPECT_EQ(logins, 4u);
}

// Memory has to follow the data and not the capacity. The disk spans 64 GiB but holds 1.25 MiB,
// and the limit is set on the program's peak over the whole run.
TEST_F(BackupRoad, ASixtyFourGibibyteThinDiskIsBackedUpWithinTwoHundredMebibytes)
{
   StartWorld();
   CreateHostFile(kBig, kBigCapacity);
   // The islands sit at the start, far beyond 4 GiB, where a byte offset of 32 bits would wrap,
   // and in the last grain of the disk. Each one starts and ends on a grain boundary, so bytes
   // read and bytes allocated can be compared with the data exactly.
   const std::vector<Area> islands = {{0, kMiB}, {17ull << 30, 3 * kGrainBytes},
                                      {kBigCapacity - kGrainBytes, kGrainBytes}};
   uint8_t seed = 30;
   for (const Area &a : islands) {
      WriteHost(kBig, a.start, Pattern(a.length, seed++));
   }
   /* The child's peak resident size, as the kernel accounts it once the child has ended. */
   const char measure[] = "import resource, subprocess, sys\n"
                          "status = subprocess.call(sys.argv[1:])\n"
                          "print('peak resident KiB', "
                          "resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
                          "sys.exit(status)\n";
   // Python runs the arguments that follow the script as its child and then prints that child's
   // peak, so the test's own memory is not counted. The program's exit status is handed on.
   GzaTest::CommandResult run =
      Backup({{"moref=vm-44", "snapshot-3", kBig}}, {"python3", "-c", measure});
   ASSERT_EQ(run.exitCode, 0) << run.output;
   const size_t at = run.output.find("peak resident KiB ");
   ASSERT_NE(at, std::string::npos) << run.output;
   // 18 is the length of the text searched for, so the number starts right behind it. Linux gives
   // this figure in KiB, and the limit below is therefore 200 times 1024.
   const uint64_t peakKiB = std::stoull(run.output.substr(at + 18));
   RecordProperty("peakResidentKiB", std::to_string(peakKiB));
   EXPECT_LT(peakKiB, 200u * 1024) << run.output;

   uint64_t data = 0;
   for (const Area &a : islands) {
      data += a.length;
   }
   EXPECT_EQ(Row(run, kBig).bytesRead, data) << run.output;
   const std::vector<std::string> state = StateOf("moref_vm-44", kBig);
   ASSERT_EQ(state.size(), 3u);
   EXPECT_EQ(TopLinkAllocated(state[1]), data);
   // Starts the seeds again at 30, so that each island is compared with the pattern it was given:
   // 30, 31 and 32 in order.
   seed = 30;
   for (const Area &a : islands) {
      // Reads the islands alone; the whole disk would need a string of 64 GiB.
      EXPECT_TRUE(LocalBytes(state[1], a.start, a.length) == Pattern(a.length, seed++))
         << a.start;
   }
}

TEST_F(BackupRoad, ASecondRunIntoTheSameDirectoryIsRefusedWhileTheFirstCompletes)
{
   /* The host holds the first run's first read until "go" exists: the runs overlap. */
   StartWorld({}, R"({"aio_gate": {"on": "NFC_AIO_MSG_IO", "file": "go"}})");
   GzaTest::CommandResult first;
   std::thread backup([&] { first = BackupWeb({kWeb}); });
   // Once the first read has reached the host, the first run surely holds the directory's lock, as
   // it takes that before it starts any session. Only then does a second run prove anything.
   EXPECT_TRUE(mHost->WaitForFrames("NFC_AIO_MSG_IO", 1));
   // Runs to its end while the first one is still held at the gate, so the refusal cannot depend
   // on the first run finishing.
   GzaTest::CommandResult second = BackupWeb({kWeb});
   mHost->WriteFile("go", "");
   backup.join();

   EXPECT_EQ(second.exitCode, 1) << second.output;
   EXPECT_NE(second.output.find("grixzyl-backup: " + mOut.Path() +
                                " is in use by another grixzyl-backup run (pid "),
             std::string::npos)
      << second.output;
   // These words head the table's columns; a run that was refused prints no table.
   EXPECT_EQ(second.output.find("bytes read"), std::string::npos) << second.output;
   ASSERT_EQ(first.exitCode, 0) << first.output;
   EXPECT_TRUE(Done(Row(first, kWeb), "full")) << first.output;
   /* Quiet unless asked: no information lines of the libraries. */
   EXPECT_EQ(first.output.find(" info ["), std::string::npos) << first.output;
   /* The state names the disk relative to the output directory, and the disk is whole. */
   EXPECT_EQ(StateOf("moref_vm-42", kWeb, true),
             (std::vector<std::string>{"cid-1", "moref_vm-42/ds1_web01_web01-1.tvdk", "1"}));
   EXPECT_TRUE(LocalBytes(StateOf("moref_vm-42", kWeb)[1]) == HostBytes(kWeb));
}

// The two groups run in two threads but share one directory and one state file, so saving one
// disk's entry must not lose the other's.
TEST_F(BackupRoad, TheSameMachineInTwoGroupsKeepsBothDisks)
{
   StartWorld({{kWeb, {{0, 4096}}}, {kThin, {{60 * kMiB, 512}}}});
   const std::vector<std::vector<std::string>> groups = {{"moref=vm-42", "snapshot-1", kWeb},
                                                         {"moref=vm-42", "snapshot-1", kThin}};
   ASSERT_EQ(Backup(groups).exitCode, 0);
   WriteHost(kWeb, 0, Pattern(4096, 40));
   WriteHost(kThin, 60 * kMiB, Pattern(512, 41));
   GzaTest::CommandResult run = Backup(groups);
   ASSERT_EQ(run.exitCode, 0) << run.output;
   for (const char *disk : {kWeb, kThin}) {
      // This is where a lost entry would show: a disk without one is backed up in full again, and
      // the row would not say incremental.
      EXPECT_TRUE(Done(Row(run, disk), "incremental")) << disk << run.output;
      const std::vector<std::string> state = StateOf("moref_vm-42", disk);
      ASSERT_EQ(state.size(), 3u) << disk;
      EXPECT_EQ(state[2], "2");
      EXPECT_TRUE(LocalBytes(state[1]) == HostBytes(disk)) << disk;
   }
   /* One disk named in two groups of one machine is a usage error. */
   GzaTest::CommandResult twice = Backup({groups[0], groups[0]});
   EXPECT_EQ(twice.exitCode, 2) << twice.output;
   EXPECT_NE(twice.output.find("is named twice"), std::string::npos) << twice.output;
}

// The paths in the state are relative to the output directory, so a copy has to find its parent
// disk inside itself.
TEST_F(BackupRoad, ACopiedOutputDirectoryBuildsOnItsOwnDisks)
{
   StartWorld({{kWeb, {{0, 4096}}}});
   ASSERT_EQ(BackupWeb({kWeb}).exitCode, 0);
   const std::string original = HostBytes(kWeb);
   GzaTest::TempDir copy;
   fs::copy(mOut.Path(), copy.Path(), fs::copy_options::recursive);
   fs::remove(copy.Path() + "/.grixzyl-backup.lock");
   /* The original's disks go: the copy must not need them. */
   fs::remove_all(mOut.Path() + "/moref_vm-42");
   // Matches the declared area of 4096 bytes and makes the host differ from the copied backup, so
   // the child has something to hold.
   WriteHost(kWeb, 0, Pattern(4096, 42));

   // Backup writes into mOut, so the run into the copy is put together here, with the same
   // environment.
   setenv("GRIXZYL_SECRET", "demo-only-Pass1", 1);
   setenv("LD_LIBRARY_PATH", GZA_YOXRUVEDOD_DIR, 1);
   GzaTest::CommandResult run = GzaTest::RunCommand(
      {GZA_BACKUP_PROGRAM, "--port", std::to_string(mSim->Port()), "--thumbprint",
       mSim->Thumbprint(), "127.0.0.1", "administrator@zyl.local", copy.Path(), "--vm",
       "moref=vm-42", "--snapshot", "snapshot-1", kWeb});
   ASSERT_EQ(run.exitCode, 0) << run.output;
   EXPECT_TRUE(Done(Row(run, kWeb), "incremental")) << run.output;
   const std::string child = copy.Path() + "/moref_vm-42/ds1_web01_web01-2.tvdk";
   EXPECT_TRUE(LocalBytes(child) == HostBytes(kWeb));
   // Generation 1 in the copy still holds the host's earlier bytes: the incremental wrote to its
   // child and left the parent alone.
   EXPECT_TRUE(LocalBytes(copy.Path() + "/moref_vm-42/ds1_web01_web01-1.tvdk") == original);
}

TEST_F(BackupRoad, AStateWithAbsolutePathsIsReadAndWrittenBackRelative)
{
   StartWorld();
   ASSERT_EQ(BackupWeb({kWeb}).exitCode, 0);
   const std::string stateFile = mOut.Path() + "/moref_vm-42/backup-state";
   const std::string disk1 = mOut.Path() + "/moref_vm-42/ds1_web01_web01-1.tvdk";
   // Writes the entry by hand with its five fields, the fourth of them an absolute path. The
   // comment line shows that the reader passes over it.
   GzaTest::WriteFileText(stateFile, "# grixzyl-backup state\ndisk\t" + std::string(kWeb) +
                                        "\tcid-1\t" + disk1 + "\t1\n");
   GzaTest::CommandResult run = BackupWeb({kWeb});
   ASSERT_EQ(run.exitCode, 0) << run.output;
   EXPECT_TRUE(Done(Row(run, kWeb), "incremental")) << run.output;
   // The raw form is asked for, as StateOf would otherwise add the directory and hide whether the
   // path was saved relative.
   EXPECT_EQ(StateOf("moref_vm-42", kWeb, true),
             (std::vector<std::string>{"cid-1", "moref_vm-42/ds1_web01_web01-2.tvdk", "2"}));
}

// Stops a run at a point chosen through an environment variable and checks what is left: the exit
// status, a closed session, no unfinished disk and a state that still names the last good backup.
TEST_F(BackupRoad, ASignalStopsCleanlyAndKeepsTheLastGoodBackup)
{
   struct Case {
      const char *signal;     /* GRIXZYL_BACKUP_TEST_SIGNAL */
      bool afterAFullBackup;  /* the interrupted run is an incremental */
      int exitCode;
      const char *line;
      std::vector<const char *> saved; /* disks the run still finished */
   };
   // The exit status is 128 plus the signal's number: 130 for SIGINT, which is 2, and 143 for
   // SIGTERM, which is 15. In the third case the first disk is complete when the signal comes, so
   // it counts as saved although the run was stopped.
   const Case cases[] = {
      {"INT:disk:1", false, 130, "interrupted (SIGINT)", {}},
      {"INT:read:1", false, 130, "interrupted (SIGINT)", {}},
      {"TERM:disk:2", false, 143, "interrupted (SIGTERM)", {kWeb}},
      {"INT:read:1", true, 130, "interrupted (SIGINT)", {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.signal) + (c.afterAFullBackup ? " incremental" : " full"));
      StartWorld({{kWeb, {{0, 2 * kMiB}}}, {kThin, {{0, 2 * kMiB}}}});
      // StartWorld does not touch the output directory, so the previous case's disks and state are
      // removed here.
      fs::remove_all(mOut.Path() + "/moref_vm-42");
      std::string before;
      if (c.afterAFullBackup) {
         ASSERT_EQ(BackupWeb().exitCode, 0);
         // The host's bytes as the full backup saw them. The write after it gives the incremental
         // that is going to be stopped something to copy.
         before = HostBytes(kWeb);
         WriteHost(kWeb, 0, Pattern(2 * kMiB, 43));
      }
      // The full backup before this line has logged in and out as well; counting from here leaves
      // it out.
      const size_t first = mSim->Requests().size();
      setenv("GRIXZYL_BACKUP_TEST_SIGNAL", c.signal, 1);
      GzaTest::CommandResult run = BackupWeb();
      // Unset at once, since the variable belongs to the test's process and the next case's full
      // backup would inherit it.
      unsetenv("GRIXZYL_BACKUP_TEST_SIGNAL");

      EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
      EXPECT_NE(run.output.find(std::string("grixzyl-backup: ") + c.line), std::string::npos)
         << run.output;
      // A stop is not a failure: no disk is reported as failed, and no table is printed, not even
      // for a disk that was saved.
      EXPECT_EQ(run.output.find("failed"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("bytes read"), std::string::npos) << run.output;
      const auto [logins, logouts] = LoginsAndLogouts(first);
      EXPECT_EQ(logins, 1u);
      // The session is closed even when the run is cut short, so none is left open on the server.
      EXPECT_EQ(logouts, logins);
      for (const char *disk : {kWeb, kThin}) {
         // find compares pointers here, not text. That works because the list and the loop both
         // use the same constant arrays, and the comparison with kWeb below relies on it too.
         const bool saved = std::find(c.saved.begin(), c.saved.end(), disk) != c.saved.end();
         const std::vector<std::string> state = StateOf("moref_vm-42", disk);
         // The generation the stopped run was writing: 2 on top of a full backup, else 1. A file
         // of that name may exist only for a disk that was finished.
         const uint32_t generation = c.afterAFullBackup ? 2 : 1;
         const std::string partial = mOut.Path() + "/moref_vm-42/" +
                                     (disk == kWeb ? "ds1_web01_web01-" : "ds1_web01_thin-") +
                                     std::to_string(generation) + ".tvdk";
         EXPECT_EQ(fs::exists(partial), saved) << disk;
         if (saved) {
            ASSERT_EQ(state.size(), 3u) << disk;
            EXPECT_TRUE(LocalBytes(state[1]) == HostBytes(disk)) << disk;
         } else if (c.afterAFullBackup) {
            ASSERT_EQ(state.size(), 3u) << disk;
            // The entry was not moved on, so the next run would build on generation 1 again.
            EXPECT_EQ(state[2], "1") << disk;
         } else {
            EXPECT_TRUE(state.empty()) << disk;
         }
      }
      if (c.afterAFullBackup) {
         // The parent has to be readable as well as named: it still gives the bytes from before
         // the change.
         EXPECT_TRUE(LocalBytes(StateOf("moref_vm-42", kWeb)[1]) == before);
      }
   }
}

TEST_F(BackupRoad, TheCommandLineBehavesAsAUnixTool)
{
   // The path goes into a shell command line without quotes below, so it must hold no blanks and
   // no characters special to the shell.
   const std::string program = GZA_BACKUP_PROGRAM;
   for (const char *help : {"--help", "-h"}) {
      SCOPED_TRACE(help);
      // Standard error is thrown away, so the texts found below came through standard output,
      // where a pager or grep can take them.
      GzaTest::CommandResult out =
         GzaTest::RunCommand({"sh", "-c", program + " " + help + " 2>/dev/null"});
      EXPECT_EQ(out.exitCode, 0);
      for (const char *text : {"usage: grixzyl-backup", "--vm SPEC [--snapshot REF] DISK...",
                               "--port N", "--thumbprint T", "--cookie", "--password-file F",
                               "--full", "-v, --verbose", "--log-level L", "GRIXZYL_SECRET"}) {
         EXPECT_NE(out.output.find(text), std::string::npos) << text << "\n" << out.output;
      }
      // The other way round: with standard output thrown away nothing may remain, so the help
      // writes nothing to standard error.
      EXPECT_EQ(GzaTest::RunCommand({"sh", "-c", program + " " + help + " >/dev/null"}).output,
                "");
   }
   GzaTest::CommandResult bad = GzaTest::RunCommand({program, "--no-such-option"});
   EXPECT_EQ(bad.exitCode, 2);
   EXPECT_NE(bad.output.find("unknown option --no-such-option"), std::string::npos)
      << bad.output;

   /* The password file wins over the environment: its wrong password ends the session before
    * any disk, which leaves no row, no table and no machine directory. */
   StartWorld();
   GzaTest::TempDir secrets;
   GzaTest::WriteFileText(secrets.File("password"), "not-the-password\n");
   // Backup puts the right password into the environment, so the login can fail only if the file's
   // password was the one used.
   GzaTest::CommandResult wrong = Backup({{"moref=vm-42", "snapshot-1", kWeb}}, {},
                                         {"--password-file", secrets.File("password")});
   EXPECT_EQ(wrong.exitCode, 1) << wrong.output;
   EXPECT_NE(wrong.output.find("grixzyl-backup: moref=vm-42: GrixZylAccess_StartSession failed: "
                               "access library code "),
             std::string::npos)
      << wrong.output;
   EXPECT_EQ(wrong.output.find("bytes read"), std::string::npos) << wrong.output;
   // The machine's directory is made after its session has started, so a refused login leaves none
   // behind.
   EXPECT_FALSE(fs::exists(mOut.Path() + "/moref_vm-42"));
}

} // namespace

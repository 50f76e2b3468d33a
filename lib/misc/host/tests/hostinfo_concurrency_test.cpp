/*
 * Lets several threads ask for lazily computed host values at the same moment and checks that they
 * agree. RaceThreads holds the threads at a common start and collects one result from each. The
 * test first builds network, firmware and registry sources in a temporary directory and then
 * resets the caches, so the answers are known in advance and the threads compete to fill them. The
 * variables and the identity caches are process-wide, so they are cleared again at the end.
 */
#include "base/hostinfoClock.h"
#include "misc/host/hostinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "base/utilMem.h"
#include "misc/codec/uuid.h"
#include "misc/host/uuidHost.h"
#include "misc/host/productState.h"
#include "pendrix/captureSink.h"
#include "tools/testsupport/server_process.h"

namespace {

const int threadCount = 8;

/* Starts every thread's body at once, so that all of them race for the empty caches. */
template <typename Result, typename Body>
std::vector<Result>
RaceThreads(Body body)
{
   // Each thread writes only its own element, so no lock is needed. Result must not be bool:
   // std::vector<bool> packs its elements together, and the writes would race.
   std::vector<Result> results(threadCount);
   std::atomic<int> ready{0};
   std::vector<std::thread> threads;
   for (int i = 0; i < threadCount; i++) {
      threads.emplace_back([&, i] {
         ready.fetch_add(1);
         // Spins instead of sleeping, so that the threads leave the loop close together.
         while (ready.load() < threadCount) {
         }
         results[i] = body();
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   return results;
}

TEST(HostinfoConcurrency, RacingFirstCallersShareOneAnswer)
{
   GzaTest::TempDir dir;
   std::string idDir = dir.File("id");
   mkdir(idDir.c_str(), 0755);
   std::ofstream(idDir + "/product_uuid") << "4c4c4544-0042-5a10-804b-b4c04f503432\n";
   std::string net = dir.File("net");
   mkdir(net.c_str(), 0755);
   mkdir((net + "/eth0").c_str(), 0755);
   std::ofstream(net + "/eth0/ifindex") << "2\n";
   std::ofstream(net + "/eth0/flags") << "0x1003\n";
   std::ofstream(net + "/eth0/addr_len") << "6\n";
   std::ofstream(net + "/eth0/address") << "02:11:22:33:44:55\n";
   // This table file is never made, so the UUID has to come from product_uuid.
   setenv(UUID_SMBIOS_TABLE_ENV, dir.File("DMI").c_str(), 1);
   setenv("GZA_DMI_ID_DIR", idDir.c_str(), 1);
   setenv(UUID_MACHINE_ID_ENV, dir.File("machine-id").c_str(), 1);
   setenv("GZA_REGISTRY_ROOT", dir.Path().c_str(), 1);
   setenv(HOSTINFO_NET_CLASS_DIR_ENV, net.c_str(), 1);
   UUID_ResetHostUUIDCacheForTest();
   Hostinfo_ResetMachineIDForTest();
   Hostinfo_ResetClocksForTest();
   Pendrix::Service::ScopedLogCapture capture;

   auto uuids = RaceThreads<std::string>([] {
      char *s = UUID_GetHostUUID();
      std::string out = s;
      Mem_Free(s);
      return out;
   });
   auto ids = RaceThreads<uint64_t>([] {
      uint64_t id = 0;
      Hostinfo_MachineID(nullptr, &id);
      return id;
   });
   auto keys = RaceThreads<const char *>([] { return Product_GetRegistryKey(); });
   auto clocks = RaceThreads<uint64_t>([] { return HostinfoGetInterruptTime(); });

   for (int i = 0; i < threadCount; i++) {
      // The first three groups of the text are turned low byte first: 4c4c4544 becomes 44 45 4c 4c
      // and 0042 becomes 42 00.
      EXPECT_EQ(uuids[i], "44 45 4c 4c 42 00 10 5a-80 4b b4 c0 4f 50 34 32");
      // The first address byte ends up lowest: 02:11:22:33:44:55 gives 0x554433221102.
      EXPECT_EQ(ids[i], 0x554433221102u);
      // Pointers are compared, not texts: a thread that lost the race must return the winner's
      // copy.
      EXPECT_EQ(keys[i], keys[0]);
      EXPECT_GT(clocks[i], 0u);
   }
   /* The firmware line is written once however many threads looked. */
   int smbiosLines = 0;
   for (const std::string &line : capture->GetLines()) {
      smbiosLines += line.rfind("UUID: SMBIOS", 0) == 0;
   }
   EXPECT_EQ(smbiosLines, 1);

   unsetenv(UUID_SMBIOS_TABLE_ENV);
   unsetenv("GZA_DMI_ID_DIR");
   unsetenv(UUID_MACHINE_ID_ENV);
   unsetenv("GZA_REGISTRY_ROOT");
   unsetenv(HOSTINFO_NET_CLASS_DIR_ENV);
   UUID_ResetHostUUIDCacheForTest();
   Hostinfo_ResetMachineIDForTest();
}

} // namespace

/*
 * The scan over the kernel's scsi_debug disks, when the module is loaded with two hosts that
 * present one unit ("modprobe scsi_debug add_host=2 vpd_use_hostno=0"): one record with a path
 * through each host. Skipped where the module is not loaded (containers, CI).
 */
#include "blockListFerun/scsiScan.h"
#include "blockListFerun/scsiScanInt.h"

#include "base/utilMem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

std::string Model(const std::string &devicePath) {
   const std::string name = std::filesystem::path(devicePath).filename();
   std::ifstream in("/sys/block/" + name + "/device/model");
   std::string model;
   std::getline(in, model);
   return model;
}

TEST(ScsiDebug, TwoHostsPresentingOneUnitGiveOneRecordWithTwoPaths) {
   if (!std::filesystem::exists("/sys/bus/pseudo/drivers/scsi_debug") || geteuid() != 0) {
      GTEST_SKIP() << "needs the scsi_debug module and root";
   }
   ScsiProbeEntry *probes = nullptr;
   ASSERT_EQ(ScsiScanAdapters(&probes), 0u);
   std::string identity;
   int paths = 0;
   while (probes != nullptr) {
      ScsiProbeEntry *probe = probes;
      probes = probe->next;
      if (Model(probe->devicePath).rfind("scsi_debug", 0) == 0) {
         if (identity.empty()) {
            identity = probe->identity;
         }
         paths += identity == probe->identity;
      }
      Mem_Free(probe->devicePath);
      Mem_Free(probe);
   }
   if (paths < 2) {
      GTEST_SKIP() << "scsi_debug presents no unit through two hosts";
   }
   ASSERT_EQ(ScsiScan_BuildDeviceList(), 0u);
   ScsiDevice *device = ScsiScan_FindDevice(identity.c_str());
   ASSERT_NE(device, nullptr);
   EXPECT_EQ(device->numPaths, paths);
   ScsiScan_FreeDevice(&device);
   ScsiScan_ReleaseDeviceList();
}

} // namespace

/*
 * The SCSI scan over a sysfs fixture: the walk of the hosts, the identities from canned
 * INQUIRY answers, the merge of paths to one unit and the lookup.
 */
#include "blockListFerun/scsiScan.h"

#include "blockListFerun/tests/support/scsiFixture.h"
#include "platform/platformSyscall.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using scsitest::Fixture;
using scsitest::Unit;

// Builds a small sysfs tree and canned INQUIRY answers, runs the scan and looks devices up by
// identity. A scan probes each disk, forms an identity from its pages, merges disks with equal
// identities into one record and publishes the list, from which a lookup hands out a record the
// caller must free. The published list outlives a single scan, so it is released after each test.
// The last test leaves the scan out and gives raw pages to the identity functions directly.
std::vector<uint8_t> Bytes(const std::string &text) {
   return std::vector<uint8_t>(text.begin(), text.end());
}

/* The identities of the published list, with their path counts. */
std::vector<std::pair<std::string, int>> Published(const std::vector<std::string> &names) {
   std::vector<std::pair<std::string, int>> found;
   for (const std::string &name : names) {
      // A name without a match adds nothing, so an empty result means that none was found. Two
      // spellings of one device give two equal entries.
      ScsiDevice *device = ScsiScan_FindDevice(name.c_str());
      if (device != nullptr) {
         found.push_back({device->identity, device->numPaths});
         ScsiScan_FreeDevice(&device);
         EXPECT_EQ(device, nullptr);
      }
   }
   return found;
}

class ScsiScanTest : public ::testing::Test {
protected:
   // The list belongs to the process, not to the fixture, and would otherwise still be there in
   // the next test.
   void TearDown() override { ScsiScan_ReleaseDeviceList(); }
   Fixture fixture;
};

TEST_F(ScsiScanTest, IdentitiesFromCannedPages) {
   struct Case {
      const char *what;
      Unit unit;
      uint32_t lun;
      const char *identity; /* nullptr: the device is left out */
   };
   Unit naa;
   naa.vpd00 = scsitest::SupportedPages({0x00, 0x80, 0x83});
   /* A vendor-specific descriptor first, then the unit's NAA designator. */
   naa.vpd83 = scsitest::IdPage({{0x01, Bytes("VEND")}, {0x03, {0x60, 0x01, 0x02, 0x03}}});
   // The unit offers a serial number too, but the NAA designator wins. Its identity is the four
   // designator bytes and the product's first six, "DISK  ", with no LUN at the end.
   naa.vpd80 = scsitest::SerialPage(Bytes("IGNORED"));
   Unit symm6;
   symm6.vendor = "EMC     ";
   symm6.product = "SYMMETRIX       ";
   symm6.version = 2;
   // Bytes 124 to 128 and 132 to 135 of the standard answer form the id 01 to 09; the three bytes
   // between them are skipped. The first six product characters, "SYMMET", follow.
   symm6.standardBytes = {{124, 1}, {125, 2}, {126, 3}, {127, 4}, {128, 5},
                          {132, 6}, {133, 7}, {134, 8}, {135, 9}};
   Unit nvme = scsitest::SerialUnit(std::string(40, 'N'));
   nvme.vendor = "NVMe    ";
   // A serial that starts with a zero byte still counts: the zero turns into a space, 0x20, in the
   // identity.
   Unit zeroFirst = scsitest::SerialUnit(std::string(1, '\0') + "Z");
   Unit noVpd;
   Unit noId;
   noId.vpd00 = scsitest::SupportedPages({0x00, 0xB0});
   Unit standardFails = scsitest::SerialUnit("ABC");
   standardFails.standardFails = true;

   std::string nvmeId = "SERIAL_NUM:";
   // All 40 serial bytes stay and the product is cut to four, "DISK", which makes 44 bytes.
   for (int i = 0; i < 40; i++) {
      nvmeId += "4e";
   }
   nvmeId += "4449534b/00000";
   std::string cutId = "SERIAL_NUM:";
   // Here the serial gives way: 38 of its 50 bytes stay, so that the six product bytes fit within
   // 44.
   for (int i = 0; i < 38; i++) {
      cutId += "43";
   }
   cutId += "4449534b2020/00001";

   const Case cases[] = {
      {"serial", scsitest::SerialUnit("ABC"), 3, "SERIAL_NUM:4142434449534b2020/00003"},
      {"naa", naa, 3, "NAA:600102034449534b2020"},
      {"symm6", symm6, 2, "SYMM:01020304050607080953594d4d4554/00002"},
      {"nvme", nvme, 0, nvmeId.c_str()},
      {"cut at 44", scsitest::SerialUnit(std::string(50, 'C')), 1, cutId.c_str()},
      {"first byte 0", zeroFirst, 4, "SERIAL_NUM:205a4449534b2020/00004"},
      {"no vpd pages", noVpd, 0, nullptr},
      {"no id page", noId, 0, nullptr},
      {"standard inquiry fails", standardFails, 0, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Fixture one;
      one.AddHost(0);
      one.AddDisk("0:0:0:" + std::to_string(c.lun), "sda", 1 << 20);
      one.Answer("sda", c.unit);
      // Succeeds for the devices that are left out as well; a disk without an identity does not
      // fail the scan.
      ASSERT_EQ(ScsiScan_BuildDeviceList(), 0u);
      ScsiDevice *device = ScsiScan_FindDevice(c.identity != nullptr ? c.identity : "x");
      if (c.identity == nullptr) {
         EXPECT_EQ(device, nullptr);
         continue;
      }
      ASSERT_NE(device, nullptr);
      EXPECT_STREQ(device->identity, c.identity);
      ASSERT_EQ(device->numPaths, 1);
      EXPECT_EQ(device->paths[0].devicePath, one.DevPath("sda").string());
      EXPECT_EQ(device->paths[0].lun, c.lun);
      ScsiScan_FreeDevice(&device);
   }
}

TEST_F(ScsiScanTest, LogLinesOfFailedInquiriesAndMissingIds) {
   Unit failing = scsitest::SerialUnit("ABC");
   failing.standardFails = true;
   fixture.AddHost(0);
   fixture.AddDisk("0:0:1:2", "sda", 1 << 20);
   fixture.Answer("sda", failing);
   fixture.AddDisk("0:0:1:3", "sdb", 1 << 20);
   fixture.Answer("sdb", Unit());
   ASSERT_EQ(ScsiScan_BuildDeviceList(), 0u);
   const std::vector<std::string> lines = fixture.Lines();
   /* sda: the standard inquiry fails with EIO (ERROR_IO_DEVICE, 0x45d). */
   auto at = std::find(lines.begin(), lines.end(),
                       "Could not obtain inquiry page 0 for device on path 0, target 1, lun 2");
   ASSERT_NE(at, lines.end());
   // The entries at[1] and at[2] are read below, so the list must reach that far.
   ASSERT_GE(lines.end() - at, 3);
   EXPECT_EQ(at[1].rfind("Sending SCSI inquiry failed: ", 0), 0u) << at[1];
   EXPECT_NE(at[1].find("(Error code 45d)"), std::string::npos) << at[1];
   EXPECT_EQ(at[2], "Could not scan this device. The device will be ignored. This will only cause "
                    "the operation to fail if the device contained relevant data.");
   /* sdb: every VPD page is refused without an error code, and no id results. */
   EXPECT_TRUE(fixture.Logged(
      "Sending SCSI inquiry failed: Unknown error. (No proper error code was returned.)"));
   EXPECT_TRUE(fixture.Logged("TARNEX SCSI Id: Could not get disk id for " +
                              fixture.DevPath("sdb").string()));
   // This is the name sda would have had, as its serial page is intact. The failed standard
   // inquiry alone keeps it out.
   EXPECT_EQ(Published({"SERIAL_NUM:4142434449534b2020/00002"}).size(), 0u);
}

TEST_F(ScsiScanTest, TwoHostsSeeingOneUnitGiveOneRecordWithTwoPaths) {
   fixture.AddHost(10);
   fixture.AddHost(2);
   fixture.AddDisk("2:0:1:3", "sdb", 1 << 20);
   fixture.AddDisk("10:1:4:3", "sdc", 1 << 20);
   fixture.AddDisk("2:0:5:0", "sdd", 1 << 20);
   /* Not a disk: the peripheral type of a tape; and a unit of a host that is not listed. */
   fixture.AddDisk("2:0:6:0", "st0", 1 << 20, 1);
   fixture.AddDisk("7:0:0:0", "sdz", 1 << 20);
   fixture.Answer("sdb", scsitest::SerialUnit("ABC"));
   fixture.Answer("sdc", scsitest::SerialUnit("ABC"));
   fixture.Answer("sdd", scsitest::SerialUnit("XYZ"));
   fixture.Answer("st0", scsitest::SerialUnit("TAPE"));
   fixture.Answer("sdz", scsitest::SerialUnit("LOST"));

   Platform_SyscallLogStart();
   ASSERT_EQ(ScsiScan_BuildDeviceList(), 0u);
   Platform_SyscallLogStop();
   /* Host 2 is walked before host 10. */
   std::vector<std::string> opens;
   for (const std::string &call : Platform_SyscallLog()) {
      // A log entry reads "open", the path and further fields, so the path runs from character 5
      // to the next space. Only the first three opens are compared, which show hosts in numeric
      // order: as text, "10" would come before "2", and it was also added first.
      if (call.rfind("open " + fixture.DevPath("").string(), 0) == 0) {
         opens.push_back(std::filesystem::path(call.substr(5, call.find(' ', 5) - 5)).filename());
      }
   }
   ASSERT_GE(opens.size(), 3u);
   EXPECT_EQ(std::vector<std::string>(opens.begin(), opens.begin() + 3),
             (std::vector<std::string>{"sdb", "sdd", "sdc"}));

   // The LUN is compared as a number, so "/3" finds "/00003". An empty number counts as 0, which
   // is why the name ending in "/" further down finds a device too.
   ScsiDevice *device = ScsiScan_FindDevice("SERIAL_NUM:4142434449534b2020/3");
   ASSERT_NE(device, nullptr);
   EXPECT_STREQ(device->identity, "SERIAL_NUM:4142434449534b2020/00003");
   ASSERT_EQ(device->numPaths, 2);
   /* The last device found is path 0. */
   EXPECT_EQ(device->paths[0].devicePath, fixture.DevPath("sdc").string());
   // The address 10:1:4:3 splits into host 10, pathId 1, targetId 4 and LUN 3.
   EXPECT_EQ(device->paths[0].pathId, 1u);
   EXPECT_EQ(device->paths[0].targetId, 4u);
   EXPECT_EQ(device->paths[1].devicePath, fixture.DevPath("sdb").string());
   EXPECT_EQ(device->paths[1].targetId, 1u);
   EXPECT_EQ(device->paths[1].lun, 3u);
   ScsiScan_FreeDevice(&device);

   /* The number after the last "/" and the text before it must both agree. */
   EXPECT_EQ(Published({"SERIAL_NUM:4142434449534b2020/4", "SERIAL_NUM:4142434449534b2020",
                        "SERIAL_NUM:4142434449534b202/3", "SERIAL_NUM:58595a4449534b2020/0",
                        "SERIAL_NUM:58595a4449534b2020/", "SERIAL_NUM:5441504544495349/00000",
                        "SERIAL_NUM:4c4f53544449534b2020/00000"}),
             (std::vector<std::pair<std::string, int>>{
                {"SERIAL_NUM:58595a4449534b2020/00000", 1},
                {"SERIAL_NUM:58595a4449534b2020/00000", 1}}));
}

TEST_F(ScsiScanTest, MissingBusIsAnEmptyListAndUnreadableSysfsAnError) {
   fixture.AddHost(0);
   fixture.AddDisk("0:0:0:0", "sda", 1 << 20);
   fixture.Answer("sda", scsitest::SerialUnit("ABC"));
   ASSERT_EQ(ScsiScan_BuildDeviceList(), 0u);
   ASSERT_EQ(Published({"SERIAL_NUM:4142434449534b2020/0"}).size(), 1u);

   /* A failed walk keeps the published list. */
   std::filesystem::remove_all(fixture.Sysfs() / "class");
   // Here the bus directory still exists, so the missing class directory is an error and not an
   // empty system.
   EXPECT_EQ(ScsiScan_BuildDeviceList(), 2u);
   EXPECT_EQ(Published({"SERIAL_NUM:4142434449534b2020/0"}).size(), 1u);

   std::filesystem::remove_all(fixture.Sysfs() / "bus");
   // Without a bus there are no devices: the scan succeeds and replaces the old list with an empty
   // one.
   EXPECT_EQ(ScsiScan_BuildDeviceList(), 0u);
   EXPECT_EQ(Published({"SERIAL_NUM:4142434449534b2020/0"}).size(), 0u);
}

} // namespace

namespace {

/* Lengths inside the pages are the device's word: walks end at the bytes received. */
TEST(ScsiGetDiskId, PagesThatClaimMoreThanWasReceived) {
   Fixture fixture;
   uint8_t standard[SCSI_INQUIRY_SIZE] = {};
   memcpy(standard + 8, "TARNEX  DISK            ", 24);
   uint8_t vpd00[SCSI_INQUIRY_SIZE];
   // Every entry of the supported-pages list names page 0x83, so the serial page is not offered as
   // an alternative.
   memset(vpd00, 0x83, sizeof vpd00);
   vpd00[3] = 0xFF;
   uint8_t vpd83[SCSI_INQUIRY_SIZE] = {};
   vpd83[1] = 0x83;
   vpd83[3] = 0xFF;
   /* One descriptor of 200 bytes, then one whose designator would run past byte 255. */
   vpd83[4 + 3] = 200;
   // The first descriptor starts at byte 4, and its 4-byte header and 200 bytes of data end at
   // 208. The second would hold its 60 bytes at 212 to 271, so it is not used and no id results.
   vpd83[208 + 1] = 3;
   vpd83[208 + 3] = 60;
   uint8_t vpd80[SCSI_INQUIRY_SIZE] = {};
   uint8_t id[SCSI_DISK_ID_MAX];
   uint32_t length = 0;
   EXPECT_EQ(ScsiGetDiskId("/dev/sdq", standard, vpd00, vpd83, vpd80, id, &length),
             (uint32_t)SCSI_ID_NONE);
   EXPECT_EQ(length, 1u);

   /* A designator of 255 bytes within a page is cut to the id's 44. */
   memset(vpd83, 0, sizeof vpd83);
   vpd83[1] = 0x83;
   vpd83[3] = 0xFF;
   vpd83[4 + 1] = 3;
   vpd83[4 + 3] = 40;
   memset(vpd83 + 8, 0xAB, 40);
   EXPECT_EQ(ScsiGetDiskId("/dev/sdq", standard, vpd00, vpd83, vpd80, id, &length),
             (uint32_t)SCSI_ID_NAA);
   // The designator is 40 bytes long, and 38 of them stay to leave room for the six product bytes.
   // Index 37 is therefore the last one kept.
   EXPECT_EQ(length, 44u);
   EXPECT_EQ(id[37], 0xAB);
   EXPECT_EQ(memcmp(id + 38, "DISK  ", 6), 0);
   char text[SCSI_IDENTITY_SIZE];
   EXPECT_STREQ(ScsiFormatDeviceName(SCSI_ID_NONE, 1, id, 0, text), nullptr);
   EXPECT_STREQ(ScsiFormatDeviceName(SCSI_ID_TEXT, 3, (const uint8_t *)"abc", 7, text), "abc/00007");
   // A type without a known prefix is printed with its number, and its bytes appear in
   // hexadecimal, whereas the text type above is copied as it stands.
   EXPECT_STREQ(ScsiFormatDeviceName(9, 1, (const uint8_t *)"\x01", 7, text), "UNKNOWN_09:01/00007");
}

} // namespace

#include "misc/host/uuidHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/utilMem.h"
#include "misc/host/win32uRegistry.h"
#include "misc/host/wmi.h"
#include "pendrix/captureSink.h"
#include "misc/codec/uuid.h"
#include "tools/testsupport/bytesText.h"
#include "tools/testsupport/server_process.h"

namespace {

using GzaTest::FromHex;
using GzaTest::TakeString;
using GzaTest::ToHex;

/* A raw SMBIOS table: structures of type, formatted length, handle, fields, then strings. */
struct SmbiosTable {
   std::vector<uint8_t> bytes;

   /* Adds a structure with a formatted area of length bytes and the given strings. */
   SmbiosTable &Add(uint8_t type, size_t length, const std::vector<uint8_t> &fields = {},
                    const std::vector<std::string> &strings = {})
   {
      std::vector<uint8_t> s(length < 4 ? 4 : length, 0);
      s[0] = type;
      s[1] = static_cast<uint8_t>(length);
      s[2] = static_cast<uint8_t>(bytes.size());
      for (size_t i = 0; i < fields.size() && 4 + i < s.size(); i++) {
         s[4 + i] = fields[i];
      }
      bytes.insert(bytes.end(), s.begin(), s.end());
      for (const std::string &str : strings) {
         bytes.insert(bytes.end(), str.begin(), str.end());
         bytes.push_back(0);
      }
      if (strings.empty()) {
         bytes.push_back(0);
      }
      bytes.push_back(0);
      return *this;
   }

   /* A system information structure (type 1) whose UUID is uuid. */
   SmbiosTable &System(const std::vector<uint8_t> &uuid, size_t length = 27)
   {
      std::vector<uint8_t> fields = {1, 2, 3, 4};  // manufacturer, product, version, serial
      fields.insert(fields.end(), uuid.begin(), uuid.end());
      return Add(1, length, fields, {"Maker", "Product"});
   }
};

const std::vector<uint8_t> tableUuid = FromHex("44454c4c4200105a804bb4c04f503432");

TEST(UuidSmbios, FindsTheSystemUuidAfterOtherStructures)
{
   SmbiosTable t;
   t.Add(0, 24, {1, 2}, {"BIOS vendor", "1.0"}).Add(3, 9).System(tableUuid).Add(127, 4);
   uint8_t uuid[16];

   ASSERT_TRUE(UUIDFindSmbiosSystemUuid(t.bytes.data(), t.bytes.size(), uuid));
   EXPECT_EQ(ToHex(uuid, 16), ToHex(tableUuid.data(), 16));
}

TEST(UuidSmbios, RefusesUnsetShortAndBrokenTables)
{
   uint8_t uuid[16];
   std::vector<SmbiosTable> tables(5);
   tables[0].System(std::vector<uint8_t>(16, 0xFF));     // not set
   tables[1].System(std::vector<uint8_t>(16, 0));        // not set
   tables[2].System(tableUuid, 23);                      // formatted area too short
   tables[3].Add(0, 2);                                  // a length below the header
   tables[4].Add(0, 24, {}, {"unterminated"});
   tables[4].bytes.pop_back();                           // string set without its end
   tables[4].System(tableUuid);

   for (size_t i = 0; i < tables.size(); i++) {
      EXPECT_FALSE(UUIDFindSmbiosSystemUuid(tables[i].bytes.data(), tables[i].bytes.size(), uuid))
         << i;
   }

   /* A type 1 structure cut by the end of the table. */
   SmbiosTable cut;
   cut.System(tableUuid);
   EXPECT_FALSE(UUIDFindSmbiosSystemUuid(cut.bytes.data(), 20, uuid));
   EXPECT_FALSE(UUIDFindSmbiosSystemUuid(cut.bytes.data(), 0, uuid));
}

void
WriteFile(const std::string &path, const std::string &data)
{
   std::ofstream(path, std::ios::binary) << data;
}

/* The host UUID sources of one test, all inside a temporary directory. */
class HostUuidTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      table = dir.File("DMI");
      idDir = dir.File("id");
      machineId = dir.File("machine-id");
      registry = dir.File("registry");
      mkdir(idDir.c_str(), 0755);
      mkdir(registry.c_str(), 0755);
      setenv(UUID_SMBIOS_TABLE_ENV, table.c_str(), 1);
      setenv(WMI_DMI_ID_DIR_ENV, idDir.c_str(), 1);
      setenv(UUID_MACHINE_ID_ENV, machineId.c_str(), 1);
      setenv("GZA_REGISTRY_ROOT", registry.c_str(), 1);
      UUID_ResetHostUUIDCacheForTest();
   }

   void TearDown() override
   {
      unsetenv(UUID_SMBIOS_TABLE_ENV);
      unsetenv(WMI_DMI_ID_DIR_ENV);
      unsetenv(UUID_MACHINE_ID_ENV);
      unsetenv("GZA_REGISTRY_ROOT");
      UUID_ResetHostUUIDCacheForTest();
   }

   void WriteTable(const SmbiosTable &t)
   {
      WriteFile(table, std::string(t.bytes.begin(), t.bytes.end()));
   }

   std::string VolatileValues() const
   {
      return GzaTest::ReadFileText(registry + "/HKLM/SOFTWARE/Tarnex, Inc./volatile/.values");
   }

   GzaTest::TempDir dir;
   std::string table, idDir, machineId, registry;
};

const char spacedOfTable[] = "44 45 4c 4c 42 00 10 5a-80 4b b4 c0 4f 50 34 32";

TEST_F(HostUuidTest, FirmwareTableComesFirstAndIsLoggedOnce)
{
   SmbiosTable t;
   t.System(tableUuid);
   WriteTable(t);
   WriteFile(idDir + "/product_uuid", "11111111-2222-3333-4444-555555555555\n");

   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_EQ(TakeString(UUID_GetHostUUID()), spacedOfTable);
   unlink(table.c_str());
   EXPECT_EQ(TakeString(UUID_GetHostUUID()), spacedOfTable);  // cached
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{std::string("UUID: SMBIOS UUID is reported as '") +
                                      spacedOfTable + "'."});
   EXPECT_EQ(VolatileValues(), "");  // only an answer of the instrumentation layer is stored
}

TEST_F(HostUuidTest, ProductUuidAgreesWithTheTableAndIsKeptForTheBoot)
{
   /* The firmware's text of the table's UUID, as the kernel reports it. */
   WriteFile(idDir + "/product_uuid", "4c4c4544-0042-5a10-804b-b4c04f503432\n");
   SmbiosTable unset;
   unset.System(std::vector<uint8_t>(16, 0xFF));
   WriteTable(unset);

   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_EQ(TakeString(UUID_GetHostUUID()), spacedOfTable);
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{"UUID: SMBIOS UUID could not be located."});
   EXPECT_NE(VolatileValues().find(std::string("\"UUIDHost\"=\"") + spacedOfTable + "\""),
             std::string::npos)
      << VolatileValues();

   /* A later process of the same boot answers from the registry without the firmware. */
   UUID_ResetHostUUIDCacheForTest();
   unlink((idDir + "/product_uuid").c_str());
   EXPECT_EQ(TakeString(UUID_GetHostUUID()), spacedOfTable);
}

TEST_F(HostUuidTest, OtherProductTextIsKeptAsItIsCut)
{
   std::string odd(60, 'z');
   WriteFile(idDir + "/product_uuid", odd + "\n");

   EXPECT_EQ(TakeString(UUID_GetHostUUID()), std::string(47, 'z'));
}

TEST_F(HostUuidTest, WithoutFirmwareTheMachineIdAnswersAndFirmwareIsAskedAgain)
{
   WriteFile(machineId, "0123456789abcdef0123456789abcdef\n");

   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_EQ(TakeString(UUID_GetHostUUID()), "0123456789abcdef0123456789abcdef");
   EXPECT_EQ(capture->GetLines(), (std::vector<std::string>{
                                     "UUID: SMBIOS UUID could not be located.",
                                     "WMI_GetWMIObjectAttributeAsString: failed to get attr: UUID",
                                     "UUID: Failed to obtain host UUID",
                                  }))
      << "the instrumentation layer found no product UUID";

   /* The host UUID itself stayed unknown: a firmware answer that appears later is taken. */
   SmbiosTable t;
   t.System(tableUuid);
   WriteTable(t);
   EXPECT_EQ(TakeString(UUID_GetHostUUID()), spacedOfTable);
}

TEST_F(HostUuidTest, PlaceholderIdsNeverBecomeTheHostUuid)
{
   /* Blank or all-equal product UUIDs, empty registry values and unset machine ids are shared
    * by every machine that has them, so none of them may identify this host. */
   const char *placeholders[] = {"", "   \n", "00000000-0000-0000-0000-000000000000\n",
                                 "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n"};
   mkdir((registry + "/HKLM").c_str(), 0755);
   mkdir((registry + "/HKLM/SOFTWARE").c_str(), 0755);
   mkdir((registry + "/HKLM/SOFTWARE/Tarnex, Inc.").c_str(), 0755);

   for (const char *placeholder : placeholders) {
      UUID_ResetHostUUIDCacheForTest();
      WriteFile(idDir + "/product_uuid", placeholder);
      WriteFile(machineId, "uninitialized\n");
      Pendrix::Service::ScopedLogCapture capture;
      EXPECT_EQ(TakeString(UUID_GetHostUUID()), "") << placeholder;
      EXPECT_EQ(VolatileValues(), "") << placeholder;
   }

   /* A stored value of length zero gives no text: it counts as absent. */
   HKEY maker;
   HKEY key;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex, Inc.", 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, &maker, nullptr), 0u);
   ASSERT_EQ(Win32U_RegCreateKeyEx(maker, "volatile", 0, nullptr, REG_OPTION_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &key, nullptr), 0u);
   ASSERT_EQ(Win32U_RegSetValueEx(key, "UUIDHost", 0, REG_SZ, "", 1), 0u);
   Win32U_RegCloseKey(key);
   Win32U_RegCloseKey(maker);

   UUID_ResetHostUUIDCacheForTest();
   WriteFile(machineId, "0123456789abcdef0123456789abcdef");
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_EQ(TakeString(UUID_GetHostUUID()), "0123456789abcdef0123456789abcdef");
}

} // namespace

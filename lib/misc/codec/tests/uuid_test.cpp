#include "misc/codec/uuid.h"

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
#include "tools/testsupport/server_process.h"

namespace {

std::vector<uint8_t>
FromHex(const std::string &hex)
{
   std::vector<uint8_t> out;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
   }
   return out;
}

std::string
ToHex(const uint8_t *bytes, size_t n)
{
   static const char digits[] = "0123456789abcdef";
   std::string s;
   for (size_t i = 0; i < n; i++) {
      s += digits[bytes[i] >> 4];
      s += digits[bytes[i] & 15];
   }
   return s;
}

std::string
TakeString(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   Mem_Free(s);
   return out;
}

/* Computed once with python3: str(uuid.UUID(bytes=b)). */
TEST(UuidText, CanonicalTextEqualsPythonsUuidOfTheBytes)
{
   static const struct {
      const char *bytes;
      const char *python;
   } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "00010203-0405-0607-0809-0a0b0c0d0e0f"},
      {"ffffffffffffffffffffffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {"00000000000000000000000000000000", "00000000-0000-0000-0000-000000000000"},
      {"4c4c454400425a10804bb4c04f503432", "4c4c4544-0042-5a10-804b-b4c04f503432"},
      {"0123456789abcdeffedcba9876543210", "01234567-89ab-cdef-fedc-ba9876543210"},
   };
   for (const auto &c : cases) {
      std::vector<uint8_t> b = FromHex(c.bytes);
      EXPECT_EQ(std::string(UUIDFormatCanonicalText(b.data()).text), c.python) << c.bytes;

      /* The spaced text of the same bytes converts to the same canonical text, unswapped. */
      std::string spaced = UUIDFormatSpacedText(b.data()).text;
      EXPECT_EQ(spaced.size(), 47u);
      EXPECT_EQ(spaced[23], '-');
      char buffer[37];
      ASSERT_EQ(UUID_SpacedToCanonical(spaced.c_str(), buffer, sizeof buffer), buffer);
      EXPECT_STREQ(buffer, c.python);
   }
   char small[36];
   EXPECT_EQ(UUID_SpacedToCanonical(UUIDFormatSpacedText(FromHex(cases[0].bytes).data()).text,
                                    small, sizeof small),
             nullptr);
   EXPECT_EQ(UUID_SpacedToCanonical("not a uuid", small, sizeof small), nullptr);
}

/* Computed once with python3: uuid.UUID(text).bytes_le. */
TEST(UuidText, ParseCanonicalStoresPythonsBytesLe)
{
   static const struct {
      const char *text;
      const char *bytesLe;
   } cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", "33221100554477668899aabbccddeeff"},
      {"4C4C4544-0042-5A10-804B-B4C04F503432", "44454c4c4200105a804bb4c04f503432"},
      {"12345678-9abc-def0-1234-56789abcdef0", "78563412bc9af0de123456789abcdef0"},
      {"ec2a1f3b-5e2c-4ff5-b8e1-0d3d8c2b7a91", "3b1f2aec2c5ef54fb8e10d3d8c2b7a91"},
   };
   for (const auto &c : cases) {
      uint8_t bytes[16];
      ASSERT_TRUE(UUID_ParseCanonical(bytes, c.text)) << c.text;
      EXPECT_EQ(ToHex(bytes, 16), c.bytesLe) << c.text;

      /* Printed again, the first three fields come back byte-reversed. */
      std::string again = UUIDFormatCanonicalText(bytes).text;
      std::string lower = c.text;
      for (char &ch : lower) {
         ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      }
      EXPECT_EQ(again.substr(19), lower.substr(19));
      EXPECT_EQ(again.substr(0, 8), lower.substr(6, 2) + lower.substr(4, 2) + lower.substr(2, 2) +
                                        lower.substr(0, 2));
   }
}

TEST(UuidText, ParseCanonicalRefusesMalformedText)
{
   uint8_t bytes[16];
   memset(bytes, 0xAA, sizeof bytes);
   for (const char *text : {"", "00112233-4455-6677-8899-aabbccddeef",  // 35 characters
                            "00112233x4455-6677-8899-aabbccddeeff", "0011223g-4455-6677-8899-aabbccddeeff",
                            "00112233-4455-6677-8899-aabbccddeefg", "{0112233-4455-6677-8899-aabbccddeeff"}) {
      EXPECT_FALSE(UUID_ParseCanonical(bytes, text)) << text;
   }
   EXPECT_FALSE(UUID_ParseCanonical(bytes, nullptr));
   EXPECT_EQ(ToHex(bytes, 16), std::string(32, 'a'));

   /* What follows the 36 characters is not looked at. */
   EXPECT_TRUE(UUID_ParseCanonical(bytes, "00112233-4455-6677-8899-aabbccddeeff}\n"));
}

TEST(UuidText, ParseSpacedTakesExactlySixteenBytes)
{
   const char *good = "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff";
   uint8_t bytes[16];

   ASSERT_TRUE(UUID_ParseSpaced(bytes, good));
   EXPECT_EQ(ToHex(bytes, 16), "00112233445566778899aabbccddeeff");
   EXPECT_EQ(TakeString(UUID_FormatSpaced(bytes)), good);

   struct {
      const char *text;
      bool ok;
   } cases[] = {
      {"0 1 2 3 4 5 6 7-8 9 a b c d e F", true},           // digits need not be paired
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff \n", true},  // trailing space is not a character
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff x", false},
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff 00", false},
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee", false},
      {"00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff", false},   // no "-"
      {"00 11 22 33 44 55 66 77 -88 99 aa bb cc dd ee ff", false},  // "-" must follow the eighth
      {"00 11 22 33 44 55 66 100-88 99 aa bb cc dd ee ff", false},  // above 255
      {"00 11 22 33 44 55 66 fffffffffffff77-88 99 aa bb cc dd ee ff", false},
      {"", false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(UUID_ParseSpaced(bytes, c.text), c.ok) << c.text;
   }
   EXPECT_FALSE(UUID_ParseSpaced(bytes, nullptr));
}

TEST(UuidText, RandomUuidStartsWith52)
{
   std::string a = TakeString(UUID_CreateRandom());
   std::string b = TakeString(UUID_CreateRandom());
   uint8_t bytes[16];

   EXPECT_EQ(a.substr(0, 3), "52 ");
   EXPECT_TRUE(UUID_ParseSpaced(bytes, a.c_str()));
   EXPECT_NE(a, b);
}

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

/*
 * Checks the system product query and the layers below it against small text files in a temporary
 * directory that WMI_DMI_ID_DIR_ENV names. The fixture writes name, UUID and vendor files; tests
 * then remove, replace or redirect them and compare the returned strings and the exact log lines.
 * One test walks the layers by hand, from connection through object to attribute. The last one
 * checks the log filter on its own, without any files.
 */
#include "misc/host/wmi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/utilMem.h"
#include "pendrix/captureSink.h"
#include "tools/testsupport/server_process.h"

namespace {

/* A firmware identity directory with the three product files. */
class WmiTest : public ::testing::Test {
protected:
   // The files sit in a subdirectory, so a test can name a sibling that does not exist. Each text
   // ends in a line break that the returned values must not contain.
   void SetUp() override
   {
      idDir = dir.File("id");
      mkdir(idDir.c_str(), 0755);
      Write("product_name", "Virtual Platform\n");
      Write("product_uuid", "4c4c4544-0042-5a10-804b-b4c04f503432\n");
      Write("sys_vendor", "Tarnex, Inc.\n");
      setenv(WMI_DMI_ID_DIR_ENV, idDir.c_str(), 1);
   }

   void TearDown() override { unsetenv(WMI_DMI_ID_DIR_ENV); }

   // Replaces the whole file. Binary mode passes the bytes through unchanged, which the test of
   // non-UTF-8 text relies on.
   void Write(const std::string &name, const std::string &text)
   {
      std::ofstream(idDir + "/" + name, std::ios::binary) << text;
   }

   GzaTest::TempDir dir;
   std::string idDir;
};

// Takes ownership of a returned string: copies it, then frees it. A null becomes "(null)", so a
// missing value fails a comparison instead of crashing the test.
std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   Mem_Free(s);
   return out;
}

TEST_F(WmiTest, ReadsTheRequestedProductValues)
{
   char *name = nullptr;
   char *uuid = nullptr;
   char *vendor = nullptr;

   Pendrix::Service::ScopedLogCapture capture;
   ASSERT_TRUE(WMI_GetComputerSystemProduct(&name, &uuid, &vendor));
   EXPECT_EQ(Take(name), "Virtual Platform");
   EXPECT_EQ(Take(uuid), "4c4c4544-0042-5a10-804b-b4c04f503432");
   EXPECT_EQ(Take(vendor), "Tarnex, Inc.");

   /* Only the UUID: the other values are not read, so their files may be anything. */
   unlink((idDir + "/product_name").c_str());
   mkdir((idDir + "/sys_vendor.d").c_str(), 0755);
   // A null pointer means the value is not wanted. The name file is gone by now, which would fail
   // the call if it were read anyway.
   ASSERT_TRUE(WMI_GetComputerSystemProduct(nullptr, &uuid, nullptr));
   EXPECT_EQ(Take(uuid), "4c4c4544-0042-5a10-804b-b4c04f503432");
   EXPECT_TRUE(capture->GetLines().empty());
}

TEST_F(WmiTest, AnyFailureReleasesEveryRequestedValue)
{
   /* A null property (no file) fails the request after the values read before it. */
   unlink((idDir + "/product_uuid").c_str());
   // Non-null dummies show that the call itself writes the nulls, and that it does not treat the
   // incoming pointers as strings to free.
   char *name = reinterpret_cast<char *>(1);
   char *uuid = reinterpret_cast<char *>(1);
   char *vendor = reinterpret_cast<char *>(1);

   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_FALSE(WMI_GetComputerSystemProduct(&name, &uuid, &vendor));
   EXPECT_EQ(name, nullptr);
   EXPECT_EQ(uuid, nullptr);
   EXPECT_EQ(vendor, nullptr);
   // A single line: the request stops at the first value that fails.
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{"WMI_GetWMIObjectAttributeAsString: failed to get attr: UUID"});

   /* A file that cannot be read (here: a directory in its place) is a failed read. */
   capture->Clear();
   // A directory in place of the file fails to read even for root, whom permission bits would not
   // stop.
   mkdir((idDir + "/product_uuid").c_str(), 0755);
   EXPECT_FALSE(WMI_GetComputerSystemProduct(nullptr, &uuid, nullptr));
   EXPECT_EQ(uuid, nullptr);
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{"WMI_GetWMIObjectAttributeAsString: failed to get attr: UUID"});

   /* Without the firmware identity directory there is no instance of the class. */
   capture->Clear();
   setenv(WMI_DMI_ID_DIR_ENV, dir.File("none").c_str(), 1);
   EXPECT_FALSE(WMI_GetComputerSystemProduct(nullptr, &uuid, nullptr));
   // Two layers report here: first the instance lookup, then the product query that needed it.
   EXPECT_EQ(capture->GetLines(), (std::vector<std::string>{
                                     "WMI_CreateWMIObjectInstance: failed to enum an instance of "
                                     "class: 0x00000001 0 'Win32_ComputerSystemProduct'",
                                     "Failed to get system information\n",  // its own and the log's line break
                                  }));
}

// The handles build on each other: services give an object, the object gives attributes, and they
// are released in reverse. The one capture spans the whole walk, so the list at the end also shows
// which failures stay silent.
TEST_F(WmiTest, LayersReportTheirOwnFailures)
{
   WMIServices *services = nullptr;
   WMIObject *object = nullptr;
   Pendrix::Service::ScopedLogCapture capture;

   /* A missing namespace is a warning and writes nothing. */
   EXPECT_FALSE(WMI_ConnectToWMI(u"root\\nothing", &services));
   EXPECT_EQ(services, nullptr);
   EXPECT_TRUE(capture->GetLines().empty());

   EXPECT_FALSE(WMI_ConnectToWMI(nullptr, &services));
   EXPECT_FALSE(WMI_CreateWMIObjectInstance(nullptr, u"x", &object));
   // Namespace and class names are matched without regard to case, as are attribute names such as
   // "name" below.
   ASSERT_TRUE(WMI_ConnectToWMI(u"ROOT\\CIMV2", &services));
   EXPECT_FALSE(WMI_CreateWMIObjectInstance(services, u"Win32_Bios", &object));
   ASSERT_TRUE(WMI_CreateWMIObjectInstance(services, u"win32_computersystemproduct", &object));

   WMIVariant v;
   // This layer returns the failure as a code and logs nothing; the line for the same attribute
   // comes from the string conversion further down.
   EXPECT_EQ(GetWMIObjectAttribute(object, u"IdentifyingNumber", &v), WMI_E_NOT_FOUND);
   EXPECT_EQ(GetWMIObjectAttribute(object, u"name", &v), WMI_S_OK);
   EXPECT_EQ(v.vt, WMI_VT_BSTR);
   EXPECT_EQ(std::u16string(v.bstrVal), u"Virtual Platform");
   // The string belongs to the variant, so it is cleared only after the comparison has copied the
   // text.
   WMI_ClearVariant(&v);

   char *text = nullptr;
   EXPECT_FALSE(WMI_GetWMIObjectAttributeAsString(object, u"IdentifyingNumber", &text));
   EXPECT_EQ(text, nullptr);
   EXPECT_FALSE(WMI_GetWMIObjectAttributeAsString(object, u"UUID", nullptr));

   WMI_ReleaseObject(object);
   WMI_ReleaseServices(services);

   EXPECT_EQ(capture->GetLines(), (std::vector<std::string>{
                                     "WMI_ConnectToWMI: 'nameSpace' failed",
                                     "WMI_CreateWMIObjectInstance: 'wmi' failed",
                                     "WMI_CreateWMIObjectEnum: Failed to create enum for class: "
                                     "0x80041010 'Win32_Bios'",
                                     "WMI_CreateWMIObjectInstance: couldn't allocate enum",
                                     "WMI_GetWMIObjectAttributeAsString: failed to get attr: "
                                     "IdentifyingNumber",
                                     "WMI_GetWMIObjectAttributeAsString: 'attrString' failed",
                                  }));
}

TEST_F(WmiTest, FirmwareTextsThatAreNotUtf8AreReadByteForByte)
{
   // The byte 0xe9 followed by a line break is not valid UTF-8, so each byte is taken as one
   // character: U+00E9, returned as C3 A9.
   Write("product_name", std::string("Caf\xe9\n"));
   char *name = nullptr;

   ASSERT_TRUE(WMI_GetComputerSystemProduct(&name, nullptr, nullptr));
   EXPECT_EQ(Take(name), "Caf\xc3\xa9");

   // Valid UTF-8 passes unchanged, and trailing spaces go with the line break. The literal is
   // split because "e" would otherwise be read as another digit of the hex escape.
   Write("product_name", "Gr\xc3\xbc\xc3\x9f" "e  \n");
   ASSERT_TRUE(WMI_GetComputerSystemProduct(&name, nullptr, nullptr));
   EXPECT_EQ(Take(name), "Gr\xc3\xbc\xc3\x9f" "e");
}

TEST(WmiLog, WritesOnlyErrorsCutTo4096Bytes)
{
   Pendrix::Service::ScopedLogCapture capture;

   WMILog(WMI_LOG_WARNING, "dropped %d", 4);
   WMILog(WMI_LOG_VERBOSE | WMI_LOG_VERBOSE2, "dropped");
   // The error bit is enough to let a message through, whatever other bits are set. Here %S takes
   // UTF-16 text.
   WMILog(WMI_LOG_ERROR | WMI_LOG_WARNING, "kept %S %d", u"wide", 7);
   WMILog(WMI_LOG_ERROR, "%s", std::string(5000, 'x').c_str());

   std::vector<std::string> lines = capture->GetLines();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0], "kept wide 7");
   // The limit of 4096 includes the NUL, so 4095 characters remain.
   EXPECT_EQ(lines[1], std::string(4095, 'x'));
}

} // namespace

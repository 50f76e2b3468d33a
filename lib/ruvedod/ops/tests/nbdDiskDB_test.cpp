/*
 * The disk database of an NBD disk through a handle: over an NFC session the keys live in the
 * server's database beside the disk (tools/hostsim/nfcserver.py keeps it in "<disk>.ddb"), and
 * over plain TCP, whose protocol has no such calls, a get and a set fail instead of landing in
 * a record that is never written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "connect/cnx.h"
#include "ruveDod.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ssl/ssl.h"
#include "ssl/sslIdDb.h"
#include "ssl/sslSock.h"
#include "tools/testsupport/nbd_server_sim.h"
#include "tools/testsupport/nfc_server_sim.h"
#include "tools/testsupport/test_environment.h"

namespace {

constexpr size_t kDiskBytes = 256 * 1024;
constexpr uint32_t kWrite = RUVEDOD_OPEN_LOCK;

void NoSleep(uint64_t) {}

std::vector<std::string> Keys(DiskHandle disk)
{
   std::vector<std::string> names;
   char **keys = RuveDod_DBEnum(disk);
   for (char **k = keys; k != nullptr && *k != nullptr; k++) {
      names.emplace_back(*k);
      Mem_Free(*k);
   }
   Mem_Free(keys);
   std::sort(names.begin(), names.end());
   return names;
}

class NbdDiskDBTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      static std::once_flag once;
      std::call_once(once, [] {
         GzaTest::UseTemporaryAppData();
         SSL_InitLibrary(nullptr, nullptr, nullptr);
         SSLSock_SetHandshakePacingForTest(nullptr, NoSleep);
      });
      unsetenv(CNX_PROXY_ENV);
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
   }
   void TearDown() override
   {
      if (mDisk != nullptr) {
         EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(mDisk));
      }
      RuveDod_Exit();
   }

   /* An NFC server with "d.img". */
   std::string StartNfc(int version)
   {
      GzaTest::NfcServerOptions options;
      options.version = version;
      options.authd = true;
      mNfc = std::make_unique<GzaTest::NfcServerSim>(options);
      mNfc->WriteFile("d.img", std::string(kDiskBytes, 'n'));
      return "qela-nfcssl://d.img@127.0.0.1:" + std::to_string(mNfc->Port()) + "!ticket-1";
   }

   /* Each connection takes the NFC server's thumbprint out of the in-memory store. */
   RuveDodError Open(const std::string &name)
   {
      if (mNfc != nullptr) {
         SSLId *id = SSLId_FromString(1, mNfc->Sha1Thumbprint().c_str());
         EXPECT_TRUE(SSLIdDb_Add(SSLIdDb_GetMemoryDb(), "127.0.0.1", id));
         SSLId_Free(id);
      }
      mDisk = nullptr;
      return RuveDod_Open(name.c_str(), kWrite, nullptr, &mDisk);
   }

   RuveDodError Close()
   {
      RuveDodError err = RuveDod_Close(mDisk);
      mDisk = nullptr;
      return err;
   }

   std::string Get(const char *key, RuveDodError expected = RUVEDOD_SUCCESS)
   {
      char *value = nullptr;
      EXPECT_EQ(expected, RuveDod_DBGet(mDisk, key, &value)) << key;
      std::string text = value != nullptr ? value : "(null)";
      Mem_Free(value);
      return text;
   }

   RuveDodError WriteSector()
   {
      std::string bytes(512, 'w');
      return RuveDod_Write(mDisk, 3, 1, bytes.data(), nullptr, nullptr);
   }

   std::unique_ptr<GzaTest::NfcServerSim> mNfc;
   DiskHandle mDisk = nullptr;
};

TEST_F(NbdDiskDBTest, OverNfcTheKeysLiveInTheServersDatabase)
{
   for (int version : {0, 9}) {
      SCOPED_TRACE(version);
      const std::string name = StartNfc(version);
      ASSERT_EQ(RUVEDOD_SUCCESS, Open(name));
      EXPECT_EQ("(null)", Get("gza.note"));
      EXPECT_TRUE(Keys(mDisk).empty());
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSet(mDisk, "gza.note", "kept remotely"));
      EXPECT_EQ("kept remotely", Get("gza.note"));
      EXPECT_EQ(std::string::npos, mNfc->ReadFile("d.img.ddb").find("adapterType"));
      EXPECT_NE(std::string::npos, mNfc->ReadFile("d.img.ddb").find("\"kept remotely\""));

      /* The first write's new long content ID goes to the server too, and the record of the
       * disk itself is left unchanged, so the close has nothing to write. */
      ASSERT_EQ(RUVEDOD_SUCCESS, WriteSector());
      EXPECT_EQ(Keys(mDisk), std::vector<std::string>({"gza.note", "longContentID"}));
      EXPECT_EQ(32u, Get("longContentID").size());
      ASSERT_EQ(RUVEDOD_SUCCESS, Close());

      ASSERT_EQ(RUVEDOD_SUCCESS, Open(name));
      EXPECT_EQ("kept remotely", Get("gza.note"));
      ASSERT_EQ(RUVEDOD_SUCCESS, Close());
   }
}

TEST_F(NbdDiskDBTest, OverTcpGetAndSetAreNotSupported)
{
   GzaTest::NbdServerSim server("{}");
   server.WriteFile("disk", std::string(kDiskBytes, 't'));
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("disk@127.0.0.1:" + std::to_string(server.Port())));
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, RuveDod_DBSet(mDisk, "gza.note", "lost"));
   EXPECT_EQ("(null)", Get("gza.note", RUVEDOD_NOTSUPPORTED));
   EXPECT_TRUE(Keys(mDisk).empty());
   /* The disk itself still reads and writes. */
   ASSERT_EQ(RUVEDOD_SUCCESS, WriteSector());
   EXPECT_EQ(RUVEDOD_SUCCESS, Close());
   EXPECT_EQ(std::string(512, 'w'), server.ReadFile("disk").substr(3 * 512, 512));
}

} // namespace

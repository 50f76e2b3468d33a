/*
 * The IP lookup cache file: record order, time stamps, malformed and corrupt files, and the
 * write through "<path>.new", synced before its rename, and the directory synced after.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fstream>

#include <sys/stat.h>

#include "kltSdkClient/vmFilter/ipCache.h"
#include "platform/platformSyscall.h"
#include "tools/testsupport/server_process.h"

namespace {

using KltSdkClient::IpCache::IpCache;
using Pendrix::MakeRef;
using Pendrix::Ref;

void WriteFile(const std::string &path, const std::string &text)
{
   // The temporary stream is destroyed at the end of the statement, so the text is written out and
   // the file closed before a test loads it.
   std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

/* The index of the first call from "from" on that starts with prefix; calls.size() if none. */
size_t FindCall(const std::vector<std::string> &calls, const std::string &prefix, size_t from = 0)
{
   for (size_t i = from; i < calls.size(); i++) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (calls[i].rfind(prefix, 0) == 0) {
         return i;
      }
   }
   return calls.size();
}

/*
 * A crash at any moment leaves the old or the new file under the name: the temporary is synced
 * before the rename, the directory after it, and nothing else follows.
 */
void ExpectSyncedRename(const std::vector<std::string> &calls, const std::string &temporary,
                        const std::string &target, const std::string &directory)
{
   size_t rename = FindCall(calls, "rename " + temporary + " " + target);
   // A failed ASSERT leaves only this helper, not the test that called it.
   ASSERT_LT(rename, calls.size());
   EXPECT_EQ(FindCall(calls, "rename ", rename + 1), calls.size());
   // A log without any fsync fails here too: FindCall then gives calls.size(), which is greater
   // than the rename's index.
   EXPECT_LT(FindCall(calls, "fsync "), rename);
   // The space after the directory ends the path, so opening a file inside the directory does not
   // match.
   size_t dirOpen = FindCall(calls, "open " + directory + " ", rename);
   ASSERT_LT(dirOpen, calls.size());
   EXPECT_LT(FindCall(calls, "fsync ", dirOpen), calls.size());
   for (size_t i = rename + 1; i < calls.size(); i++) {
      EXPECT_TRUE(i == dirOpen || calls[i].rfind("fsync ", 0) == 0 ||
                  calls[i].rfind("close ", 0) == 0)
         << calls[i];
   }
}

class IpCacheTest : public ::testing::Test {
protected:
   // Runs also when an ASSERT ends a test early, so a running log or a replaced system call does
   // not carry over into the next test.
   void TearDown() override
   {
      Platform_SyscallLogStop();
      Platform_SyscallRestoreAll();
   }

   // Must stay declared before path, whose initializer uses it.
   GzaTest::TempDir dir;
   std::string path = dir.File("ipcache");
};

TEST_F(IpCacheTest, MissingFileLoadsEmptyAndFlushCreatesItThroughTheNewFileAndRename)
{
   Ref<IpCache> cache = MakeRef<IpCache>();
   EXPECT_EQ(cache->Load(path), 0);
   EXPECT_TRUE(cache->GetEntries().empty());
   int64_t before = std::time(nullptr);
   cache->Set("ipaddr:10.1.2.3", "uuid:abc");

   // Logging starts after the load and the change, so the first logged call has to be the flush
   // opening its temporary file.
   Platform_SyscallLogStart();
   EXPECT_EQ(cache->Flush(), 0);
   Platform_SyscallLogStop();
   std::vector<std::string> calls = Platform_SyscallLog();
   ASSERT_FALSE(calls.empty());
   EXPECT_EQ(calls.front().rfind("open " + path + ".new ", 0), 0u) << calls.front();
   ExpectSyncedRename(calls, path + ".new", path, dir.Path());
   EXPECT_FALSE(Exists(path + ".new"));

   std::string text = GzaTest::ReadFileText(path);
   // The number starts after the first space, because keys hold none, and stoll stops at the space
   // before the value. The stamp read here then serves to build the full expected text.
   int64_t stamp = std::stoll(text.substr(text.find(' ') + 1));
   EXPECT_GE(stamp, before);
   EXPECT_EQ(text, "ipaddr:10.1.2.3 " + std::to_string(stamp) + " uuid:abc\n\n");
}

TEST_F(IpCacheTest, RecordsAreWrittenInKeyOrderEachFollowedByAnEmptyLine)
{
   // The input has its keys in reverse order and no empty lines between records. The load accepts
   // that, and the flush still writes the sorted form with the empty lines, keeping the stamps 100
   // and 200.
   WriteFile(path, "b 200 second\na 100 first\n");
   Ref<IpCache> cache = MakeRef<IpCache>();
   ASSERT_EQ(cache->Load(path), 0);
   ASSERT_EQ(cache->GetEntries().size(), 2u);
   cache->Set("zz", "x");
   cache->Remove("zz"); // a change that leaves the loaded records as they were
   ASSERT_EQ(cache->Flush(), 0);
   EXPECT_EQ(GzaTest::ReadFileText(path), "a 100 first\n\nb 200 second\n\n");
}

TEST_F(IpCacheTest, ValuesWithSpacesKeepTheirTextAndTimeStampUntilSet)
{
   WriteFile(path, "k1 -5 uuid:a b  c\n\nk2 7 plain\n\n");
   Ref<IpCache> cache = MakeRef<IpCache>();
   ASSERT_EQ(cache->Load(path), 0);
   std::string value;
   ASSERT_EQ(cache->Lookup("k1", value), 0);
   EXPECT_EQ(value, "uuid:a b  c");
   EXPECT_EQ(cache->GetEntries().at("k1").GetTimeStamp(), -5);
   cache->Set("k2", "replaced");
   // Five seconds of slack allow for the clock moving on between Set and this check; the loaded
   // stamp 7 would fail it.
   EXPECT_GE(cache->GetEntries().at("k2").GetTimeStamp(), std::time(nullptr) - 5);
   ASSERT_EQ(cache->Flush(), 0);
   std::string text = GzaTest::ReadFileText(path);
   // Only the text up to k2's stamp is compared, since that stamp is now the current time. The
   // double space in k1's value and its negative stamp must come through unchanged.
   EXPECT_EQ(text.rfind("k1 -5 uuid:a b  c\n\nk2 ", 0), 0u) << text;

   std::string untouched = "kept";
   EXPECT_EQ(cache->Lookup("absent", untouched), -1);
   EXPECT_EQ(untouched, "kept");
}

TEST_F(IpCacheTest, MalformedCorruptAndDuplicateRecords)
{
   struct Case {
      const char *name;
      std::string text;
      std::map<std::string, std::string> expected;
   };
   // In the first case the bad stamp of b ends the load, so the well-formed c is missing as well.
   // The out-of-range stamp has 20 digits, while a signed 64-bit number ends at 19. The garbage
   // text passes its length 7 because it holds zero bytes, at which a plain literal would be cut
   // off.
   const std::vector<Case> cases = {
      {"time stamp not a number stops the load", "a 1 x\n\nb zz y\n\nc 3 z\n\n", {{"a", "x"}}},
      {"later duplicate wins", "a 1 first\n\na 2 second\n\n", {{"a", "second"}}},
      {"key alone", "lonely", {}},
      {"time stamp out of range", "a 99999999999999999999 x\n", {}},
      {"last record without line end", "a 1 x\n\nb 2 tail", {{"a", "x"}, {"b", "tail"}}},
      {"binary garbage", std::string("\x00\xff\x01 \x80\n\x00", 7) + "\xfe\xfd", {}},
      {"empty file", "", {}},
   };
   for (const Case &c : cases) {
      WriteFile(path, c.text);
      Ref<IpCache> cache = MakeRef<IpCache>();
      EXPECT_EQ(cache->Load(path), 0) << c.name;
      std::map<std::string, std::string> got;
      for (const auto &[key, entry] : cache->GetEntries()) {
         got[key] = entry.GetValue();
      }
      EXPECT_EQ(got, c.expected) << c.name;
      // A load that dropped records still counts as no change, so a flush right after it would
      // leave the file as it is.
      EXPECT_FALSE(cache->IsDirty()) << c.name;
   }
}

TEST_F(IpCacheTest, AHardReadErrorGivesMinusOne)
{
   Ref<IpCache> cache = MakeRef<IpCache>();
   // Unlike a missing file, which loads as empty with 0.
   EXPECT_EQ(cache->Load(dir.Path()), -1); // a directory opens but does not read
}

// Stands in for rename and fails as the real call does, with -1 and errno set.
int FailingRename(const char *, const char *)
{
   errno = EACCES;
   return -1;
}

TEST_F(IpCacheTest, FlushWithoutChangeLeavesTheFileAndAFailedRenameKeepsTheNewFile)
{
   WriteFile(path, "a 1 x\n\n");
   Ref<IpCache> cache = MakeRef<IpCache>();
   ASSERT_EQ(cache->Load(path), 0);
   cache->Remove("absent");
   EXPECT_FALSE(cache->IsDirty());
   // Installed before the first flush on purpose: had that flush tried to rename, it would return
   // -2 instead of 0.
   ASSERT_TRUE(Platform_SyscallReplace("rename", FailingRename));
   EXPECT_EQ(cache->Flush(), 0); // not dirty: nothing written, nothing renamed
   EXPECT_FALSE(Exists(path + ".new"));

   cache->Set("b", "y");
   EXPECT_EQ(cache->Flush(), -2);
   EXPECT_TRUE(Exists(path + ".new"));
   // The cache file still has only its old record; the new one is in the temporary file that stays
   // behind.
   EXPECT_EQ(GzaTest::ReadFileText(path), "a 1 x\n\n");
}

TEST_F(IpCacheTest, AWriteFailureDeletesTheTemporaryAndKeepsTheFile)
{
   Ref<IpCache> cache = MakeRef<IpCache>();
   // The parent directories do not exist, so the load finds no file and returns 0, while the flush
   // cannot create its temporary file. The second half fails later, when the file is open but each
   // write reports a full disk.
   std::string missingDir = dir.File("no/such/dir/cache");
   ASSERT_EQ(cache->Load(missingDir), 0);
   cache->Set("a", "x");
   EXPECT_EQ(cache->Flush(), -1);

   WriteFile(path, "a 1 x\n\n");
   Ref<IpCache> second = MakeRef<IpCache>();
   ASSERT_EQ(second->Load(path), 0);
   second->Set("b", "y");
   // The plus sign turns the lambda into a plain function pointer. The replacement comes after
   // WriteFile and Load, so the setup runs with the real write.
   ASSERT_TRUE(Platform_SyscallReplace(
      "write", +[](int, const void *, size_t) -> ssize_t {
         errno = ENOSPC;
         return -1;
      }));
   EXPECT_EQ(second->Flush(), -1);
   // The real calls are back before the files are checked.
   Platform_SyscallRestoreAll();
   EXPECT_FALSE(Exists(path + ".new"));
   EXPECT_EQ(GzaTest::ReadFileText(path), "a 1 x\n\n");
}

} // namespace

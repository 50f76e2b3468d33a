/*
 * Checks how File_GetSafeTmpDir picks a directory private to the calling user when the name is
 * free, taken, a link or too open, and when the temporary path cannot be written. The fixture
 * points TMPDIR at a shared sticky directory and clears the remembered answer, because the result
 * depends on both. Cases that need a second user prepare the directories as root, then ask from a
 * forked child that has given up its privileges and sends its answers back through a pipe. The
 * parent then inspects what is on disk.
 */
#include "file/fileTemp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/utilMem.h"
#include "tools/testsupport/server_process.h"

namespace {

const uid_t otherUid = 65534;

// Takes ownership of the string and frees it; null becomes visible text, so a failed call shows up
// in the comparison instead of crashing it.
std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "NULL";
   Mem_Free(s);
   return out;
}

struct Entry {
   bool exists = false;
   bool isLink = false;
   bool isDir = false;
   uid_t owner = 0;
   mode_t mode = 0;
};

Entry
Inspect(const std::string &path)
{
   Entry e;
   struct stat st;
   // lstat does not follow a link, so a planted link is reported as itself and not as its target.
   // A path that cannot be examined keeps the defaults, with exists false.
   if (lstat(path.c_str(), &st) == 0) {
      e.exists = true;
      e.isLink = S_ISLNK(st.st_mode);
      e.isDir = S_ISDIR(st.st_mode);
      e.owner = st.st_uid;
      e.mode = st.st_mode & 07777;
   }
   return e;
}

void
MakeDir(const std::string &path, mode_t mode, uid_t owner)
{
   ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
   // The umask can strip bits from the mode given to mkdir, so the exact mode, such as 01777, is
   // set in a second step.
   ASSERT_EQ(chmod(path.c_str(), mode), 0);
   ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
}

/*
 * Runs body in a child process that has become the other user and returns what it printed
 * (each answer of body on a line). The child starts without a remembered directory.
 */
std::string
AsOtherUser(const std::function<std::string()> &body)
{
   int out[2];
   if (pipe(out) != 0) {
      return "pipe failed";
   }
   pid_t child = fork();
   if (child == 0) {
      close(out[0]);
      std::string answer;
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups.
      if (setgroups(0, nullptr) != 0 || setgid(otherUid) != 0 || setuid(otherUid) != 0) {
         answer = "cannot drop privileges";
      } else {
         File_ResetSafeTmpDirForTest();
         answer = body();
      }
      (void)!write(out[1], answer.data(), answer.size());
      // _exit leaves without running the exit handlers or flushing the stdio buffers that the
      // child inherited from the test process.
      _exit(0);
   }
   // The parent must drop its own write end, or the read loop would never see the end of the data.
   close(out[1]);
   std::string text;
   char buf[4096];
   // The pipe is drained before waiting, since a child blocked on a full pipe would never exit.
   for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<size_t>(n));
   }
   close(out[0]);
   int status = 0;
   waitpid(child, &status, 0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   return text;
}

std::string
UserName(uid_t uid)
{
   struct passwd *pw = getpwuid(uid);
   return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

/* A shared temporary directory (mode 1777, as /tmp) inside a test directory. */
class SafeTmpDirTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (geteuid() != 0) {
         GTEST_SKIP() << "needs root to act as two users";
      }
      const char *tmp = getenv("TMPDIR");
      savedTmpDir = tmp != nullptr ? tmp : "";
      hadTmpDir = tmp != nullptr;
      // The other user has to pass through this directory to reach the base below it.
      ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
      base = dir.File("tmp");
      MakeDir(base, 01777, 0);
      setenv("TMPDIR", base.c_str(), 1);
      File_ResetSafeTmpDirForTest();
      other = UserName(otherUid);
      me = UserName(geteuid());
   }

   void TearDown() override
   {
      if (hadTmpDir) {
         setenv("TMPDIR", savedTmpDir.c_str(), 1);
      } else {
         unsetenv("TMPDIR");
      }
      unsetenv("XDG_DATA_HOME");
      File_ResetSafeTmpDirForTest();
   }

   GzaTest::TempDir dir;
   std::string base, other, me, savedTmpDir;
   bool hadTmpDir = false;
};

TEST_F(SafeTmpDirTest, MakesThePlainDirectoryAndAnswersItAgain)
{
   std::string expected = base + "/tarnex-" + me;
   EXPECT_EQ(Take(File_GetSafeTmpDir(true)), expected);
   Entry e = Inspect(expected);
   EXPECT_TRUE(e.isDir);
   EXPECT_EQ(e.owner, geteuid());
   EXPECT_EQ(e.mode, 0700u);

   EXPECT_EQ(Take(File_GetSafeTmpDir(true)), expected);

   /* The remembered directory is checked again: removed, it is made again. */
   ASSERT_EQ(rmdir(expected.c_str()), 0);
   EXPECT_EQ(Take(File_GetSafeTmpDir(true)), expected);
   EXPECT_TRUE(Inspect(expected).isDir);
}

TEST_F(SafeTmpDirTest, ForeignDirectoryIsRefusedAndANumberedOneIsMade)
{
   /* Another user took the plain name first. */
   std::string plain = base + "/tarnex-" + other;
   MakeDir(plain, 0700, 0);

   std::string answers = AsOtherUser([] {
      std::string first = Take(File_GetSafeTmpDir(true));
      std::string second = Take(File_GetSafeTmpDir(true));
      // With the memory cleared, the third call has to find the numbered directory on disk; making
      // yet another one would give a different number and fail the comparison.
      File_ResetSafeTmpDirForTest();
      std::string third = Take(File_GetSafeTmpDir(true));  // found by the pattern search
      return first + "\n" + second + "\n" + third;
   });

   size_t nl = answers.find('\n');
   ASSERT_NE(nl, std::string::npos) << answers;
   std::string numbered = answers.substr(0, nl);
   // rfind from position 0 is a prefix test: the answer must be the plain name, a dash and then,
   // as checked below, only digits.
   ASSERT_EQ(numbered.rfind(plain + "-", 0), 0u) << answers;
   EXPECT_EQ(answers, numbered + "\n" + numbered + "\n" + numbered);
   std::string number = numbered.substr(plain.size() + 1);
   EXPECT_FALSE(number.empty());
   EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;

   Entry e = Inspect(numbered);
   EXPECT_TRUE(e.isDir);
   EXPECT_EQ(e.owner, otherUid);
   EXPECT_EQ(e.mode, 0700u);
   Entry untouched = Inspect(plain);
   EXPECT_EQ(untouched.owner, 0u);
   EXPECT_EQ(untouched.mode, 0700u);
}

TEST_F(SafeTmpDirTest, LinksAndOpenDirectoriesAreRefused)
{
   /* A link planted under the plain name, pointing at a directory that would pass. */
   std::string target = dir.File("target");
   MakeDir(target, 0700, otherUid);
   std::string plain = base + "/tarnex-" + other;
   ASSERT_EQ(symlink(target.c_str(), plain.c_str()), 0);
   /* A numbered name of the user's own but open to everyone: not safe either. */
   MakeDir(plain + "-7", 0777, otherUid);

   std::string answer = AsOtherUser([] { return Take(File_GetSafeTmpDir(true)); });

   ASSERT_EQ(answer.rfind(plain + "-", 0), 0u) << answer;
   // The open directory is passed over and not repaired, so the answer must carry some number
   // other than 7.
   EXPECT_NE(answer, plain + "-7");
   EXPECT_EQ(Inspect(answer).owner, otherUid);
   EXPECT_EQ(Inspect(answer).mode, 0700u);
   EXPECT_TRUE(Inspect(plain).isLink);
   EXPECT_FALSE(Inspect(target + "/x").exists);
}

TEST_F(SafeTmpDirTest, UnwritableTemporaryPathFallsBackToLocalDataTemp)
{
   std::string readOnly = dir.File("readonly");
   MakeDir(readOnly, 0755, 0);
   std::string data = dir.File("data");
   MakeDir(data, 0700, otherUid);
   // Mode 0755 owned by root keeps the other user from creating anything here. The child inherits
   // both variables through the fork, so they are set before it starts.
   setenv("TMPDIR", readOnly.c_str(), 1);
   setenv("XDG_DATA_HOME", data.c_str(), 1);

   std::string answer = AsOtherUser([] { return Take(File_GetSafeTmpDir(true)); });

   EXPECT_EQ(answer, data + "/Temp/tarnex-" + other);
   EXPECT_EQ(Inspect(answer).owner, otherUid);
   EXPECT_TRUE(Inspect(data + "/Temp").isDir);
}

TEST_F(SafeTmpDirTest, UsableBaseIsExpandedAndLosesOneTrailingSlash)
{
   setenv("GZA_TEST_TMP_BASE", base.c_str(), 1);
   // The variable expands to the base plus a slash, and that slash is dropped. The root on the
   // next line keeps its slash, as nothing would be left without it.
   EXPECT_EQ(Take(FileGetUsableTmpDir("$GZA_TEST_TMP_BASE/")), base);
   EXPECT_EQ(Take(FileGetUsableTmpDir("/")), "/");
   EXPECT_EQ(FileGetUsableTmpDir(nullptr), nullptr);
   EXPECT_EQ(FileGetUsableTmpDir(dir.File("missing").c_str()), nullptr);
   unsetenv("GZA_TEST_TMP_BASE");
}

} // namespace

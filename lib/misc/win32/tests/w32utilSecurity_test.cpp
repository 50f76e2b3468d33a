/*
 * Group membership and safe directories. The membership cases that need an unprivileged
 * process run in a forked child that drops to uid/gid 65534 (the tests run as root in CI).
 */
#include "misc/win32/w32util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/utilMem.h"
#include "misc/win32/w32utilInt.h"
#include "pendrix/captureSink.h"
#include "platform/platformError.h"

namespace {

using Pendrix::Service::ScopedLogCapture;

// Used as the uid and the gid alike, so "__tarnex__:x:65534:" names the child's primary group.
constexpr uid_t kNobody = 65534;

class TempDir {
public:
   // mkdtemp overwrites the X's in place, so the pattern must be a writable array. The directory
   // starts with mode 0700, which shuts out other users until a test widens it. A constructor
   // cannot use ASSERT_NE, because that returns a value-less statement from the function, so a
   // failure is recorded with EXPECT_NE and the path stays empty.
   TempDir()
   {
      char pattern[] = "/tmp/w32utilSecurityXXXXXX";
      const char *made = mkdtemp(pattern);
      EXPECT_NE(made, nullptr);
      mPath = made != nullptr ? made : "";
   }
   ~TempDir()
   {
      std::string cmd = "rm -rf '" + mPath + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
   }
   const std::string &Path() const { return mPath; }
   std::string Join(const char *name) const { return mPath + "/" + name; }
   // Mode "w" truncates, so writing the same name again replaces the old content. The table in
   // ProcessCredentials relies on this to reuse "group" for each case.
   std::string Write(const char *name, const std::string &content) const
   {
      std::string path = Join(name);
      FILE *f = fopen(path.c_str(), "w");
      EXPECT_NE(f, nullptr);
      fputs(content.c_str(), f);
      fclose(f);
      return path;
   }

private:
   std::string mPath;
};

/* The outcome of one membership question, as text so that a child can send it back. */
std::string
AskMembership(const W32UtilToken *token)
{
   // Both outputs start with values the call has to overwrite. If a decided answer left the
   // pointer at 1, the text would read "error set!member" or "error set!no" and the comparison
   // would fail.
   char *error = reinterpret_cast<char *>(1);
   bool member = true;
   bool decided = W32Util_GetTarnexGroupSid(token, true, &error, &member);
   std::string outcome;
   if (decided) {
      outcome = std::string(error == nullptr ? "" : "error set!") + (member ? "member" : "no");
   } else {
      outcome = std::string("undecided:") + (error != nullptr ? error : "(null)");
   }
   // Only an undecided answer hands over an error text to free. After a decided one the pointer
   // may still be the made-up value 1, which must not reach Mem_Free.
   Mem_Free(decided ? nullptr : error);
   return outcome;
}

/* Runs AskMembership(NULL) in a child process that has become uid/gid 65534. */
std::string
AskAsNobody(const char *groupFile)
{
   // The outcome travels through a pipe because the child's memory is separate, and the drop to
   // another user cannot be undone in the process that makes it.
   int fds[2];
   EXPECT_EQ(pipe(fds), 0);
   pid_t pid = fork();
   if (pid == 0) {
      close(fds[0]);
      std::string outcome;
      // The order matters: groups and gid need root, so setuid comes last. Once the uid has
      // changed, the other two calls would be refused.
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
         outcome = "could not drop privileges";
      } else {
         W32Util_SetGroupFileForTest(groupFile);
         outcome = AskMembership(nullptr);
      }
      ssize_t n = write(fds[1], outcome.data(), outcome.size());
      // _exit skips the exit handlers and stdio flushing inherited from the parent, which would
      // otherwise run twice. The status is 0 only if the whole text was written.
      _exit(n == static_cast<ssize_t>(outcome.size()) ? 0 : 1);
   }
   // The parent has to drop its own write end. As long as it is open, read never reports end of
   // file and the loop below would hang.
   close(fds[1]);
   std::string outcome;
   char buf[256];
   ssize_t n;
   while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      outcome.append(buf, static_cast<size_t>(n));
   }
   close(fds[0]);
   int status = 0;
   // The pipe is drained before waiting, and reaping the child here leaves no zombie behind
   // between cases.
   EXPECT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   return outcome;
}

TEST(W32UtilGetTarnexGroupSid, ProcessCredentials)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to become another user";
   }
   TempDir dir;
   ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0); /* the child reads the group file */
   // The child has gid 65534 and no supplementary groups, so only a "__tarnex__" entry with that
   // id makes it a member. With id 4242 the answer is "no" even though the entry lists a user, and
   // the longer name "__tarnex__x" must not match. A lookup that finds no group ends in 1332, a
   // file that is not there in 2.
   struct Case {
      const char *name;
      const char *groupFile; /* NULL: no such file */
      const char *expected;
   } cases[] = {
      {"member through its primary group", "root:x:0:\n__tarnex__:x:65534:\n", "member"},
      {"group of another id", "__tarnex__:x:4242:nobody\n", "no"},
      {"name that only starts the same", "__tarnex__x:x:65534:\n",
       "undecided:Can't look up Tarnex User Group group: 1332\n"},
      {"no such group", "users:x:100:\n",
       "undecided:Can't look up Tarnex User Group group: 1332\n"},
      {"unreadable group database", nullptr,
       "undecided:Can't look up Tarnex User Group group: 2\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string file = c.groupFile != nullptr ? dir.Write("group", c.groupFile)
                                                : dir.Join("missing");
      EXPECT_EQ(AskAsNobody(file.c_str()), c.expected);
   }

   /* The system's group database, which has no such group on a build machine. */
   if (getgrnam("__tarnex__") == nullptr) {
      EXPECT_EQ(AskAsNobody(nullptr), "undecided:Can't look up Tarnex User Group group: 1332\n");
   }

   /* Root is an administrator whatever the group database says. */
   W32Util_SetGroupFileForTest(dir.Join("missing").c_str());
   // The same missing file gave the child error 2, so a plain "member" here shows that uid 0 is
   // answered without needing the lookup to succeed.
   EXPECT_EQ(AskMembership(nullptr), "member");
   // The override is process-wide state; null goes back to the system's database for the tests
   // that follow.
   W32Util_SetGroupFileForTest(nullptr);
}

TEST(W32UtilGetTarnexGroupSid, TokenGroups)
{
   TempDir dir;
   std::string file = dir.Write("group", "wheel:x:10:\n__tarnex__:x:4242:someone\n");
   W32Util_SetGroupFileForTest(file.c_str());
   const gid_t withGroup[] = {5, 4242};
   const gid_t withoutGroup[] = {5, 4243};
   struct Case {
      const char *name;
      // The initialisers give the user id, the effective group id, the number of supplementary
      // groups and their array. The group looked for has id 4242: {5, 4242} contains it and {5,
      // 4243} does not. User id 0 is a member without it, but group id 0 is not.
      W32UtilToken token;
      const char *expected;
   } cases[] = {
      {"supplementary group", {1000, 1000, 2, withGroup}, "member"},
      {"effective group", {1000, 4242, 0, nullptr}, "member"},
      {"neither", {1000, 1000, 2, withoutGroup}, "no"},
      {"root", {0, 1000, 0, nullptr}, "member"},
      {"group id 0 is no administrator", {1000, 0, 0, nullptr}, "no"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(AskMembership(&c.token), c.expected);
   }
   W32Util_SetGroupFileForTest(nullptr);
}

TEST(W32UtilGetTarnexGroupSid, LogsFailedLookup)
{
   TempDir dir;
   std::string file = dir.Write("group", "");
   W32Util_SetGroupFileForTest(file.c_str());
   // An ordinary user without groups, so the answer depends on the lookup, which finds nothing in
   // the empty file.
   W32UtilToken token = {1000, 1000, 0, nullptr};
   ScopedLogCapture capture;
   EXPECT_EQ(AskMembership(&token), "undecided:Can't look up Tarnex User Group group: 1332\n");
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{"W32Util_GetTarnexGroupSid: LookupAccountNameW: 1332"});
   W32Util_SetGroupFileForTest(nullptr);
}

TEST(W32UtilSids, UserAndAdministrators)
{
   W32UtilSid *user = nullptr;
   W32UtilSid *admins = nullptr;
   ASSERT_TRUE(W32Util_GetCurrentUserSid(&user));
   ASSERT_TRUE(W32Util_GetLocalAdminGroupSid(&admins));
   EXPECT_EQ(user->kind, W32UTIL_SID_USER);
   EXPECT_EQ(user->id, static_cast<uint32_t>(geteuid()));
   // The administrators' group is represented by the root user, hence a user kind with id 0 and
   // not a group kind.
   EXPECT_EQ(admins->kind, W32UTIL_SID_USER);
   EXPECT_EQ(admins->id, 0u);
   // Both results are allocated for the caller, who frees each one.
   Mem_Free(user);
   Mem_Free(admins);
}

TEST(W32UtilMakeSafeDirectory, MadeDirectoryIsSafe)
{
   TempDir dir;
   std::string path = dir.Join("safe");
   ASSERT_TRUE(W32Util_MakeSafeDirectory(path.c_str()));
   struct stat st;
   ASSERT_EQ(lstat(path.c_str(), &st), 0);
   EXPECT_EQ(st.st_uid, geteuid());
   // No group or other permission bit may be set, whatever the umask of the process running the
   // tests.
   EXPECT_EQ(st.st_mode & 077, 0u);
   EXPECT_TRUE(W32Util_IsDirectorySafe(path.c_str()));
   EXPECT_TRUE(W32Util_IsDirectorySafe((path + "/").c_str()));

   /* An existing name is the directory creation's error. */
   ScopedLogCapture capture;
   EXPECT_FALSE(W32Util_MakeSafeDirectory(path.c_str()));
   // The error is read straight after the call, before another platform call can replace it. 183
   // in the log line is the same ERROR_ALREADY_EXISTS.
   EXPECT_EQ(Platform_GetLastError(), ERROR_ALREADY_EXISTS);
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{"W32Util_MakeSafeDirectory: CreateDirectoryW failed: 183"});
}

TEST(W32UtilIsDirectorySafe, Checks)
{
   TempDir dir;
   std::string safe = dir.Join("safe");
   ASSERT_EQ(mkdir(safe.c_str(), 0700), 0);
   std::string link = dir.Join("link");
   ASSERT_EQ(symlink(safe.c_str(), link.c_str()), 0);
   std::string file = dir.Write("file", "x");
   std::string open = dir.Join("open");
   ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
   // The umask can clear bits passed to mkdir, so chmod sets the exact mode. Here the group gains
   // read and search; "worldly" gives others search alone, and that single bit is enough to fail.
   ASSERT_EQ(chmod(open.c_str(), 0750), 0);
   std::string worldly = dir.Join("worldly");
   ASSERT_EQ(mkdir(worldly.c_str(), 0700), 0);
   ASSERT_EQ(chmod(worldly.c_str(), 0701), 0);
   std::string readOnly = dir.Join("readOnly");
   ASSERT_EQ(mkdir(readOnly.c_str(), 0700), 0);
   ASSERT_EQ(chmod(readOnly.c_str(), 0500), 0);

   // The expected line names the first check that fails. A link is refused even with a trailing
   // slash, where lstat would follow it to the accepted directory. Mode 0500 grants nothing to
   // group or others, but the owner lacks write permission, so it gets past the entry count and
   // fails the presence check.
   struct Case {
      std::string path;
      const char *line; /* NULL: safe */
   } cases[] = {
      {safe, nullptr},
      {link, "Failed directory attributes check"},
      {link + "/", "Failed directory attributes check"},
      {file, "Failed directory attributes check"},
      {dir.Join("missing"), "Failed directory attributes check"},
      {open, "Failed DACL num entries check"},
      {worldly, "Failed DACL num entries check"},
      {readOnly, "Failed cur user and admin ACE presence check"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      // A new capture for each case, so that an accepted directory can be required to log nothing.
      ScopedLogCapture capture;
      bool safeAnswer = W32Util_IsDirectorySafe(c.path.c_str());
      EXPECT_EQ(safeAnswer, c.line == nullptr);
      if (c.line == nullptr) {
         EXPECT_EQ(capture->GetLines(), std::vector<std::string>{});
      } else {
         // The path is logged exactly as passed in, trailing slash included.
         EXPECT_EQ(capture->GetLines(),
                   std::vector<std::string>{std::string("W32Util_IsDirectorySafe: ") + c.line +
                                            ", \"" + c.path + "\""});
      }
   }
}

/* Ownership: another user's directory fails; root's passes the owner check only. */
TEST(W32UtilIsDirectorySafe, Owner)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to give a directory away";
   }
   TempDir dir;
   std::string theirs = dir.Join("theirs");
   ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
   ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
   {
      ScopedLogCapture capture;
      EXPECT_FALSE(W32Util_IsDirectorySafe(theirs.c_str()));
      EXPECT_EQ(capture->GetLines(),
                std::vector<std::string>{"W32Util_IsDirectorySafe: Failed owner SID match, \"" +
                                         theirs + "\""});
   }

   /* Seen from uid 65534: its own directory is safe, root's grants it nothing. */
   std::string roots = dir.Join("roots");
   ASSERT_EQ(mkdir(roots.c_str(), 0700), 0);
   // Opens the parent to uid 65534. With its initial mode 0700 the child could not reach either
   // directory, and its own would fail too.
   ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
   pid_t pid = fork();
   if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
         // 10 separates a failed change of user from 1, a wrong answer about one of the
         // directories.
         _exit(10);
      }
      bool ownSafe = W32Util_IsDirectorySafe(theirs.c_str());
      bool rootsSafe = W32Util_IsDirectorySafe(roots.c_str());
      _exit(ownSafe && !rootsSafe ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

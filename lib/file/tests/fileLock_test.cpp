/*
 * Checks a file lock that lives in a directory beside the locked file, where a contender shows
 * itself by an entry directory, an entry file and then a member file. The first tests feed the
 * record, name and identity helpers with fixed input; the later ones take real locks and read back
 * the directory, the errno, the messages and the log. Other contenders are played by forked
 * children, by member files written by hand, or by replaced system calls that change the directory
 * at a chosen moment. Those replacements talk to their tests through globals, which must be set
 * before the replacement is installed. Planted records reuse the host id, execution id and
 * location checksum of this process, so the lock code judges them as it would a real holder's.
 */
#include "file/fileLock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/utilMem.h"
#include "file/fileLockInt.h"
#include "file/fileTemp.h"
#include "misc/codec/uuid.h"
#include "misc/host/uuidHost.h"
#include "misc/host/wmi.h"
#include "pendrix/captureSink.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "support/fileTestSupport.h"

namespace {

using FileTest::Exists;
using FileTest::ReadFile;
using FileTest::WriteFile;

/* Long enough for any wait a test expects to end, short enough that a fault fails, not hangs. */
constexpr uint32_t kBoundedWaitMsec = 20000;

/* ------------------------------------------------------------------------------------------
 * Records, names and identities
 */

TEST(FileLockRecord, LocationChecksumIsDjb2OfTheLowerCasedSignedBytes) {
   // The sum starts at 5381 and each byte does sum * 33 + byte. So "a" gives 177573 + 97 = 177670,
   // the lc value used in the record tests below, and "\x80" gives 177573 - 128 = 177445, because
   // the byte counts as signed. A writer that took bytes as unsigned would get another value for
   // the same path.
   const struct {
      const char *path;
      uint32_t checksum;
   } cases[] = {
      {"", 5381u},
      {"a", 5381u * 33 + 'a'},
      {"A", 5381u * 33 + 'a'},           // case does not matter
      {"\x80", 5381u * 33 - 128u},       // bytes from 0x80 up subtract
      {"ab", (5381u * 33 + 'a') * 33 + 'b'},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(FileLockLocationChecksum(c.path), c.checksum) << c.path;
   }
}

// A name needs one of the capitals M, D or E, then five digits, and must end in ".lck".
// "M0000a.lck" fails on its fifth digit, while "M12345x.lck" passes because the five digits come
// first and the suffix still ends the name.
TEST(FileLockRecord, ValidNames) {
   const struct {
      const char *name;
      bool valid;
   } cases[] = {
      {"M00001.lck", true}, {"D65535.lck", true}, {"E12345.lck", true},
      {"M12345x.lck", true},  // anything may stand between the digits and the suffix
      {"X00001.lck", false}, {"M0001.lck", false}, {"M0000a.lck", false},
      {"M00001.lc", false},  {"M00001", false},    {"m00001.lck", false},
      {"", false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(FileLockValidName(c.name), c.valid) << c.name;
   }
}

// The record has a fixed size, so the formatter must fill what the text leaves over; stale bytes
// there would end up in the member file.
TEST(FileLockRecord, FormatIsTheTextThenZerosTo512Bytes) {
   char buffer[FILELOCK_DATA_SIZE];
   ASSERT_TRUE(FileLockFormatRecord(buffer, "uuid=00-11-22", "42-133(app)", 7, "X", 133,
                                    "177670", 4026531836u));
   // The order is host id, execution id, number, lock type, creation time, and then the named
   // values lc and pidns. The parser finds the first five by position.
   const std::string text = "uuid=00-11-22 42-133(app) 7 X 133 lc=177670 pidns=4026531836";
   EXPECT_EQ(std::string(buffer, text.size()), text);
   EXPECT_TRUE(std::all_of(buffer + text.size(), buffer + sizeof buffer,
                           [](char c) { return c == '\0'; }));

   // A host id of 600 characters cannot fit into 512 bytes. The formatter has to refuse, since a
   // shortened record would name another host.
   std::string huge(600, 'h');
   EXPECT_FALSE(FileLockFormatRecord(buffer, huge.c_str(), "1-2", 1, "S", 2, "1", 1));
}

// The five leading fields are required and the name=value fields after them are optional. An
// unknown name such as color is accepted, so a record with added fields stays readable, but a
// field without a name or a value, or a non-numeric lc or pidns, spoils the whole record.
TEST(FileLockRecord, Parse) {
   // Five positional fields and eleven named ones make sixteen, the most the parser takes. The
   // case that adds " k=11" has seventeen and must be refused.
   const std::string sixteen =
      "uuid=ab 1-2(a) 3 S 2 lc=9 a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=10";
   const struct {
      std::string text;
      bool valid;
      const char *executionId;
      uint32_t number;
      const char *location;
      const char *pidns;
   } cases[] = {
      {"uuid=ab 42-133(app) 7 X 133 lc=177670 pidns=99", true, "42-133(app)", 7, "177670", "99"},
      {"uuid=ab 42-133 7 S 133", true, "42-133", 7, nullptr, nullptr},
      {"uuid=ab 42-133(a) 7 S 133 lc=5 color=blue", true, "42-133(a)", 7, "5", nullptr},
      /* The older form: the process id alone, joined to the time. */
      {"uuid=ab 42 7 S 133 lc=5", true, "42-133", 7, "5", nullptr},
      {sixteen, true, "1-2(a)", 3, "9", nullptr},
      {sixteen + " k=11", false, nullptr, 0, nullptr, nullptr},
      {"uuid=ab 42-133 7 S", false, nullptr, 0, nullptr, nullptr},
      {"uuid=ab 42-133 seven S 133", false, nullptr, 0, nullptr, nullptr},
      {"uuid=ab 42-133 7 R 133", false, nullptr, 0, nullptr, nullptr},
      {"uuid=ab 42-133 7 SX 133", false, nullptr, 0, nullptr, nullptr},
      {"uuid=ab 42-133 7 S 133 lc", false, nullptr, 0, nullptr, nullptr},
      {"uuid=ab 42-133 7 S 133 =5", false, nullptr, 0, nullptr, nullptr},
      {"uuid=ab 42-133 7 S 133 lc=", false, nullptr, 0, nullptr, nullptr},
      {"uuid=ab 42-133 7 S 133 lc=abc", false, nullptr, 0, nullptr, nullptr},
      {"uuid=ab 42-133 7 S 133 pidns=12x", false, nullptr, 0, nullptr, nullptr},
      {"", false, nullptr, 0, nullptr, nullptr},
   };
   for (const auto &c : cases) {
      // The buffer is zeroed before the text is copied in, which gives the parser the same
      // zero-filled 512 bytes that a member file holds.
      std::vector<char> data(FILELOCK_DATA_SIZE, '\0');
      memcpy(data.data(), c.text.data(), c.text.size());
      FileLockRecord record;
      // The member starts out zeroed and a field absent from the record is expected to be null,
      // which EXPECT_STREQ accepts only against another null.
      FileLockMember member{};
      ASSERT_EQ(FileLockParseRecord(data.data(), data.size(), &record, &member), c.valid)
         << c.text;
      if (!c.valid) {
         continue;
      }
      EXPECT_STREQ(member.hostId, "uuid=ab") << c.text;
      EXPECT_STREQ(member.executionId, c.executionId) << c.text;
      EXPECT_EQ(member.lamportNumber, c.number) << c.text;
      EXPECT_STREQ(member.locationChecksum, c.location) << c.text;
      EXPECT_STREQ(member.pidNamespace, c.pidns) << c.text;
   }
}

// The machine id is the Base64 text of twelve bytes, the four of the hash and then the eight of
// the hardware id, hence sixteen characters with no padding.
TEST(FileLockIdentity, HostIds) {
   /* hash 0x04030201 and hardware id 0x0c0b...05: the bytes 01 to 0c in memory order. */
   char *machine = FileLockEncodeMachineId(0x04030201u, 0x0c0b0a0908070605ull);
   EXPECT_STREQ(machine, "AQIDBAUGBwgJCgsM");
   // Twelve bytes of 0xff are sixteen slashes in plain Base64; the id carries a dash for each of
   // them.
   char *slashes = FileLockEncodeMachineId(0xffffffffu, ~0ull);
   EXPECT_STREQ(slashes, "----------------");

   // Blanks in the UUID become dashes, because a blank ends a field in the record. The dash
   // already in the middle stays as it is. The hash and hardware id, 1 and 2 here, have no
   // influence when a UUID is there.
   char *withUuid = FileLockComputeHostId("00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff",
                                          1, 2);
   EXPECT_STREQ(withUuid, "uuid=00-11-22-33-44-55-66-77-88-99-aa-bb-cc-dd-ee-ff");
   /* A host without a UUID is known by its machine id, never by an empty "uuid=". */
   for (const char *none : {"", "  \t"}) {
      // Blanks alone count as no UUID, so both inputs fall back to the machine id.
      char *id = FileLockComputeHostId(none, 0x04030201u, 0x0c0b0a0908070605ull);
      EXPECT_STREQ(id, "AQIDBAUGBwgJCgsM");
      Mem_Free(id);
   }
   Mem_Free(withUuid);
   Mem_Free(slashes);
   Mem_Free(machine);
}

// The third argument is the machine id of this host. It lets a host known by UUID recognise a
// member written under its machine id. The reverse does not hold: a host that knows only its
// machine id cannot tell whose UUID it reads, so it must treat that member as foreign.
TEST(FileLockIdentity, SameHost) {
   const char *machine = "AQIDBAUGBwgJCgsM";
   const struct {
      const char *own;
      const char *member;
      bool same;
   } cases[] = {
      {"uuid=aa-bb", "uuid=aa-bb", true},
      {"uuid=aa-bb", "uuid=aa-bc", false},
      {"uuid=", "uuid=", false},  // an empty UUID names no host
      {"uuid=aa-bb", "uuid=", false},
      {"uuid=aa-bb", machine, true},  // a writer here that went by machine id
      {"uuid=aa-bb", "BQIDBAUGBwgJCgsM", false},
      {machine, machine, true},
      {machine, "BQIDBAUGBwgJCgsM", false},
      {machine, "uuid=aa-bb", false},
      {machine, "uuid=", false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(FileLockHostIdsMatch(c.own, c.member, machine), c.same)
         << c.own << " / " << c.member;
   }
}

// The id is the process id, a dash, the creation time and the last part of the program path in
// parentheses. White space in the name turns into underscores, so that the id stays one field of
// the record. A path that ends in a slash, or no path, leaves the parentheses out altogether.
TEST(FileLockIdentity, ExecutionIdTexts) {
   const std::string longName(300, 'n');
   const struct {
      const char *exePath;
      std::string id;
   } cases[] = {
      {"/usr/bin/my app", "42-133(my_app)"},
      {"/usr/bin/tab\tname", "42-133(tab_name)"},
      {"plain", "42-133(plain)"},
      {"/usr/bin/", "42-133"},
      {nullptr, "42-133"},
   };
   for (const auto &c : cases) {
      char *id = FileLockComposeExecutionId(42, 133, c.exePath);
      EXPECT_EQ(id, c.id) << (c.exePath != nullptr ? c.exePath : "(null)");
      Mem_Free(id);
   }
   // A program name of 300 characters must be cut, so that the id leaves room for the other fields
   // in a 512-byte record.
   char *id = FileLockComposeExecutionId(42, 133, ("/x/" + longName).c_str());
   EXPECT_LT(strlen(id), 220u);
   Mem_Free(id);
}

/* A process id that was in use a moment ago and is no more. */
int DeadPid() {
   pid_t pid = fork();
   if (pid == 0) {
      // _exit ends the child without running the exit handlers and without flushing the stdio
      // buffers it copied from the test process.
      _exit(0);
   }
   // The child must be reaped before its id is used: until then it is a zombie, and a zombie's
   // process id still exists for the kernel.
   waitpid(pid, nullptr, 0);
   return static_cast<int>(pid);
}

// An id is rejected only when something shows that its process is gone: no process has that
// number, or the one that has it was created at a slightly different time. Where the evidence is
// lacking or unclear, the id counts as valid, because removing a living holder's member would let
// two writers in.
TEST(FileLockIdentity, ValidExecutionIds) {
   const char *own = FileLockGetExecutionId();
   int pid = 0;
   uint64_t created = 0;
   // The id has the form pid-time(name). The two conversions stop at the parenthesis, and a result
   // of 2 shows that both numbers were there.
   ASSERT_EQ(sscanf(own, "%d-%" SCNu64, &pid, &created), 2) << own;
   EXPECT_EQ(pid, static_cast<int>(getpid()));
   EXPECT_NE(created, 0u);

   // These ids carry no program name, so the cases also show that the check does without one.
   auto id = [](int p, uint64_t t) { return std::to_string(p) + "-" + std::to_string(t); };
   const struct {
      std::string executionId;
      bool valid;
   } cases[] = {
      {own, true},
      {std::to_string(getpid()), true},            // no time to compare
      {id(getpid(), created + 1), false},          // the id now names another process
      {id(getpid(), created + 10000000ull), true}, // a step of the wall clock, not a reuse
      {id(getpid(), 0), true},                     // the writer could not read its time
      {id(DeadPid(), created), false},
      {std::to_string(DeadPid()) + "(gone)", false},
      {"not-an-id", true},                         // nothing to check it by
   };
   for (const auto &c : cases) {
      EXPECT_EQ(FileLockValidExecutionId(c.executionId.c_str()), c.valid) << c.executionId;
   }
}

TEST(FileLockIdentity, ForkedChildHasItsOwnExecutionId) {
   // The parent asks for its id before the fork on purpose. Whatever the process remembers of it
   // is copied into the child, which must notice that it has another process id and work the text
   // out anew.
   std::string parent = FileLockGetExecutionId();
   int pipeFds[2];
   ASSERT_EQ(pipe(pipeFds), 0);
   pid_t pid = fork();
   if (pid == 0) {
      const char *child = FileLockGetExecutionId();
      ssize_t n = write(pipeFds[1], child, strlen(child));
      _exit(n > 0 ? 0 : 1);
   }
   // The parent gives up its own write end so that the read below returns 0, not blocks, if the
   // child ends without writing.
   close(pipeFds[1]);
   // The buffer is zeroed and the read leaves its last byte alone, so the text is terminated
   // whatever its length.
   char buffer[256] = {};
   ssize_t n = read(pipeFds[0], buffer, sizeof buffer - 1);
   close(pipeFds[0]);
   waitpid(pid, nullptr, 0);
   ASSERT_GT(n, 0);
   EXPECT_NE(std::string(buffer), parent);
   // atoi stops at the dash, so this compares just the process id part of the child's text.
   EXPECT_EQ(atoi(buffer), static_cast<int>(pid));
}

/* ------------------------------------------------------------------------------------------
 * Locks between processes
 */

/*
 * A child process that takes a lock and holds it until told what to do: release it ('R'),
 * die holding it ('C'), or release it a little later after leaving a mark ('D').
 */
class LockHolder {
public:
   // Returns only once the child has reported on its request with one byte, 'L' for locked or 'F'
   // for failed. After that Locked() is settled and, if it is true, the child holds the lock until
   // an order reaches it.
   LockHolder(const std::string &path, bool readOnly, const std::string &mark = "") {
      int toChild[2];
      int toParent[2];
      EXPECT_EQ(pipe(toChild), 0);
      EXPECT_EQ(pipe(toParent), 0);
      mPid = fork();
      if (mPid == 0) {
         // The child drops its copy of the parent's write end; while it kept that copy open, its
         // read of the order could never see the pipe end.
         close(toChild[1]);
         close(toParent[0]);
         int err = 0;
         FileLockToken *token = FileLock_Lock(path.c_str(), readOnly, 5000, &err, nullptr);
         char state = token != nullptr ? 'L' : 'F';
         if (write(toParent[1], &state, 1) != 1 || token == nullptr) {
            _exit(1);
         }
         char order = 0;
         // If the pipe closes without an order, the child also leaves without unlocking, so it
         // does not outlive the test process.
         if (read(toChild[0], &order, 1) != 1 || order == 'C') {
            _exit(0);  // as if it had crashed: the member stays behind
         }
         if (order == 'D') {
            usleep(300 * 1000);
            // The mark is written while the lock is still held. A process granted a conflicting
            // lock afterwards must therefore find it, and the waiting test relies on this order.
            WriteFile(mark, "released");
         }
         // Both 'R' and 'D' end here. Exit status 0 means the unlock worked and 2 that it did not;
         // 1 is left for a lock that was never obtained.
         _exit(FileLock_Unlock(token, nullptr, nullptr) ? 0 : 2);
      }
      close(toChild[0]);
      // With the parent's copy of this end closed, a child that dies before it reports makes the
      // read return 0, and mLocked stays false.
      close(toParent[1]);
      mToChild = toChild[1];
      mFromChild = toParent[0];
      char state = 0;
      mLocked = read(mFromChild, &state, 1) == 1 && state == 'L';
   }

   // Also runs after an explicit Release, Crash or Wait. Order does nothing once an order has been
   // sent, and Wait then just returns the status it kept.
   ~LockHolder() {
      Order('R');
      Wait();
   }

   bool Locked() const { return mLocked; }

   // A holder takes one order in its life. The pipe is closed after it and mToChild set to -1,
   // which turns later calls into no-ops.
   void Order(char order) {
      if (mToChild < 0) {
         return;
      }
      if (write(mToChild, &order, 1) != 1) {
         ADD_FAILURE() << "the holder is gone";
      }
      close(mToChild);
      mToChild = -1;
   }

   /* Waits for the child; its exit status. */
   int Wait() {
      // The check keeps a second call from reaching waitpid with -1, which would wait for any
      // child of the test process.
      if (mPid > 0) {
         close(mFromChild);
         int status = 0;
         waitpid(mPid, &status, 0);
         mPid = -1;
         // Ending by a signal gives -1, which none of the exit codes of the child can be mistaken
         // for.
         mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      return mStatus;
   }

   // Returns 0 when the child has unlocked and ended. Since it waits for the child, the lock
   // directory can be inspected directly afterwards.
   int Release() {
      Order('R');
      return Wait();
   }
   // Here 0 means the child left as ordered with its member still in place. It has been reaped
   // too, so its process id no longer exists when the next contender checks the member.
   int Crash() {
      Order('C');
      return Wait();
   }

private:
   // Set back to -1 once the child has been reaped.
   pid_t mPid = -1;
   // Write end for the single order, -1 after it is sent.
   int mToChild = -1;
   int mFromChild = -1;
   // What the child reported at the start; a later release does not change it.
   bool mLocked = false;
   // Exit status of the child, -1 until Wait has collected it.
   int mStatus = -1;
};

// The tests lock mFile by its path alone and do not write the file itself. The state of the lock
// is all in mLockDir, whose entries begin with M for a member, D for an entry directory or E for
// an entry file.
class FileLockTest : public FileTest::FileFixture {
protected:
   void SetUp() override {
      mFile = mDir / "disk.tvdk";
      mLockDir = mFile + ".lck";
   }
   // The age limit outlasts a single test, so the one set for stale entries is taken back here
   // before the directory goes.
   void TearDown() override {
      FileLock_SetEntryAgeLimitForTest(0);
      FileTest::FileFixture::TearDown();
   }

   // The names come sorted because readdir promises no order. A directory that does not exist
   // gives an empty list, just as an empty one does.
   std::vector<std::string> Names() const {
      std::vector<std::string> names;
      if (DIR *dir = opendir(mLockDir.c_str())) {
         while (struct dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
               names.push_back(entry->d_name);
            }
         }
         closedir(dir);
      }
      std::sort(names.begin(), names.end());
      return names;
   }

   std::vector<std::string> Members() const {
      std::vector<std::string> members;
      for (const std::string &name : Names()) {
         if (name[0] == 'M') {
            members.push_back(name);
         }
      }
      return members;
   }

   /* A member file written by hand: the text, zero-filled to 512 bytes. */
   void PlantMember(const std::string &name, const std::string &text) {
      std::string data = text;
      data.resize(FILELOCK_DATA_SIZE, '\0');
      // The result is ignored because the directory may be there already from an earlier plant.
      mkdir(mLockDir.c_str(), 0777);
      WriteFile(mLockDir + "/" + name, data);
   }

   std::string mFile;
   // The path whose checksum a record carries as lc; planted members need the checksum of this
   // string to count as being in their place.
   std::string mLockDir;
};

std::string BaseName(const std::string &path) {
   // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole string comes back.
   return path.substr(path.rfind('/') + 1);
}

TEST_F(FileLockTest, MemberFileBytes) {
   // err starts at -1 so that the 0 expected later must have been written by the call.
   int err = -1;
   FileLockToken *token = FileLock_Lock(mFile.c_str(), false, 0, &err, nullptr);
   ASSERT_NE(token, nullptr);
   EXPECT_EQ(err, 0);
   EXPECT_EQ(std::string(token->signature, 4), "FLCK");
   EXPECT_EQ(token->kind, FILELOCK_KIND_FILE);
   EXPECT_EQ(token->pathName, mFile);
   ASSERT_EQ(Members().size(), 1u);
   EXPECT_EQ(token->memberName, mLockDir + "/" + Members()[0]);
   EXPECT_EQ(Names(), Members());  // no entry directory or entry file is left

   char exe[4096] = {};
   // readlink does not terminate its result, so one byte of the zeroed buffer is kept free.
   ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
   struct stat ns;
   // The inode number of this entry tells one process id namespace from another, and it is the
   // value the record carries as pidns.
   ASSERT_EQ(stat("/proc/self/ns/pid", &ns), 0);
   std::string executionId = FileLockGetExecutionId();
   // The creation time is known to the process alone, so it is cut out of the execution id,
   // between the dash and the parenthesis. The same digits must then turn up twice in the record,
   // in the id and as the fifth field.
   std::string created = executionId.substr(executionId.find('-') + 1);
   created = created.substr(0, created.find('('));
   EXPECT_EQ(executionId,
             std::to_string(getpid()) + "-" + created + "(" + BaseName(exe) + ")");

   // The number is 1 because nobody else is in the directory, and X marks an exclusive lock. The
   // whole file is compared, zeros included, since other processes have to be able to parse it.
   std::string expected = std::string(FileLockGetHostId()) + " " + executionId + " 1 X " +
                          created + " lc=" + std::to_string(FileLockLocationChecksum(
                                                mLockDir.c_str())) +
                          " pidns=" + std::to_string(ns.st_ino);
   expected.resize(FILELOCK_DATA_SIZE, '\0');
   EXPECT_EQ(ReadFile(token->memberName), expected);

   ASSERT_TRUE(FileLock_Unlock(token, &err, nullptr));
   EXPECT_EQ(err, 0);
   EXPECT_FALSE(Exists(mLockDir));  // the last holder takes the directory away
}

TEST_F(FileLockTest, SharedHoldersCoexist) {
   LockHolder reader(mFile, true);
   ASSERT_TRUE(reader.Locked());

   int err = -1;
   // The wait is 0, so success shows that a reader is not held up by another reader even for one
   // look.
   FileLockToken *token = FileLock_Lock(mFile.c_str(), true, 0, &err, nullptr);
   ASSERT_NE(token, nullptr) << err;
   EXPECT_EQ(Members().size(), 2u);

   /* The numbers are in line: the second reader drew one more than the first. */
   std::string second = ReadFile(token->memberName);
   EXPECT_NE(second.find(" 2 S "), std::string::npos) << second;

   // The first unlock may remove only its own member. The directory goes with the second one, when
   // it has become empty.
   EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
   EXPECT_TRUE(Exists(mLockDir));  // the other reader is still in it
   EXPECT_EQ(reader.Release(), 0);
   EXPECT_FALSE(Exists(mLockDir));
}

TEST_F(FileLockTest, ExclusiveRequestWithoutWaitFailsAtOnce) {
   LockHolder reader(mFile, true);
   ASSERT_TRUE(reader.Locked());

   Pendrix::Service::ScopedLogCapture capture;
   MsgList msgs = nullptr;
   int err = 0;
   EXPECT_EQ(FileLock_Lock(mFile.c_str(), false, 0, &err, &msgs), nullptr);
   EXPECT_EQ(err, EAGAIN);
   EXPECT_EQ(Platform_GetLastError(), ERROR_LOCK_VIOLATION);
   ASSERT_NE(msgs, nullptr);
   EXPECT_STREQ(msgs->id, "msg.fileLock.win32");
   EXPECT_STREQ(msgs->format, "A file locking error (%d [errno %d]) has occurred: %s");
   EXPECT_EQ(msgs->next, nullptr);
   MsgList_Free(msgs);
   // A member left behind by a refused request would block others for as long as this process
   // lives.
   EXPECT_EQ(Members().size(), 1u);  // the failed request took its member away again
   for (const std::string &line : capture->GetLines()) {
      EXPECT_EQ(line.find("timeout"), std::string::npos) << line;  // no wait, no timeout
   }

   /* A limited wait runs out the same way, and says who is in the way. */
   capture->Clear();
   EXPECT_EQ(FileLock_Lock(mFile.c_str(), false, 300, &err, nullptr), nullptr);
   EXPECT_EQ(err, EAGAIN);
   bool named = false;
   for (const std::string &line : capture->GetLines()) {
      // A search from position 0 that returns 0 is a test for the beginning of the line; the rest
      // of it varies with the holder.
      named |= line.rfind("FILE: FileLockWaitForPossession timeout on '" + mLockDir +
                             "' due to a local process '",
                          0) == 0;
   }
   EXPECT_TRUE(named);
   EXPECT_EQ(reader.Release(), 0);
}

TEST_F(FileLockTest, ExclusiveRequestWaitsForTheSharedHolder) {
   std::string released = mDir / "released";
   LockHolder reader(mFile, true, released);
   ASSERT_TRUE(reader.Locked());
   // The order is sent before the request below, and the child then sleeps 300 ms, which gives
   // this process time to start waiting.
   reader.Order('D');  // releases a little later, leaving the mark first

   int err = -1;
   FileLockToken *token = FileLock_Lock(mFile.c_str(), false, kBoundedWaitMsec, &err,
                                        nullptr);
   ASSERT_NE(token, nullptr) << err;
   // The mark comes before the unlock in the child, so finding it here shows that the writer was
   // not let in while the reader still held the lock.
   EXPECT_TRUE(Exists(released));
   EXPECT_EQ(Members(), std::vector<std::string>{BaseName(token->memberName)});
   EXPECT_EQ(reader.Wait(), 0);
   EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

/*
 * The name of a member the waiter is waiting for goes, between two of its looks, to a later
 * contender of this process: the holder has released and the successor drew the same number
 * of a name. The successor is behind the waiter in line and will wait for it; so the waiter
 * must take the one it waited for as gone, not wait for the name until it runs out of time.
 */
std::string gReusedPath;
// The record that ReusingStat puts under the reused name, already filled to full size.
std::string gSuccessorRecord;
// Counts the steps of the story: 0 before the waiter's member exists, 1 once a rename has
// published it, 2 once the planted name has been taken again.
std::atomic<int> gPublished{0};

int CountingRename(const char *from, const char *to) {
   gPublished++;
   return Platform_SyscallStandard<PlatformRenameFn>("rename")(from, to);
}

int ReusingStat(const char *path, struct stat *st) {
   /* After its own member is published, the waiter stats the planted one only to wait. */
   if (gPublished.load() == 1 && gReusedPath == path) {
      // Moving the count to 2 first makes the swap happen once; later looks at the same path go
      // straight to the real stat.
      gPublished++;
      // The successor's record is written under another name and renamed over the old one, so the
      // name changes owner in one step and is never seen absent or half written.
      std::string successor = gReusedPath + ".new";
      WriteFile(successor, gSuccessorRecord);
      EXPECT_EQ(rename(successor.c_str(), path), 0);
   }
   return Platform_SyscallStandard<PlatformStatFn>("stat")(path, st);
}

TEST_F(FileLockTest, AMemberNameTakenAgainEndsTheWait) {
   struct stat ns;
   ASSERT_EQ(stat("/proc/self/ns/pid", &ns), 0);
   // The planted records name this very process, which is alive, so they cannot be cleared away as
   // left by a dead one.
   const std::string own = std::string(FileLockGetHostId()) + " " + FileLockGetExecutionId();
   // The checksum has to be the real one: a record of this process with another checksum counts as
   // moved and would be removed, and then there would be nothing to wait for.
   const std::string tail = " 0 lc=" + std::to_string(FileLockLocationChecksum(mLockDir.c_str())) +
                            " pidns=" + std::to_string(ns.st_ino);
   // With number 1 in the directory the waiter draws 2. It must wait for 1, and need not wait for
   // the successor's 3.
   PlantMember("M12345.lck", own + " 1 X" + tail);  // the holder, ahead of the waiter
   gReusedPath = mLockDir + "/M12345.lck";
   gSuccessorRecord = own + " 3 X" + tail;          // behind the waiter's 2
   gSuccessorRecord.resize(FILELOCK_DATA_SIZE, '\0');
   gPublished = 0;
   ASSERT_TRUE(Platform_SyscallReplace("rename", &CountingRename));
   ASSERT_TRUE(Platform_SyscallReplace("stat", &ReusingStat));

   int err = -1;
   FileLockToken *token = FileLock_Lock(mFile.c_str(), false, 3000, &err, nullptr);
   // The real calls are put back before the checks, which use the file system themselves.
   Platform_SyscallRestoreAll();
   // Guards the test itself: a count of 1 would mean that the swap never took place and that the
   // grant proves nothing.
   EXPECT_EQ(gPublished.load(), 2);  // the name was taken again while the waiter waited
   ASSERT_NE(token, nullptr) << err;
   std::string waiter = ReadFile(token->memberName);
   EXPECT_NE(waiter.find(" 2 X "), std::string::npos) << waiter;
   EXPECT_EQ(ReadFile(gReusedPath), gSuccessorRecord);  // the successor's member stays
   EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

/*
 * A contender that chose its number before the waiter's member existed publishes its member
 * and removes its entry directory while the waiter's first look for possession lists the
 * directory, and that listing shows neither (listings are no snapshots). The contender is
 * ahead in line and holds the lock: the waiter must not take it too.
 */
std::string gListedDir;
// Counts how often the lock directory is opened. The second time is the waiter's first look for
// possession, the listing that must miss the contender.
int gListings = 0;
DIR *gHidingListing = nullptr;  // only while that listing runs: the address comes back

DIR *CountingOpendir(const char *path) {
   DIR *dir = Platform_SyscallStandard<PlatformOpendirFn>("opendir")(path);
   // The path is compared first, so opening other directories does not advance the count.
   if (gListedDir == path && ++gListings == 2) {
      gHidingListing = dir;
      /* The contender publishes: its entry file becomes its member, its entry goes. */
      EXPECT_EQ(rename((gListedDir + "/E00000.lck").c_str(), (gListedDir + "/M00000.lck").c_str()),
                0);
      EXPECT_EQ(rmdir((gListedDir + "/D00000.lck").c_str()), 0);
   }
   return dir;
}

int ClosingClosedir(DIR *dir) {
   // Cleared before the real close, because the next opendir may return the same address and would
   // then be filtered too.
   if (dir == gHidingListing) {
      gHidingListing = nullptr;
   }
   return Platform_SyscallStandard<PlatformClosedirFn>("closedir")(dir);
}

struct dirent *HidingReaddir(DIR *dir) {
   for (;;) {
      struct dirent *entry = Platform_SyscallStandard<PlatformReaddirFn>("readdir")(dir);
      // Skipping the first letter lets one comparison hide the D, E and M names of the contender
      // together. The end of the listing, and entries of other listings, pass unchanged.
      if (entry == nullptr || dir != gHidingListing ||
          strcmp(entry->d_name + 1, "00000.lck") != 0) {
         return entry;
      }
   }
}

TEST_F(FileLockTest, AContenderMissedByOneListingIsSeenByTheNext) {
   struct stat ns;
   ASSERT_EQ(stat("/proc/self/ns/pid", &ns), 0);
   const std::string own = std::string(FileLockGetHostId()) + " " + FileLockGetExecutionId();
   // The contender is this process itself with the right checksum, so its record is valid and its
   // member may not be discarded.
   std::string record = own + " 1 X 0 lc=" +
                        std::to_string(FileLockLocationChecksum(mLockDir.c_str())) +
                        " pidns=" + std::to_string(ns.st_ino);
   record.resize(FILELOCK_DATA_SIZE, '\0');
   /* Mid-choice: its entry directory and its entry file, number 1 and the lowest name. */
   ASSERT_EQ(mkdir(mLockDir.c_str(), 0777), 0);
   // The entry directory is the sign that its owner is still choosing a number.
   ASSERT_EQ(mkdir((mLockDir + "/D00000.lck").c_str(), 0777), 0);
   WriteFile(mLockDir + "/E00000.lck", record);
   gListedDir = mLockDir;
   gListings = 0;
   gHidingListing = nullptr;
   ASSERT_TRUE(Platform_SyscallReplace("opendir", &CountingOpendir));
   ASSERT_TRUE(Platform_SyscallReplace("readdir", &HidingReaddir));
   ASSERT_TRUE(Platform_SyscallReplace("closedir", &ClosingClosedir));

   int err = -1;
   FileLockToken *token = FileLock_Lock(mFile.c_str(), false, 300, &err, nullptr);
   Platform_SyscallRestoreAll();
   // A third listing shows that the waiter looked again before it believed an empty way ahead.
   // That look finds M00000.lck, and the request then runs out of its 300 ms.
   EXPECT_GE(gListings, 3);
   EXPECT_EQ(token, nullptr);
   EXPECT_EQ(err, EAGAIN);
   if (token != nullptr) {
      FileLock_Unlock(token, &err, nullptr);
   }
   EXPECT_EQ(Members(), std::vector<std::string>{"M00000.lck"});  // the holder's stays
}

TEST_F(FileLockTest, MembersOfDeadProcessesAreRemoved) {
   LockHolder writer(mFile, false);
   ASSERT_TRUE(writer.Locked());
   // The child ends without unlocking, which leaves its member in the directory under a process id
   // that no longer exists.
   EXPECT_EQ(writer.Crash(), 0);
   std::vector<std::string> left = Members();
   ASSERT_EQ(left.size(), 1u);

   Pendrix::Service::ScopedLogCapture capture;
   int err = -1;
   // Granted with a wait of 0: the dead member is removed during the scan itself and costs no
   // waiting time.
   FileLockToken *token = FileLock_Lock(mFile.c_str(), false, 0, &err, nullptr);
   ASSERT_NE(token, nullptr) << err;
   EXPECT_EQ(Members(), std::vector<std::string>{BaseName(token->memberName)});
   bool discarded = false;
   for (const std::string &line : capture->GetLines()) {
      discarded |= line.rfind("FILE: FileLockScanDirectory discarding " + left[0] + " from " +
                                 mLockDir + "': invalid executionID ",
                              0) == 0;
   }
   EXPECT_TRUE(discarded);
   EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

TEST_F(FileLockTest, StaleEntryDirectoryAgesOut) {
   /* A contender that died while it chose its number. */
   pid_t pid = fork();
   // The child makes its entry directory and ends before it has a member. The call creates the
   // lock directory as well, since nothing has done so before.
   if (pid == 0) {
      char *entryDirectory;
      char *entryFile;
      char *memberFile;
      char *memberName;
      _exit(FileLockCreateEntryDirectory(mLockDir.c_str(), &entryDirectory, &entryFile,
                                         &memberFile, &memberName));
   }
   int status = 0;
   waitpid(pid, &status, 0);
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   std::vector<std::string> names = Names();
   ASSERT_EQ(names.size(), 1u);
   ASSERT_EQ(names[0][0], 'D');
   std::string stale = names[0];
   // The entry file has the same digits as the directory, D12345.lck and E12345.lck for instance.
   // An entry carries no process id that could be checked, so only its age can show that it was
   // given up.
   WriteFile(mLockDir + "/E" + stale.substr(1), "half a record");

   // The limit is lowered so that the entry expires well within the bounded wait of the request
   // below.
   FileLock_SetEntryAgeLimitForTest(600);
   Pendrix::Service::ScopedLogCapture capture;
   int err = -1;
   FileLockToken *token = FileLock_Lock(mFile.c_str(), false, kBoundedWaitMsec, &err,
                                        nullptr);
   ASSERT_NE(token, nullptr) << err;
   // Both the stale directory and its entry file must be gone, leaving the new member alone.
   EXPECT_EQ(Names(), std::vector<std::string>{BaseName(token->memberName)});
   std::vector<std::string> lines = capture->GetLines();
   EXPECT_NE(std::find(lines.begin(), lines.end(),
                       "FILE: FileLockScanner discarding " + stale + " data from '" + mLockDir +
                          "'."),
             lines.end());
   EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

/*
 * Plants one member of someone else at a time and asks for the lock without waiting: the
 * member is either removed (its process is known to be gone) or kept. The number of wrong
 * outcomes, each also told on standard error, so that a child process can run it.
 */
int StrangerMismatches(const std::string &file, const std::string &lockDir) {
   // Each identity is read at run time, so the same table works under a UUID and under a machine
   // id.
   const std::string host = FileLockGetHostId();
   const std::string machine = FileLockGetMachineId();
   const std::string own = FileLockGetExecutionId();
   const std::string lc = std::to_string(FileLockLocationChecksum(lockDir.c_str()));
   struct stat ns;
   if (stat("/proc/self/ns/pid", &ns) != 0) {
      return 1;
   }
   const std::string ourNs = std::to_string(ns.st_ino);
   // The process is gone but its creation time is given as 0, so the process id alone has to
   // decide.
   const std::string dead = std::to_string(DeadPid()) + "-0(gone)";
   // The foreign id takes the form of this host's own id, so it differs by value and not by kind.
   const std::string otherHost = host.rfind("uuid=", 0) == 0 ? "uuid=not-this-host"
                                                             : "ZZZZZZZZZZZZZZZZ";
   // A process can be checked only on the same host and in the same process id namespace;
   // elsewhere a dead number here may be alive there, so the member stays. Appending "1" to the
   // namespace number makes a different one. For this process itself the checksum decides: lc=1
   // does not fit the directory, so the member is a leftover of a moved lock, whereas the true
   // checksum means a lock really held.
   const struct {
      const char *what;
      std::string record;
      bool removed;
   } cases[] = {
      {"dead here", host + " " + dead + " 1 X 0 lc=1 pidns=" + ourNs, true},
      {"dead here, by machine id", machine + " " + dead + " 1 X 0 lc=1 pidns=" + ourNs, true},
      {"dead here, written without namespace", host + " " + dead + " 1 X 0 lc=1", true},
      {"other pid namespace", host + " " + dead + " 1 X 0 lc=1 pidns=" + ourNs + "1", false},
      {"other host", otherHost + " " + dead + " 1 X 0 lc=1 pidns=" + ourNs, false},
      {"host without UUID", "uuid= " + dead + " 1 X 0 lc=1 pidns=" + ourNs, false},
      {"this process, lock moved", host + " " + own + " 1 X 0 lc=1 pidns=" + ourNs, true},
      {"this process, in place", host + " " + own + " 1 X 0 lc=" + lc + " pidns=" + ourNs,
       false},
      {"problematic", host + " " + dead + " 1 Q 0 lc=1", true},
   };
   int mismatches = 0;
   const std::string planted = lockDir + "/M00001.lck";
   for (const auto &c : cases) {
      std::string data = c.record;
      data.resize(FILELOCK_DATA_SIZE, '\0');
      // Needed in each round, because the unlock after a granted case removes the directory.
      mkdir(lockDir.c_str(), 0777);
      WriteFile(planted, data);
      int err = -1;
      FileLockToken *token = FileLock_Lock(file.c_str(), false, 0, &err, nullptr);
      // Looked up before the unlock, so that the result shows what the request did to the member.
      bool removed = !Exists(planted);
      // Grant and removal must agree: a member that is removed lets the request through, and one
      // that is kept refuses it with EAGAIN.
      if ((token != nullptr) != c.removed || removed != c.removed ||
          (token == nullptr && err != EAGAIN)) {
         fprintf(stderr, "%s: lock %s, member %s, errno %d\n", c.what,
                 token != nullptr ? "granted" : "refused", removed ? "removed" : "kept", err);
         mismatches++;
      }
      if (token != nullptr) {
         FileLock_Unlock(token, nullptr, nullptr);
      }
      // Takes away a member that was kept, so that the next case starts with its own alone.
      unlink(planted.c_str());
   }
   return mismatches;
}

TEST_F(FileLockTest, WhichStrangersAreRemoved) {
   EXPECT_EQ(StrangerMismatches(mFile, mLockDir), 0);
}

/* The same on a host that nothing identifies: it goes by its machine id. */
TEST_F(FileLockTest, WhichStrangersAreRemovedOnAHostWithoutUuid) {
   std::string registry = mDir / "registry";
   mkdir(registry.c_str(), 0700);
   // The environment and the remembered identity are changed in a child, so the other tests keep
   // the real host id.
   int mismatches = FileTest::RunInChild([&] {
      // An empty registry and paths that do not exist leave the UUID lookup without a source.
      setenv("GZA_REGISTRY_ROOT", registry.c_str(), 1);
      setenv(UUID_SMBIOS_TABLE_ENV, "/nonexistent/smbios", 1);
      setenv(UUID_MACHINE_ID_ENV, "/nonexistent/machine-id", 1);
      setenv(WMI_DMI_ID_DIR_ENV, "/nonexistent/dmi", 1);
      // Both remembered values have to be dropped after the environment is set, or the ids found
      // earlier would be used on.
      UUID_ResetHostUUIDCacheForTest();
      FileLock_ResetIdentityForTest();
      char *uuid = UUID_GetHostUUID();
      bool empty = uuid[0] == '\0';
      Mem_Free(uuid);
      if (!empty || strcmp(FileLockGetHostId(), FileLockGetMachineId()) != 0) {
         fprintf(stderr, "host id %s\n", FileLockGetHostId());
         // The table has nine cases, so 100 cannot be taken for a number of mismatches; it says
         // that the host still had a UUID.
         return 100;
      }
      return StrangerMismatches(mFile, mLockDir);
   });
   EXPECT_EQ(mismatches, 0);
}

TEST_F(FileLockTest, LitterIsCleanedUp) {
   // Four kinds of litter: a file and a directory with invalid names, a member of 511 bytes
   // instead of 512, and an entry file without its directory. The first three are removed; the
   // last is left in place and does not delay the request.
   mkdir(mLockDir.c_str(), 0777);
   WriteFile(mLockDir + "/junk", "x");
   mkdir((mLockDir + "/Dxx.lck").c_str(), 0777);
   WriteFile(mLockDir + "/M00002.lck", std::string(511, '\0'));  // one byte short
   WriteFile(mLockDir + "/E00003.lck", "an entry file alone says nothing");

   Pendrix::Service::ScopedLogCapture capture;
   int err = -1;
   FileLockToken *token = FileLock_Lock(mFile.c_str(), false, 0, &err, nullptr);
   ASSERT_NE(token, nullptr) << err;
   std::vector<std::string> names = Names();
   EXPECT_EQ(names, (std::vector<std::string>{"E00003.lck", BaseName(token->memberName)}));
   std::vector<std::string> lines = capture->GetLines();
   auto logged = [&lines](const std::string &line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
   };
   EXPECT_TRUE(logged("FILE: FileLockScanDirectory discarding junk from " + mLockDir +
                      "'; invalid file name."));
   EXPECT_TRUE(logged("FILE: FileLockMemberValues file '" + mLockDir +
                      "/M00002.lck': size 511, required size 512"));
   EXPECT_TRUE(logged("FILE: FileLockMemberValues removing problematic lock file '" + mLockDir +
                      "/M00002.lck'"));
   EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
}

TEST_F(FileLockTest, ProblematicContentsAreShown) {
   // The record splits into its five fields but Y is no lock type, so the log can show the fields
   // one by one before the member is removed.
   PlantMember("M00004.lck", "uuid=ab 12-3 7 Y 3");
   Pendrix::Service::ScopedLogCapture capture;
   FileLockToken *token = FileLock_Lock(mFile.c_str(), false, 0, nullptr, nullptr);
   ASSERT_NE(token, nullptr);
   std::string path = mLockDir + "/M00004.lck";
   std::vector<std::string> lines = capture->GetLines();
   std::vector<std::string> expected = {
      "FILE: FileLockMemberValues removing problematic lock file '" + path + "'",
      "FILE: FileLockMemberValues '" + path + "' contents are:",
      "FILE: FileLockMemberValues " + path + " argv[0]: 'uuid=ab'",
      "FILE: FileLockMemberValues " + path + " argv[1]: '12-3'",
      "FILE: FileLockMemberValues " + path + " argv[2]: '7'",
      "FILE: FileLockMemberValues " + path + " argv[3]: 'Y'",
      "FILE: FileLockMemberValues " + path + " argv[4]: '3'",
   };
   // std::search wants the expected lines next to each other and in this order, so a line mixed in
   // between would fail the test.
   auto at = std::search(lines.begin(), lines.end(), expected.begin(), expected.end());
   EXPECT_NE(at, lines.end());
   EXPECT_FALSE(Exists(path));
   EXPECT_TRUE(FileLock_Unlock(token, nullptr, nullptr));
}

int ReadOnlyMkdir(const char *path, mode_t mode) {
   size_t length = strlen(path);
   // The length is checked first, because a shorter path would put the comparison before the start
   // of the string. Only names that end in ".lck" are refused, so other directories can still be
   // made.
   if (length > 4 && strcmp(path + length - 4, ".lck") == 0) {
      errno = EROFS;
      return -1;
   }
   return Platform_SyscallStandard<PlatformMkdirFn>("mkdir")(path, mode);
}

TEST_F(FileLockTest, ReadOnlyPlaceGivesImplicitSharedLocks) {
   ASSERT_TRUE(Platform_SyscallReplace("mkdir", &ReadOnlyMkdir));
   Pendrix::Service::ScopedLogCapture capture;
   int err = -1;
   // Nothing can be written in a read-only place, so a reader is granted the lock without a
   // member, and the token carries the marker where the member's path would be.
   FileLockToken *token = FileLock_Lock(mFile.c_str(), true, 0, &err, nullptr);
   ASSERT_NE(token, nullptr);
   EXPECT_EQ(err, 0);
   EXPECT_EQ(token->memberName, FileLockImplicitMarker());
   EXPECT_FALSE(Exists(mLockDir));
   std::vector<std::string> lines = capture->GetLines();
   EXPECT_NE(std::find(lines.begin(), lines.end(),
                       "FILE: FileLockIntrinsicPortable implicit S lock succeeded on '" +
                          mLockDir + "'."),
             lines.end());
   // Unlocking must recognise the marker and succeed although there is no file to remove.
   EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
   EXPECT_EQ(err, 0);

   /* A writer must not think it excludes anyone. */
   MsgList msgs = nullptr;
   EXPECT_EQ(FileLock_Lock(mFile.c_str(), false, 0, &err, &msgs), nullptr);
   EXPECT_EQ(err, EROFS);
   ASSERT_NE(msgs, nullptr);
   EXPECT_STREQ(msgs->id, "msg.fileLock.win32");
   MsgList_Free(msgs);
}

TEST_F(FileLockTest, AnOldStyleLockFileIsInTheWay) {
   WriteFile(mLockDir, "a plain file where the directory belongs");
   int err = -1;
   // Even a reader is refused: a plain file by that name leaves no directory in which to look for
   // other holders.
   EXPECT_EQ(FileLock_Lock(mFile.c_str(), true, 0, &err, nullptr), nullptr);
   EXPECT_EQ(err, EBUSY);
}

TEST_F(FileLockTest, PhysicalDrivesAreLockedInTheSafeTemporaryDirectory) {
   char *tmp = File_GetSafeTmpDir(true);
   ASSERT_NE(tmp, nullptr);
   // The lock directory is named by the drive number, so both spellings of PhysicalDrive2, with
   // either kind of slash and in any case, lead to the same pd2.lck and exclude each other.
   std::string lockDir = std::string(tmp) + "/pd2.lck";
   Mem_Free(tmp);

   for (const char *drive : {"//./PhysicalDrive2", "\\\\.\\physicaldrive2"}) {
      int err = -1;
      FileLockToken *token = FileLock_Lock(drive, false, 0, &err, nullptr);
      ASSERT_NE(token, nullptr) << drive << " " << err;
      EXPECT_EQ(std::string(token->memberName).rfind(lockDir + "/M", 0), 0u)
         << token->memberName;
      // The token keeps the path as the caller gave it, although the lock lies elsewhere.
      EXPECT_STREQ(token->pathName, drive);
      EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
      EXPECT_FALSE(Exists(lockDir));
   }

   /* The drive part never leads out of that directory. */
   int err = -1;
   // What follows PhysicalDrive would become part of a directory name. "/../../x" is no drive
   // number and is refused with EINVAL before it can be used as a path.
   EXPECT_EQ(FileLock_Lock("//./PhysicalDrive/../../x", false, 0, &err, nullptr), nullptr);
   EXPECT_EQ(err, EINVAL);
}

TEST_F(FileLockTest, UnlockReportsAMemberThatIsGone) {
   FileLockToken *token = FileLock_Lock(mFile.c_str(), false, 0, nullptr, nullptr);
   ASSERT_NE(token, nullptr);
   // Deleting the member by hand leaves the token without its file, so the unlock can no longer
   // confirm that the lock was held to the end and reports ENOENT.
   ASSERT_EQ(unlink(token->memberName), 0);
   MsgList msgs = nullptr;
   int err = 0;
   EXPECT_FALSE(FileLock_Unlock(token, &err, &msgs));
   EXPECT_EQ(err, ENOENT);
   ASSERT_NE(msgs, nullptr);
   EXPECT_STREQ(msgs->id, "msg.fileLock.win32");
   MsgList_Free(msgs);

   // A null token is an argument error with its own code, EINVAL, not a quiet success.
   EXPECT_FALSE(FileLock_Unlock(nullptr, &err, nullptr));
   EXPECT_EQ(err, EINVAL);
}

} // namespace

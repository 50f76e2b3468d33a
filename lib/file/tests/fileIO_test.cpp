/*
 * Opens files with many mixes of access, action, lock and share mode, and checks the result code,
 * the last error and the state of the descriptor after each. Conflicts are tried between two
 * descriptors of one process and between processes, where a child holds the file and the parent
 * tries to get in. Most conflict tests go through OpenNow, which does not wait; those that call
 * FileIO_Open directly also take in its waiting. The remaining tests cover the result texts, the
 * mapping from Win32 codes, descriptors made from a bare handle, and access queries that open
 * nothing.
 */
#include "file/fileIO.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/fileLock.h"
#include "pendrix/captureSink.h"
#include "platform/platformError.h"
#include "support/fileTestSupport.h"
#include "tools/testsupport/server_process.h"

namespace {

using FileTest::Exists;
using FileTest::ReadFile;
using FileTest::WriteFile;

class FileIOOpen : public FileTest::FileFixture {};

constexpr uint32_t R = FILEIO_OPEN_ACCESS_READ;
constexpr uint32_t W = FILEIO_OPEN_ACCESS_WRITE;
// An opener sets these to keep others out: DENY_R bars openers that read, DENY_W those that write.
// They say nothing about the opener's own access.
constexpr uint32_t DENY_R = FILEIO_OPEN_EXCLUSIVE_READ;
constexpr uint32_t DENY_W = FILEIO_OPEN_EXCLUSIVE_WRITE;

// Tests compare this with the whole captured log, so a cancelled open must write it exactly once,
// however often it tried.
const char kSharingLine[] =
   "FileIOCreateRetry: CreateFileW() returned ERROR_SHARING_VIOLATION, failing with "
   "FILEIO_CANCELLED.";

TEST(FileIOResults, MessagesAndTexts) {
   const struct {
      FileIOResult code;
      const char *id;
      const char *text;
   } cases[] = {
      {FILEIO_SUCCESS, "msg.fileio.success", "Success"},
      {FILEIO_CANCELLED, "msg.fileio.cancel", "The operation was cancelled by the user"},
      {FILEIO_GENERIC, "msg.fileio.generic", "Error"},
      {FILEIO_EXISTS, "msg.fileio.exists", "The file already exists"},
      {FILEIO_LOCK, "msg.fileio.lock", "Failed to lock the file"},
      {FILEIO_EOF, "msg.fileio.eof", "Tried to read beyond the end of the file"},
      {FILEIO_NOTFOUND, "msg.fileio.notfound", "Could not find the file"},
      {FILEIO_NOPERM, "msg.fileio.noPerm", "Insufficient permission to access the file"},
      {FILEIO_NAMELONG, "msg.fileio.namelong", "The file name is too long"},
      {FILEIO_FBIG, "msg.fileio.fBig", "The file is too large"},
      {FILEIO_NOSPC, "msg.fileio.noSpc", "There is no space left on the device"},
      {FILEIO_DQUOT, "msg.fileio.dQuot", "There is no space left on the device"},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(FileIO_MsgError(c.code), c.text) << c.code;
      // The second function gives the same text with the message id in front, in the form
      // "@&!*@*@(id)text".
      EXPECT_EQ(std::string(FileIO_ErrorMessageWithId(c.code)),
                std::string("@&!*@*@(") + c.id + ")" + c.text);
   }

   Pendrix::Service::ScopedLogCapture capture;
   // Codes outside the enumeration are answered with a text and a log line instead of stopping the
   // process.
   EXPECT_STREQ(FileIO_MsgError(static_cast<FileIOResult>(13)), "Unknown error");
   EXPECT_STREQ(FileIO_ErrorMessageWithId(static_cast<FileIOResult>(40)),
                "@&!*@*@(msg.fileio.unknown)Unknown error");
   // Both lines carry the name FileIO_MsgError, although the 40 went in through
   // FileIO_ErrorMessageWithId.
   EXPECT_EQ(capture->GetLines(), (std::vector<std::string>{"FileIO_MsgError: bad code 13",
                                                           "FileIO_MsgError: bad code 40"}));
}

TEST(FileIOResultsDeathTest, EndMarkerIsNotImplemented) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The end marker is treated differently from an unknown number: asking for its text ends the
   // process.
   EXPECT_DEATH(FileIO_MsgError(FILEIO_RESULT_END), "NOT_IMPLEMENTED .*file/fileIO:[0-9]+");
}

TEST(FileIOResults, FromWin32) {
   // Several codes share one result: 8, 39, 112 and 1784 all mean no space. Near relatives can
   // differ too: 2 is not found but 3 is generic, and 80 is exists but 183 is generic. Code 32,
   // the sharing violation, is generic here, whereas an open that meets one reports
   // FILEIO_CANCELLED.
   const struct {
      uint32_t win32;
      FileIOResult result;
   } cases[] = {
      {0, FILEIO_SUCCESS},      {2, FILEIO_NOTFOUND}, {5, FILEIO_NOPERM},
      {8, FILEIO_NOSPC},        {1784, FILEIO_NOSPC}, {112, FILEIO_NOSPC},
      {39, FILEIO_NOSPC},       {33, FILEIO_LOCK},    {167, FILEIO_LOCK},
      {38, FILEIO_EOF},         {80, FILEIO_EXISTS},  {206, FILEIO_NAMELONG},
      {223, FILEIO_FBIG},       {995, FILEIO_CANCELLED}, {1816, FILEIO_DQUOT},
      {3, FILEIO_GENERIC},      {32, FILEIO_GENERIC}, {183, FILEIO_GENERIC},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(FileIOErrorFromWin32(c.win32), c.result) << c.win32;
   }
}

TEST_F(FileIOOpen, FailuresLeaveTheDescriptorInvalidWithTheirError) {
   Pendrix::Service::ScopedLogCapture capture;
   // Given no values here, since a failing open must itself leave an invalid handle, no name and
   // no lock token.
   FileIODescriptor fd;

   EXPECT_EQ(FileIO_Open(&fd, (mDir / "missing").c_str(), R, FILEIO_ACTION_OPEN),
             FILEIO_NOTFOUND);
   EXPECT_FALSE(FileIO_IsValid(&fd));
   EXPECT_EQ(fd.fileName, nullptr);
   EXPECT_EQ(fd.lockToken, nullptr);
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_NOT_FOUND);

   // The create action makes the file but not the directories above it, so a missing parent is
   // still not found.
   EXPECT_EQ(FileIO_Open(&fd, (mDir / "no/such/dir").c_str(), R | W, FILEIO_ACTION_OPEN_CREATE),
             FILEIO_NOTFOUND);

   WriteFile(mDir / "there", "x");
   EXPECT_EQ(FileIO_Open(&fd, (mDir / "there").c_str(), R | W, FILEIO_ACTION_CREATE_NEW),
             FILEIO_EXISTS);
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_EXISTS);
   // Truncating needs an existing file; this action does not create one.
   EXPECT_EQ(FileIO_Open(&fd, (mDir / "missing").c_str(), W, FILEIO_ACTION_TRUNCATE),
             FILEIO_NOTFOUND);

   // A null path is answered with an error rather than a crash, and only the last error tells it
   // from other generic failures.
   EXPECT_EQ(FileIO_Open(&fd, nullptr, R, FILEIO_ACTION_OPEN), FILEIO_GENERIC);
   EXPECT_EQ(Platform_GetLastError(), ERROR_INVALID_ADDRESS);

   /* No fixed path limit: a long path is fine, an over-long name component is refused. */
   std::string deep = mDir.Path();
   // 30 levels of a slash and 20 letters add 630 characters to the path, far past the classic 260
   // of Windows, while each component stays short.
   for (int i = 0; i < 30; i++) {
      deep += '/';
      deep.append(20, static_cast<char>('a' + i % 26));
      mkdir(deep.c_str(), 0755);
   }
   EXPECT_EQ(FileIO_Open(&fd, (deep + "/f").c_str(), R | W, FILEIO_ACTION_CREATE_NEW),
             FILEIO_SUCCESS);
   FileIO_Close(&fd);
   // A single name of 300 characters is over the 255 bytes that common Linux file systems allow
   // for one component.
   EXPECT_EQ(FileIO_Open(&fd, (mDir / std::string(300, 'n')).c_str(), R, FILEIO_ACTION_OPEN),
             FILEIO_NAMELONG);
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILENAME_EXCED_RANGE);
   EXPECT_FALSE(FileIO_IsValid(&fd));
}

TEST_F(FileIOOpen, ActionsCreateAndTruncate) {
   std::string path = mDir / "f";
   FileIODescriptor fd;

   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), R | W, FILEIO_ACTION_OPEN_CREATE), FILEIO_SUCCESS);
   EXPECT_TRUE(FileIO_IsValid(&fd));
   // The text is compared, not the pointer, so the descriptor may hold its own copy of the name.
   EXPECT_STREQ(fd.fileName, path.c_str());
   EXPECT_EQ(FileIO_GetAccessFlags(&fd), R | W);
   // The count of bytes written is optional; null is accepted for it.
   EXPECT_EQ(FileIO_Write(&fd, "hello", 5, nullptr), FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_Close(&fd), FILEIO_SUCCESS);
   EXPECT_FALSE(FileIO_IsValid(&fd));
   EXPECT_EQ(fd.fileName, nullptr);

   // On an existing file the same action only opens it, so the text from the first open must
   // survive.
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), R, FILEIO_ACTION_OPEN_CREATE), FILEIO_SUCCESS);
   FileIO_Close(&fd);
   EXPECT_EQ(ReadFile(path), "hello");

   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), W, FILEIO_ACTION_TRUNCATE), FILEIO_SUCCESS);
   FileIO_Close(&fd);
   EXPECT_EQ(ReadFile(path), "");

   // Puts text back first; on the file just emptied, the truncation tested next would not show.
   WriteFile(path, "again");
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), W, FILEIO_ACTION_CREATE_TRUNCATE), FILEIO_SUCCESS);
   FileIO_Close(&fd);
   EXPECT_EQ(ReadFile(path), "");

   /* The creation mode of the lock files reaches the file (less the umask). */
   mode_t old = umask(022);
   // The umask of 022 removes write permission for group and others, which 0600 does not grant, so
   // the mode arrives unchanged.
   ASSERT_EQ(FileIOCreateRetry(&fd, (mDir / "m").c_str(), R | W, FILEIO_ACTION_CREATE_NEW, 0600,
                               0),
             FILEIO_SUCCESS);
   umask(old);
   struct stat st;
   ASSERT_EQ(fstat(static_cast<int>(fd.handle), &st), 0);
   // The mask drops the file type bits, which st_mode also holds.
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   FileIO_Close(&fd);
}

TEST_F(FileIOOpen, DeleteOnCloseAndCloseAndRemove) {
   FileIODescriptor fd;
   std::string path = mDir / "temp";
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), R | W | FILEIO_OPEN_DELETE_ASAP,
                         FILEIO_ACTION_CREATE_NEW),
             FILEIO_SUCCESS);
   // The flag does not hide the file while it is open; the name goes away with the close.
   EXPECT_TRUE(Exists(path));
   EXPECT_EQ(FileIO_Close(&fd), FILEIO_SUCCESS);
   EXPECT_FALSE(Exists(path));

   // Creating the same name anew would fail with FILEIO_EXISTS had the first file been left
   // behind. This time no delete flag is set, so the removal is the work of FileIO_CloseAndRemove
   // alone.
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), R | W, FILEIO_ACTION_CREATE_NEW), FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_CloseAndRemove(&fd), FILEIO_SUCCESS);
   EXPECT_FALSE(Exists(path));
   EXPECT_FALSE(FileIO_IsValid(&fd));
}

TEST_F(FileIOOpen, LockBits) {
   std::string path = mDir / "locked";
   FileIODescriptor fd;

   /* The best lock here is the advisory lock-file lock; the token lives as long as the open. */
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), R | FILEIO_OPEN_LOCKED, FILEIO_ACTION_OPEN_CREATE),
             FILEIO_SUCCESS);
   EXPECT_NE(fd.lockToken, nullptr);
   // The request for the best lock is replaced in the flags by the kind that was taken, so a
   // caller can tell what it got.
   EXPECT_EQ(FileIO_GetAccessFlags(&fd), R | FILEIO_OPEN_LOCK_ADVISORY);
   EXPECT_EQ(FileIO_Close(&fd), FILEIO_SUCCESS);
   EXPECT_EQ(fd.lockToken, nullptr);

   /* A failed open releases the lock it took. */
   EXPECT_EQ(FileIO_Open(&fd, (mDir / "missing").c_str(), R | FILEIO_OPEN_LOCKED,
                         FILEIO_ACTION_OPEN),
             FILEIO_NOTFOUND);
   EXPECT_EQ(fd.lockToken, nullptr);

   /* Mandatory locks do not exist here: refused before the file is touched. */
   std::string mandatory = mDir / "mandatory";
   EXPECT_EQ(FileIO_Open(&fd, mandatory.c_str(), R | W | FILEIO_OPEN_LOCK_MANDATORY,
                         FILEIO_ACTION_OPEN_CREATE),
             FILEIO_LOCK);
   // The action would have created the file, so its absence shows that the lock bits were judged
   // first.
   EXPECT_FALSE(Exists(mandatory));
   EXPECT_FALSE(FileIO_IsValid(&fd));
   EXPECT_EQ(fd.fileName, nullptr);
}

/*
 * A lock that another live process holds is a lock conflict once the wait runs out, for a
 * reader and a writer alike; when the holder has gone the open succeeds.
 */
TEST_F(FileIOOpen, ALockHeldByAnotherProcessIsFileIOLock) {
   std::string path = mDir / "held";
   WriteFile(path, "data");
   // The lambda does not close its descriptor, so the child goes on holding the lock after the
   // open has succeeded.
   GzaTest::HoldingChild holder([&] {
      FileIODescriptor fd;
      return FileIO_Open(&fd, path.c_str(), R | W | FILEIO_OPEN_LOCKED, FILEIO_ACTION_OPEN) ==
             FILEIO_SUCCESS;
   });
   // Without this check, a child that never got the lock would make the conflict below fail for
   // the wrong reason.
   ASSERT_TRUE(holder.Holding());
   FileIODescriptor fd;
   {
      Pendrix::Service::ScopedLogCapture capture;
      EXPECT_EQ(FileIO_Open(&fd, path.c_str(), R | FILEIO_OPEN_LOCKED, FILEIO_ACTION_OPEN),
                FILEIO_LOCK);
      // A waiter that gives up must not keep a token for a lock it never had.
      EXPECT_EQ(fd.lockToken, nullptr);
      EXPECT_FALSE(FileIO_IsValid(&fd));
   }
   holder.Stop();
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), R | W | FILEIO_OPEN_LOCKED, FILEIO_ACTION_OPEN),
             FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_Close(&fd), FILEIO_SUCCESS);
}

/* Opens with a budget of 0, so a conflict answers at once. */
FileIOResult OpenNow(FileIODescriptor *fd, const std::string &path, uint32_t access,
                     FileIOAction action = FILEIO_ACTION_OPEN) {
   // The first 0 is the creation mode, the second the budget. Callers either open a file that
   // exists or expect to be refused, so the mode is never given to a new file.
   return FileIOCreateRetry(fd, path.c_str(), access, action, 0, 0);
}

TEST_F(FileIOOpen, ShareModesBetweenOpeners) {
   std::string path = mDir / "shared";
   WriteFile(path, "data");
   // Two openers conflict when either one denies an access that the other has asked for, and the
   // order does not matter: a denying reader and a writer clash whichever comes first. Two readers
   // that both deny writing get along, because neither writes. In the same way a reader that
   // denies reading leaves room for one that only writes.
   const struct {
      uint32_t first;
      uint32_t second;
      bool conflict;
   } cases[] = {
      {R, R, false},
      {R | W, R | W, false},
      {R | DENY_W, R, false},
      {R | DENY_W, R | DENY_W, false},
      {R | DENY_W, R | W, true},
      {R | W, R | DENY_W, true},
      {R | DENY_R, R, true},
      {R, R | DENY_R, true},
      {R | DENY_R, W, false},
      {R | W | DENY_W, R | W | DENY_W, true},
      {W, R | DENY_W, true},  // a write-only opener is seen too
      {R | DENY_W, W, true},
      {R | DENY_R | DENY_W, 0, false},  // attribute queries take part in no share mode
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.first << " then " << c.second);
      // Made afresh for each row, so the log compared below holds the lines of this pair alone.
      Pendrix::Service::ScopedLogCapture capture;
      FileIODescriptor a;
      FileIODescriptor b;
      ASSERT_EQ(OpenNow(&a, path, c.first), FILEIO_SUCCESS);
      FileIOResult second = OpenNow(&b, path, c.second);
      if (c.conflict) {
         EXPECT_EQ(second, FILEIO_CANCELLED);
         // The result says cancelled; the last error still names the sharing violation as the
         // cause.
         EXPECT_EQ(Platform_GetLastError(), ERROR_SHARING_VIOLATION);
         EXPECT_FALSE(FileIO_IsValid(&b));
         EXPECT_EQ(capture->GetLines(), std::vector<std::string>{kSharingLine});
      } else {
         EXPECT_EQ(second, FILEIO_SUCCESS);
         FileIO_Close(&b);
      }
      FileIO_Close(&a);
      /* Once the first has gone, the second always gets in. */
      ASSERT_EQ(OpenNow(&b, path, c.second), FILEIO_SUCCESS);
      FileIO_Close(&b);
   }
}

TEST_F(FileIOOpen, ARefusedOpenNeverTruncates) {
   std::string path = mDir / "keep";
   WriteFile(path, "precious");
   FileIODescriptor holder;
   ASSERT_EQ(OpenNow(&holder, path, R | DENY_W), FILEIO_SUCCESS);

   Pendrix::Service::ScopedLogCapture capture;
   FileIODescriptor fd;
   // The share mode has to be settled before the file is emptied. A truncation done as part of the
   // system open would destroy the content before the conflict was found.
   EXPECT_EQ(OpenNow(&fd, path, W, FILEIO_ACTION_CREATE_TRUNCATE), FILEIO_CANCELLED);
   EXPECT_EQ(OpenNow(&fd, path, R | W, FILEIO_ACTION_TRUNCATE), FILEIO_CANCELLED);
   EXPECT_EQ(ReadFile(path), "precious");
   FileIO_Close(&holder);
}

TEST_F(FileIOOpen, ShareModesHoldAcrossProcesses) {
   std::string path = mDir / "cross";
   WriteFile(path, "data");
   FileIODescriptor holder;
   ASSERT_EQ(FileIO_Open(&holder, path.c_str(), R | W | DENY_W, FILEIO_ACTION_OPEN),
             FILEIO_SUCCESS);

   // The child returns its result code as a number, and the parent does the checking.
   int conflicting = FileTest::RunInChild([&] {
      FileIODescriptor fd;
      return static_cast<int>(OpenNow(&fd, path, R | W | DENY_W));
   });
   // The holder denies only writing, so a plain reader in another process is let in.
   int reader = FileTest::RunInChild([&] {
      FileIODescriptor fd;
      return static_cast<int>(OpenNow(&fd, path, R));
   });
   EXPECT_EQ(conflicting, FILEIO_CANCELLED);
   EXPECT_EQ(reader, FILEIO_SUCCESS);

   /* A holder that dies releases its share mode with it. */
   FileIO_Close(&holder);
   // The pipe carries one byte from the child once its open is done. The parent waits in read for
   // it, so it cannot try the file too early.
   int pipeFds[2];
   ASSERT_EQ(pipe(pipeFds), 0);
   pid_t pid = fork();
   if (pid == 0) {
      FileIODescriptor fd;
      // The answer is 'y' or 'n', so a failed open in the child shows up as such instead of
      // leaving the parent waiting.
      char ok = OpenNow(&fd, path, R | W | DENY_W) == FILEIO_SUCCESS ? 'y' : 'n';
      (void)!write(pipeFds[1], &ok, 1);
      // Keeps the child alive with the file open until it is killed; it must never run on into the
      // parent's part of the test.
      pause();
      _exit(0);
   }
   char ok = 0;
   ASSERT_EQ(read(pipeFds[0], &ok, 1), 1);
   EXPECT_EQ(ok, 'y');
   FileIODescriptor fd;
   {
      Pendrix::Service::ScopedLogCapture capture;
      EXPECT_EQ(OpenNow(&fd, path, R | W), FILEIO_CANCELLED);
   }
   // SIGKILL leaves the child no chance to close anything, so the share mode can be released only
   // by the end of the process.
   kill(pid, SIGKILL);
   // Once this returns the child has ended and its descriptors are closed; without it the next
   // open could still meet the conflict.
   waitpid(pid, nullptr, 0);
   EXPECT_EQ(OpenNow(&fd, path, R | W), FILEIO_SUCCESS);
   FileIO_Close(&fd);
   close(pipeFds[0]);
   close(pipeFds[1]);
}

TEST_F(FileIOOpen, SecondDenyWriteOpenerRetriesForItsBudgetThenIsCancelled) {
   std::string path = mDir / "busy";
   WriteFile(path, "data");
   FileIODescriptor first;
   ASSERT_EQ(FileIO_Open(&first, path.c_str(), W | DENY_W, FILEIO_ACTION_OPEN), FILEIO_SUCCESS);

   Pendrix::Service::ScopedLogCapture capture;
   FileIODescriptor second;
   // The steady clock does not jump when the system time is set, so the measured wait can be
   // trusted.
   auto start = std::chrono::steady_clock::now();
   // Goes through FileIO_Open rather than OpenNow, because its built-in retry budget is what is
   // measured.
   FileIOResult result = FileIO_Open(&second, path.c_str(), W | DENY_W, FILEIO_ACTION_OPEN);
   auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);

   EXPECT_EQ(result, FILEIO_CANCELLED);
   EXPECT_EQ(Platform_GetLastError(), ERROR_SHARING_VIOLATION);
   EXPECT_FALSE(FileIO_IsValid(&second));
   /* The budget counts the sleeps between attempts, so at least 2000 ms went by. */
   EXPECT_GE(elapsed.count(), 2000);
   // Loose on purpose, so that a slow machine does not fail the test.
   EXPECT_LT(elapsed.count(), 60000);
   // One line for the whole wait, not one for each attempt.
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{kSharingLine});
   FileIO_Close(&first);
}

TEST_F(FileIOOpen, PermissionsAsAnotherUser) {
   if (!FileTest::CanChangeUser()) {
      GTEST_SKIP() << "changing the user needs root";
   }
   // The files and the directory are made before the user changes, so they belong to the current
   // user and the other one gets only the rights left to everybody else.
   std::string secret = mDir / "secret";
   WriteFile(secret, "s", 0600);
   std::string readable = mDir / "readable";
   WriteFile(readable, "r", 0644);
   std::string closedDir = mDir / "closed";
   mkdir(closedDir.c_str(), 0700);

   // Each step returns its own number, so a status of 3, say, means that creating a file in the
   // directory was not refused as expected; 0 means that every step passed.
   int status = FileTest::RunAsNobody([&] {
      FileIODescriptor fd;
      // 5 is the Win32 code for access denied.
      if (OpenNow(&fd, secret, R) != FILEIO_NOPERM || Platform_GetLastError() != 5) {
         return 1;
      }
      // Reading alone would be allowed, but the open is refused as a whole and not cut down to
      // what is permitted.
      if (OpenNow(&fd, readable, R | W) != FILEIO_NOPERM) {
         return 2;
      }
      if (OpenNow(&fd, mDir / "new", R | W, FILEIO_ACTION_CREATE_NEW) != FILEIO_NOPERM) {
         return 3;
      }
      // The file x does not exist, yet the answer is no permission: a directory that cannot be
      // searched does not reveal what is missing.
      if (OpenNow(&fd, closedDir + "/x", R) != FILEIO_NOPERM) {
         return 4;
      }
      if (OpenNow(&fd, readable, R) != FILEIO_SUCCESS) {
         return 5;
      }
      FileIO_Close(&fd);
      return 0;
   });
   EXPECT_EQ(status, 0);
}

TEST(FileIOHandle, FromHandleDerivesTheAccessFlags) {
   // The flags are worked out from the Win32 access and attribute bits alone. Bits without a
   // counterpart, such as the 0x80 in the first row, add nothing.
   const struct {
      uint32_t access;
      uint32_t attributes;
      uint32_t flags;
   } cases[] = {
      {FILEIO_WIN32_GENERIC_READ, 0x80, R},
      {FILEIO_WIN32_GENERIC_READ | FILEIO_WIN32_GENERIC_WRITE, 0, R | W},
      {FILEIO_WIN32_GENERIC_WRITE, FILEIO_WIN32_FLAG_WRITE_THROUGH, W | FILEIO_OPEN_SYNC},
      {0, FILEIO_WIN32_DELETE_ON_CLOSE_HIDDEN, FILEIO_OPEN_DELETE_ASAP},
      {0, 0x04000000, 0},  // delete-on-close alone is not enough
      {0, FILEIO_WIN32_FLAG_NO_BUFFERING, FILEIO_OPEN_UNBUFFERED},
   };
   for (const auto &c : cases) {
      FileIODescriptor fd;
      fd.fileName = nullptr;
      // 7 is just a number here: no file is opened for it and none is closed. The function fills
      // fd and also returns the descriptor by value, so both are checked.
      FileIODescriptor copy = FileIO_FromHandle(&fd, 7, c.access, c.attributes);
      EXPECT_EQ(fd.handle, 7);
      EXPECT_EQ(FileIO_GetAccessFlags(&fd), c.flags) << std::hex << c.access << " " << c.attributes;
      EXPECT_EQ(fd.fileName, nullptr);
      // A descriptor made from a bare handle owns no lock.
      EXPECT_EQ(fd.lockToken, nullptr);
      EXPECT_EQ(copy.flags, fd.flags);
   }
}

TEST_F(FileIOOpen, AccessTests) {
   std::string file = mDir / "rw";
   WriteFile(file, "x", 0644);
   std::string readOnly = mDir / "ro";
   WriteFile(readOnly, "x", 0444);

   EXPECT_EQ(FileIO_Access(file.c_str(), FILEIO_ACCESS_EXISTS), FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_Access(file.c_str(), FILEIO_ACCESS_WRITE), FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_Access(readOnly.c_str(), FILEIO_ACCESS_READ), FILEIO_SUCCESS);
   // A refused write is reported as generic, not as FILEIO_NOPERM, which an open would give.
   EXPECT_EQ(FileIO_Access(readOnly.c_str(), FILEIO_ACCESS_WRITE), FILEIO_GENERIC);
   EXPECT_EQ(FileIO_Access(mDir.Path().c_str(), FILEIO_ACCESS_WRITE), FILEIO_SUCCESS);
   // A missing file is generic as well, unlike in an open; callers that need the reason have to
   // read the last error.
   EXPECT_EQ(FileIO_Access((mDir / "none").c_str(), FILEIO_ACCESS_EXISTS), FILEIO_GENERIC);
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(FileIO_Access(nullptr, FILEIO_ACCESS_EXISTS), FILEIO_GENERIC);
   EXPECT_EQ(Platform_GetLastError(), ERROR_INVALID_ADDRESS);
}

} // namespace

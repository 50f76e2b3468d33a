/*
 * Exercises the system-call wrappers, their replaceable table and the call log. A test usually
 * installs a replacement by name, calls the wrapper and then checks the result, errno and the last
 * error; others let the kernel produce the failure. Replacements that need the real call fetch it
 * with Platform_SyscallStandard, which still returns it while the entry is swapped. The table and
 * the log are shared by the whole process, so the fixture resets them after each test and also
 * removes the scratch directory. Two tables drive the broader checks: one of failure styles, one
 * generated from the list of calls.
 */
#include "platform/platformSyscall.h"

#include "platform/platformError.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

namespace {

/* A scratch directory; every replacement and the log are undone after each test. */
class PlatformSyscallTest : public ::testing::Test {
protected:
   void SetUp() override {
      // mkdtemp writes the final name into this array, so it must be writable and cannot be a
      // pointer to a literal.
      char pattern[] = "/tmp/platformSyscallXXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      mDir = pattern;
   }

   void TearDown() override {
      Platform_SyscallRestoreAll();
      Platform_SyscallLogStop();
      std::filesystem::remove_all(mDir);
   }

   std::string Path(const char *name) const { return mDir + "/" + name; }

   int OpenNew(const char *name) {
      int fd = Platform_Open(Path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. On
      // failure the caller gets the negative descriptor.
      EXPECT_GE(fd, 0);
      return fd;
   }

   std::string mDir;
};

/* Log lines of the given calls only, so unrelated calls (clocks, other threads) do not count. */
std::vector<std::string> LogOf(std::initializer_list<const char *> names) {
   std::vector<std::string> kept;
   for (const std::string &line : Platform_SyscallLog()) {
      for (const char *name : names) {
         // The space after the name keeps "open" from also matching a longer name that begins with
         // it.
         if (line.rfind(std::string(name) + " ", 0) == 0) {
            kept.push_back(line);
         }
      }
   }
   return kept;
}

// Writes only the first half and reports that as success, the way a short write looks to the
// caller.
ssize_t HalfPwrite(int fd, const void *buf, size_t count, off_t offset) {
   // The wrapper would lead straight back into this function, so the real call is taken from the
   // table's standard entry.
   auto standard = Platform_SyscallStandard<PlatformPwriteFn>("pwrite");
   return standard(fd, buf, count / 2, offset);
}

ssize_t FullDiskPwrite(int, const void *, size_t, off_t) {
   errno = ENOSPC;
   return -1;
}

// How many more reads InterruptedRead fails with EINTR before it passes them on; a test sets it
// just before reading.
int gInterruptsLeft = 0;

ssize_t InterruptedRead(int fd, void *buf, size_t count) {
   if (gInterruptsLeft > 0) {
      gInterruptsLeft--;
      errno = EINTR;
      return -1;
   }
   return Platform_SyscallStandard<PlatformReadFn>("read")(fd, buf, count);
}

// Refuses only the attempt to set a lock and passes every other command on. The third parameter is
// an intptr_t because the replacement must match the table's type for fcntl exactly.
int ConflictingFcntl(int fd, int cmd, intptr_t arg) {
   if (cmd == F_OFD_SETLK) {
      errno = EAGAIN;
      return -1;
   }
   return Platform_SyscallStandard<PlatformFcntlFn>("fcntl")(fd, cmd, arg);
}

TEST_F(PlatformSyscallTest, ShortTransferIsPassedThrough) {
   int fd = OpenNew("data");
   ASSERT_TRUE(Platform_SyscallReplace("pwrite", HalfPwrite));
   char block[100];
   memset(block, 'x', sizeof block);
   // The wrapper returns the 50 of 100 bytes as they are and does not loop for the rest, so
   // completing a transfer is left to its caller.
   EXPECT_EQ(Platform_Pwrite(fd, block, sizeof block, 0), 50);

   struct stat st;
   ASSERT_EQ(Platform_Fstat(fd, &st), 0);
   // The size of the file confirms that no second write followed unseen.
   EXPECT_EQ(st.st_size, 50);

   ASSERT_TRUE(Platform_SyscallRestore("pwrite"));
   EXPECT_EQ(Platform_Pwrite(fd, block, sizeof block, 0), 100);
   Platform_Close(fd);
}

TEST_F(PlatformSyscallTest, InjectedFullDiskSetsLastError) {
   int fd = OpenNew("data");
   ASSERT_TRUE(Platform_SyscallReplace("pwrite", FullDiskPwrite));
   // Clears the marker first, so the disk-full code below can only come from this write.
   Platform_SetLastError(ERROR_SUCCESS);
   char byte = 'x';
   EXPECT_EQ(Platform_Pwrite(fd, &byte, 1, 0), -1);
   EXPECT_EQ(errno, ENOSPC);
   EXPECT_EQ(Platform_GetLastError(), ERROR_DISK_FULL);
   Platform_Close(fd);
}

TEST_F(PlatformSyscallTest, InjectedInterruptFailsOnceThenReads) {
   int fd = OpenNew("data");
   ASSERT_EQ(Platform_Write(fd, "abc", 3), 3);
   // The write left the file offset at 3, where a read would find the end of the file.
   ASSERT_EQ(Platform_Lseek(fd, 0, SEEK_SET), 0);
   ASSERT_TRUE(Platform_SyscallReplace("read", InterruptedRead));
   // One interrupt only: the first read shows that the wrapper does not retry on EINTR, the second
   // that the data is still there.
   gInterruptsLeft = 1;
   char buf[3];
   EXPECT_EQ(Platform_Read(fd, buf, sizeof buf), -1);
   EXPECT_EQ(errno, EINTR);
   EXPECT_EQ(Platform_GetLastError(), ERROR_OPERATION_ABORTED);
   EXPECT_EQ(Platform_Read(fd, buf, sizeof buf), 3);
   Platform_Close(fd);
}

TEST_F(PlatformSyscallTest, LockConflictIsLockOrSharingViolation) {
   std::string path = Path("locked");
   int first = OpenNew("locked");
   // A second open is needed, not a duplicate: these locks belong to the open file description, so
   // two of them conflict even within one process.
   int second = Platform_Open(path.c_str(), O_RDWR, 0);
   ASSERT_GE(second, 0);
   // The zeroes matter, since the kernel requires l_pid to be 0 for the F_OFD_ commands.
   struct flock lock = {};
   lock.l_type = F_WRLCK;
   lock.l_whence = SEEK_SET;
   lock.l_start = 1000;
   lock.l_len = 1;
   ASSERT_EQ(Platform_FcntlLock(first, F_OFD_SETLK, &lock), 0);

   /* A real conflict between two open file descriptions of the same file. */
   EXPECT_EQ(Platform_FcntlLock(second, F_OFD_SETLK, &lock), -1);
   EXPECT_EQ(Platform_GetLastError(), ERROR_LOCK_VIOLATION);
   /* errno is still the call's, so the share-mode code can name it a sharing violation. */
   EXPECT_EQ(Platform_SetLastErrorFromErrnoIn(PLATFORM_ERRCTX_SHARE), ERROR_SHARING_VIOLATION);

   /* An injected one, without a second holder. */
   Platform_Close(second);
   // Nobody holds a lock at this offset, and the second descriptor is closed, so the conflict can
   // only be the injected one.
   lock.l_start = 2000;
   ASSERT_TRUE(Platform_SyscallReplace("fcntl", ConflictingFcntl));
   EXPECT_EQ(Platform_FcntlLock(first, F_OFD_SETLK, &lock), -1);
   EXPECT_EQ(Platform_GetLastError(), ERROR_LOCK_VIOLATION);
   EXPECT_GE(Platform_Fcntl(first, F_GETFL, 0), 0); /* other commands still reach the kernel */
   Platform_Close(first);
}

TEST_F(PlatformSyscallTest, RealFailuresSetTheLastErrorOfTheirContext) {
   int fd = OpenNew("file");
   Platform_Close(fd);
   struct stat st;

   // The same errno, EEXIST, gives two codes: opening a file yields ERROR_FILE_EXISTS, while
   // making a directory below yields ERROR_ALREADY_EXISTS.
   EXPECT_EQ(Platform_Open(Path("file").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644), -1);
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_EXISTS);
   EXPECT_EQ(Platform_Mkdir(Path("file").c_str(), 0755), -1);
   EXPECT_EQ(Platform_GetLastError(), ERROR_ALREADY_EXISTS);
   EXPECT_EQ(Platform_Stat(Path("missing").c_str(), &st), -1);
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_NOT_FOUND);
   // "file" is a regular file, so using it as a directory fails with ENOTDIR. That is the
   // missing-path code, not the missing-file code of the line above.
   EXPECT_EQ(Platform_Unlink(Path("file/below").c_str()), -1);
   EXPECT_EQ(Platform_GetLastError(), ERROR_PATH_NOT_FOUND);

   ASSERT_EQ(Platform_Mkdir(Path("dir").c_str(), 0755), 0);
   // Leaves a file in the directory so that removing it has to fail.
   ASSERT_EQ(Platform_Close(OpenNew("dir/inside")), 0);
   EXPECT_EQ(Platform_Rmdir(Path("dir").c_str()), -1);
   EXPECT_EQ(Platform_GetLastError(), ERROR_DIR_NOT_EMPTY);

   EXPECT_EQ(Platform_Close(-1), -1);
   EXPECT_EQ(Platform_GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(PlatformSyscallTest, DescriptorsAreCloseOnExec) {
   int fd = OpenNew("file");
   // Neither OpenNew nor the socket call below asks for close-on-exec, so the flag must have been
   // added by the wrapper.
   EXPECT_NE(Platform_Fcntl(fd, F_GETFD, 0) & FD_CLOEXEC, 0);
   Platform_Close(fd);
   int sock = Platform_Socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_GE(sock, 0);
   EXPECT_NE(Platform_Fcntl(sock, F_GETFD, 0) & FD_CLOEXEC, 0);
   Platform_Close(sock);
}

TEST_F(PlatformSyscallTest, SendToAClosedPeerFailsWithoutSignal) {
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   close(pair[1]);
   /* Without MSG_NOSIGNAL this would raise SIGPIPE and end the test program. */
   EXPECT_EQ(Platform_Send(pair[0], "x", 1, 0), -1);
   EXPECT_EQ(errno, EPIPE);
   // In the socket context EPIPE becomes the connection-reset code, not the broken-pipe code that
   // a file would get.
   EXPECT_EQ(Platform_GetLastError(), WSAECONNRESET);
   close(pair[0]);
}

TEST_F(PlatformSyscallTest, RefusedConnectIsWinsockError) {
   /* A loopback port that was just free: bind, learn the port, close, connect. */
   int probe = Platform_Socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_GE(probe, 0);
   sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   // The port in addr is still 0, which lets the kernel choose a free one; getsockname then writes
   // the chosen port back into addr for the connect.
   ASSERT_EQ(Platform_Bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
   socklen_t len = sizeof addr;
   ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&addr), &len), 0);
   // The probe never listened, and once it is closed nothing is bound to the port, so the connect
   // is refused at once.
   Platform_Close(probe);

   int sock = Platform_Socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_GE(sock, 0);
   EXPECT_EQ(Platform_Connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), -1);
   EXPECT_EQ(Platform_GetLastError(), WSAECONNREFUSED);
   Platform_Close(sock);
}

TEST_F(PlatformSyscallTest, ReplacementNeedsKnownNameAndExactType) {
   // InterruptedRead has the type of read, so installing it for pwrite would have the wrapper call
   // it with the wrong arguments. The mismatch is refused at run time, since the entry is chosen
   // by a string.
   EXPECT_FALSE(Platform_SyscallReplace("pwrite", InterruptedRead));
   EXPECT_FALSE(Platform_SyscallReplace("no_such_call", FullDiskPwrite));
   EXPECT_FALSE(Platform_SyscallRestore("no_such_call"));
   // Asking for an entry under the wrong type gives null, just as an unknown name does, never a
   // pointer of the wrong type.
   EXPECT_EQ(Platform_SyscallStandard<PlatformReadFn>("pwrite"), nullptr);
   EXPECT_EQ(Platform_SyscallStandard<PlatformReadFn>("no_such_call"), nullptr);
   EXPECT_NE(Platform_SyscallStandard<PlatformReadFn>("read"), nullptr);
}

/*
 * How each kind of call reports a failure. Every case starts with a stale errno (EIO) and a
 * marker in the last error, so a wrapper that took the stale errno for a failure, or set the
 * last error where the call has codes of its own, shows.
 */
constexpr uint32_t kUntouched = 0xDEAD;

// One way of failing. The call installs its own replacement where it needs one and checks the
// returned value itself; the loop in the test checks the two error states afterwards. A negative
// errnoAfter means errno is not checked.
struct FailureCase {
   const char *what;
   void (*call)();
   uint32_t lastError;
   int errnoAfter;
};

// For pathconf, sysconf and readdir the return value alone does not tell a failure from "no limit"
// or the end. The expected errno of 0 instead of the stale EIO shows that the wrapper clears errno
// before the call and sets the last error only if it was changed.
const FailureCase kFailureCases[] = {
   {"pathconf -1 with errno untouched is no limit",
    [] {
       // The plus turns the lambda into a plain function pointer, the form in which the table
       // holds its entries.
       Platform_SyscallReplace("pathconf", +[](const char *, int) -> long { return -1; });
       EXPECT_EQ(Platform_Pathconf("/", _PC_FILESIZEBITS), -1);
    },
    kUntouched, 0},
   {"pathconf -1 with errno set fails",
    [] {
       Platform_SyscallReplace("pathconf", +[](const char *, int) -> long {
          errno = EACCES;
          return -1;
       });
       EXPECT_EQ(Platform_Pathconf("/", _PC_FILESIZEBITS), -1);
    },
    ERROR_ACCESS_DENIED, EACCES},
   {"sysconf without a limit",
    [] {
       Platform_SyscallReplace("sysconf", +[](int) -> long { return -1; });
       EXPECT_EQ(Platform_Sysconf(_SC_GETGR_R_SIZE_MAX), -1);
    },
    kUntouched, 0},
   {"readdir at the end of the directory",
    [] {
       // The null stream given to the wrapper is harmless here because the replacement never looks
       // at it.
       Platform_SyscallReplace("readdir", +[](DIR *) -> struct dirent * { return nullptr; });
       EXPECT_EQ(Platform_Readdir(nullptr), nullptr);
    },
    kUntouched, 0},
   {"readdir failing",
    [] {
       Platform_SyscallReplace("readdir", +[](DIR *) -> struct dirent * {
          errno = ENOENT;
          return nullptr;
       });
       EXPECT_EQ(Platform_Readdir(nullptr), nullptr);
    },
    ERROR_FILE_NOT_FOUND, ENOENT},
   {"getpwuid_r returns its errno value",
    [] {
       Platform_SyscallReplace("getpwuid_r",
                               +[](uid_t, struct passwd *, char *, size_t,
                                   struct passwd **result) -> int {
                                  *result = nullptr;
                                  // The error comes back as the return value and errno is not
                                  // touched. The last error must therefore be derived from ERANGE,
                                  // while the stale EIO stays in errno.
                                  return ERANGE;
                               });
       struct passwd entry;
       struct passwd *result;
       char buffer[16];
       EXPECT_EQ(Platform_GetpwuidR(0, &entry, buffer, sizeof buffer, &result), ERANGE);
    },
    ERROR_INSUFFICIENT_BUFFER, EIO},
   {"getaddrinfo keeps its resolver code",
    [] {
       // EAI_ codes are a numbering of their own. Translating one as if it were an errno would
       // give a wrong last error, so the marker has to survive.
       Platform_SyscallReplace("getaddrinfo",
                               +[](const char *, const char *, const struct addrinfo *,
                                   struct addrinfo **) -> int { return EAI_NONAME; });
       struct addrinfo *list = nullptr;
       EXPECT_EQ(Platform_Getaddrinfo("nowhere.invalid", nullptr, nullptr, &list), EAI_NONAME);
    },
    kUntouched, EIO},
   {"dlopen reports through dlerror",
    [] { EXPECT_EQ(Platform_Dlopen("libNoSuchLibrary.so.9", RTLD_NOW), nullptr); },
    kUntouched, -1},
   {"realpath of a missing path",
    [] { EXPECT_EQ(Platform_Realpath("/nonexistent-platform-test/x", nullptr), nullptr); },
    ERROR_FILE_NOT_FOUND, ENOENT},
};

TEST_F(PlatformSyscallTest, EachKindOfCallSetsTheLastErrorOnlyOnItsFailure) {
   for (const FailureCase &c : kFailureCases) {
      SCOPED_TRACE(c.what);
      Platform_SetLastError(kUntouched);
      errno = EIO;
      c.call();
      // Saved at once, since the checks that follow may change errno.
      int after = errno;
      EXPECT_EQ(Platform_GetLastError(), c.lastError);
      if (c.errnoAfter >= 0) {
         EXPECT_EQ(after, c.errnoAfter);
      }
      // Each case starts from the real functions, so a replacement cannot carry over into the next
      // one.
      Platform_SyscallRestoreAll();
   }
}

/* The rows of the list, with a check that each entry has its row's type. */
struct ListedCall {
   const char *name;
   // Holds the function type of its row in compiled code, since a type cannot be stored as data.
   // It returns false if the table's entry of that name has another type.
   bool (*hasRowType)(const char *name);
};

// Expands every row of the list to its name and a check against the type built from the wrapper's
// name, for example PlatformPwriteFn for Pwrite. The order of the rows is kept, which the
// comparison with the table relies on.
const ListedCall kListedCalls[] = {
#define PLATFORM_SYSCALL(Wrapper, name, context, failure, result, parameters, arguments,   \
                         standard, prepare, log)                                          \
   {#name,                                                                                \
    [](const char *entry) {                                                               \
       return Platform_SyscallStandard<Platform##Wrapper##Fn>(entry) != nullptr;          \
    }},
#include "platform/platformSyscallList.h"
#undef PLATFORM_SYSCALL
};

TEST_F(PlatformSyscallTest, TableNamesEveryCallOnce) {
   std::set<std::string> names;
   std::vector<std::string> walked;
   // Null starts the walk, each name leads to the next one, and null comes back after the last.
   for (const char *name = Platform_SyscallNext(nullptr); name != nullptr;
        name = Platform_SyscallNext(name)) {
      names.insert(name);
      walked.push_back(name);
      // Restoring an entry that was never replaced still succeeds, so false can only mean that the
      // name was not found.
      EXPECT_TRUE(Platform_SyscallRestore(name)) << name;
   }
   // The set drops duplicates and the vector keeps them, so equal sizes mean that no name occurs
   // twice.
   EXPECT_EQ(names.size(), walked.size());

   /* The table is the list, in its order, each entry with the type of its row. */
   std::vector<std::string> listed;
   for (const ListedCall &call : kListedCalls) {
      listed.push_back(call.name);
      EXPECT_TRUE(call.hasRowType(call.name)) << call.name;
   }
   EXPECT_EQ(walked, listed);
}

TEST_F(PlatformSyscallTest, LogRecordsTheOrderOfCalls) {
   std::string temp = Path("current~");
   std::string current = Path("current");
   Platform_SyscallLogStart();
   int fd = Platform_Open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(Platform_Pwrite(fd, "data", 4, 0), 4);
   ASSERT_EQ(Platform_Fsync(fd), 0);
   ASSERT_EQ(Platform_Close(fd), 0);
   ASSERT_EQ(Platform_Rename(temp.c_str(), current.c_str()), 0);
   Platform_SyscallLogStop();
   ASSERT_EQ(Platform_Unlink(current.c_str()), 0); /* after the stop: not recorded */

   std::string f = std::to_string(fd);
   // A write is logged as its descriptor, then size@offset, so 4 bytes at offset 0 appear as
   // "4@0". The order matters as much as the content: the data is synced before the rename.
   std::vector<std::string> expected = {
      "pwrite " + f + " 4@0",
      "fsync " + f,
      "close " + f,
      "rename " + temp + " " + current,
   };
   // Unlink is asked for although it is not expected, which proves that the call after the stop
   // left no line.
   EXPECT_EQ(LogOf({"pwrite", "fsync", "close", "rename", "unlink"}), expected);
   std::vector<std::string> opens = LogOf({"open"});
   ASSERT_EQ(opens.size(), 1u);
   // Only the start of the line is compared, up to the hexadecimal prefix, because the flag bits
   // differ between architectures.
   EXPECT_EQ(opens[0].rfind("open " + temp + " 0x", 0), 0u) << opens[0];

   Platform_SyscallLogStart(); /* a new start empties the log */
   EXPECT_TRUE(LogOf({"pwrite", "rename"}).empty());
}

TEST_F(PlatformSyscallTest, VectoredAndRandomCallsWork) {
   int fd = OpenNew("vec");
   char a[3] = {'a', 'b', 'c'};
   char b[2] = {'d', 'e'};
   struct iovec out[2] = {{a, sizeof a}, {b, sizeof b}};
   // Gathers 3 and 2 bytes into one write at offset 10. The file is then 15 bytes long, and the
   // first 10 are a hole that reads as zeroes.
   ASSERT_EQ(Platform_Pwritev(fd, out, 2, 10), 5);
   char back[5];
   struct iovec in[1] = {{back, sizeof back}};
   ASSERT_EQ(Platform_Preadv(fd, in, 1, 10), 5);
   EXPECT_EQ(std::string(back, 5), "abcde");
   EXPECT_EQ(Platform_Fdatasync(fd), 0);
   EXPECT_EQ(Platform_Ftruncate(fd, 3), 0);
   // Asks for 5 bytes of a file just cut to 3, so the short count shows that the truncation took
   // effect.
   EXPECT_EQ(Platform_Pread(fd, back, sizeof back, 0), 3);
   Platform_Close(fd);

   unsigned char random[16] = {};
   // Only the length is checked; any byte values, even all zeroes, would be a valid random result.
   EXPECT_EQ(Platform_Getrandom(random, sizeof random, 0), 16);
   struct timespec ts;
   EXPECT_EQ(Platform_ClockGettime(CLOCK_MONOTONIC, &ts), 0);
}

} // namespace

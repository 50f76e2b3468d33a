/*
 * Privileged file opens: the argument rules, the direct open of a privileged caller, and the
 * request and reply of the authorization service against a socket peer that passes
 * descriptors.
 */
#include "win32auth/win32auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "misc/win32/w32util.h"
#include "pendrix/captureSink.h"
#include "platform/platformError.h"
#include "tools/testsupport/server_process.h"
#include "user/preference.h"

namespace {

using Pendrix::Service::ScopedLogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks opening a file with the caller's own rights and, where that is not possible, through a
// service that passes back a descriptor over a Unix socket. The first fixture drives the message
// exchange alone: it queues a reply on one end of a socket pair, calls the sender on the other,
// then inspects the handle, the message and the request bytes. The second runs the complete open
// against FakeService, a thread that records requests and plays scripted replies. Tokens,
// environment variables, the group file and preferences are process-wide, so tests that change
// them put them back.
const uint32_t kRead = W32AUTH_GENERIC_READ;
// Read and write sharing, the combination the open insists on; requests that reach the service
// show 7 instead of 3 because delete sharing is added.
const uint32_t kShareRW = W32AUTH_FILE_SHARE_READ | W32AUTH_FILE_SHARE_WRITE;

// Returns void because ASSERT_NE needs that. A failed assertion leaves just this helper, and the
// calling test goes on.
void
WriteFile(const std::string &path, const std::string &bytes)
{
   FILE *f = fopen(path.c_str(), "wb");
   ASSERT_NE(f, nullptr) << path;
   fwrite(bytes.data(), 1, bytes.size(), f);
   fclose(f);
}

// The count includes the descriptor opendir itself uses. That is the same in each call, so it
// cancels out when two counts are compared.
int
OpenFdCount()
{
   int count = 0;
   DIR *d = opendir("/proc/self/fd");
   while (dirent *e = readdir(d)) {
      count += e->d_name[0] != '.' ? 1 : 0;
   }
   closedir(d);
   return count;
}

/* Sends text with the descriptors attached in one message. */
void
SendWithFds(int socket, const std::string &text, const std::vector<int> &fds)
{
   struct iovec iov = {const_cast<char *>(text.data()), text.size()};
   struct msghdr msg;
   memset(&msg, 0, sizeof msg);
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   // Room for at least one descriptor is reserved so that the vector is not empty, but the buffer
   // is attached to the message just when there is something to send.
   std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
   if (!fds.empty()) {
      msg.msg_control = control.data();
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      // The header's length leaves out the trailing padding that the buffer size includes: for one
      // descriptor on 64-bit Linux that is 20 bytes against 24.
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
   }
   ASSERT_EQ(sendmsg(socket, &msg, 0), static_cast<ssize_t>(text.size()));
}

// The zero timeout makes this a look at what has already arrived, so a test can assert that
// nothing was sent without blocking. Silence, an error and a closed peer all give an empty string.
std::string
ReadAvailable(int socket)
{
   char buffer[2048];
   struct pollfd pfd = {socket, POLLIN, 0};
   if (poll(&pfd, 1, 0) <= 0) {
      return "";
   }
   ssize_t n = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
   return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// A descriptor passed over a socket arrives under a new number, so identity is judged by the file
// behind it. Inode numbers are unique just within one device, hence both comparisons.
bool
SameFile(int a, int b)
{
   struct stat sa, sb;
   return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino &&
          sa.st_dev == sb.st_dev;
}

/* One side of a socket pair stands in for the service. */
class SendOpenSecurableTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      file = dir.File("disk.img");
      WriteFile(file, "contents");
      fileFd = open(file.c_str(), O_RDONLY);
   }
   void TearDown() override
   {
      close(pair[0]);
      close(pair[1]);
      close(fileFd);
   }

   // The reply must already be queued on pair[1], or that end shut down, because the call waits
   // for its answer on the same thread.
   int Send(const char *path, int *handle)
   {
      return W32AuthSendOpenSecurable(message, sizeof message, pair[0], 2155, path, kRead, 7, 3, 0,
                                      handle);
   }

   GzaTest::TempDir dir;
   std::string file;
   int fileFd = -1;
   int pair[2] = {-1, -1};
   char message[W32AUTH_MESSAGE_SIZE];
};

TEST_F(SendOpenSecurableTest, TokenWithItsDescriptorIsTheHandle) {
   SendWithFds(pair[1], "TOKEN 1a4", {fileFd});
   int handle = -1;
   ASSERT_EQ(Send("/dev/sdb", &handle), W32AUTH_SEND_OK) << message;
   EXPECT_TRUE(SameFile(handle, fileFd));
   // The handle is a new descriptor for the same file, so the caller closes it independently of
   // the one that was sent.
   EXPECT_NE(handle, fileFd);
   EXPECT_EQ(fcntl(handle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
   close(handle);
   // The read access bit 0x80000000 goes out as a signed 32-bit number, -2147483648. The last
   // field is the id of the calling process.
   EXPECT_EQ(ReadAvailable(pair[1]),
             "opensecurable/dev/sdb|2155 -2147483648 7 3 0 " + std::to_string(getpid()));
}

TEST_F(SendOpenSecurableTest, RepliesThatGiveNoHandle) {
   struct Case {
      std::string reply;
      int fds; /* copies of the file's descriptor sent along */
      std::string message;
   };
   // A token needs a nonzero hexadecimal value of at most 32 bits and exactly one descriptor:
   // 100000000 is 2 to the power 32, one too many. An ERROR reply hands its text over as the
   // message, which may be empty.
   const std::vector<Case> cases = {
      {"TOKEN 0", 1, "Malformed TOKEN response: TOKEN 0\n"},
      {"TOKEN 1a4", 0, "Malformed TOKEN response: TOKEN 1a4\n"},
      {"TOKEN 1a4", 2, "Malformed TOKEN response: TOKEN 1a4\n"},
      {"TOKEN 100000000", 1, "Malformed TOKEN response: TOKEN 100000000\n"},
      {"TOKEN -1", 1, "Malformed TOKEN response: TOKEN -1\n"},
      {"TOKEN", 1, "Malformed TOKEN response: TOKEN\n"},
      {"ERROR Access is denied for tester", 1, "Access is denied for tester"},
      {"ERROR", 0, ""},
      {"HELLO there", 1, "Unknown response \"HELLO there\"."},
   };
   for (const Case &c : cases) {
      // Descriptors in flight inside the socket are not in this process's table, so a count taken
      // before sending must match the one after the call if the received copies were closed.
      int before = OpenFdCount();
      SendWithFds(pair[1], c.reply, std::vector<int>(static_cast<size_t>(c.fds), fileFd));
      // A value that is neither valid nor the invalid marker shows that the call itself overwrites
      // the handle on failure.
      int handle = 12345;
      EXPECT_EQ(Send("/dev/sdb", &handle), W32AUTH_SEND_FAILED) << c.reply;
      EXPECT_EQ(handle, W32AUTH_INVALID_HANDLE) << c.reply;
      EXPECT_STREQ(message, c.message.c_str()) << c.reply;
      /* Whatever came along was closed. */
      EXPECT_EQ(OpenFdCount(), before) << c.reply;
      // Takes the request off the stream so that the requests of successive cases do not pile up.
      ReadAvailable(pair[1]);
   }
}

TEST_F(SendOpenSecurableTest, PathsThatWouldChangeTheRequestAreNotSent) {
   // The bar, newline and carriage return would let a path add fields or lines to the request. The
   // last path is too long: 37 characters of fixed text and 480 of path make 517 before the
   // process id is added.
   const std::vector<std::string> paths = {"/dev/sdb|2156 0 0 3 0 1", "/dev/sdb\nTOKEN",
                                           "/dev/sdb\r", std::string(480, 'x')};
   for (const std::string &path : paths) {
      // Clearing the error first shows that a nonzero value afterwards was set by this call.
      Platform_SetLastError(0);
      int handle = 0;
      EXPECT_EQ(Send(path.c_str(), &handle), W32AUTH_SEND_FAILED);
      EXPECT_NE(message[0], '\0');
      EXPECT_NE(Platform_GetLastError(), 0u);
      EXPECT_EQ(ReadAvailable(pair[1]), "") << path;
   }
   /* The longest path that still fits is sent. */
   std::string pid = std::to_string(getpid());
   // The fixed text takes 37 characters, so with a five-digit process id the path gets 499 - 37 -
   // 5 = 457 characters and the request is exactly 499 bytes.
   std::string longest(499 - strlen("opensecurable|2155 -2147483648 7 3 0 ") - pid.size(), 'y');
   SendWithFds(pair[1], "TOKEN 5", {fileFd});
   int handle = -1;
   ASSERT_EQ(Send(longest.c_str(), &handle), W32AUTH_SEND_OK) << message;
   close(handle);
   EXPECT_EQ(ReadAvailable(pair[1]).size(), 499u);
}

TEST_F(SendOpenSecurableTest, APeerThatGoesAwayFailsTheRead) {
   // Just the sending direction is shut, so the request can still be written and the failure shows
   // up in reading the reply. Code 109 is the Windows error for a broken pipe.
   shutdown(pair[1], SHUT_WR);
   int handle = 0;
   EXPECT_EQ(Send("/dev/sdb", &handle), W32AUTH_SEND_FAILED);
   EXPECT_STREQ(message, "ReadFile failed (code 109)");
}

/*
 * A listening service socket in a temporary directory. Each connection's request is recorded
 * and answered with the next scripted reply (a "TOKEN" reply carries the descriptor), or with
 * an error once the script is used up.
 */
class FakeService {
public:
   // The socket is bound and listening before the thread starts, so a client can connect as soon
   // as the constructor returns. EXPECT is used because ASSERT cannot be used in a constructor.
   FakeService(const std::string &path, std::vector<std::string> replies, int fd)
   {
      listener = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un addr;
      memset(&addr, 0, sizeof addr);
      addr.sun_family = AF_UNIX;
      strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
      EXPECT_EQ(listen(listener, 4), 0);
      // The replies and descriptor are captured by value because the constructor's arguments may
      // be gone while the thread still runs.
      worker = std::thread([this, replies, fd] {
         size_t next = 0;
         while (!stop.load()) {
            struct pollfd pfd = {listener, POLLIN, 0};
            // The 20 ms timeout lets the loop notice the stop flag even when no client connects.
            if (poll(&pfd, 1, 20) <= 0) {
               continue;
            }
            int c = accept(listener, nullptr, nullptr);
            if (c < 0) {
               continue;
            }
            char buffer[1024];
            ssize_t n = recv(c, buffer, sizeof buffer, 0);
            // The request is recorded before the reply goes out, so once an open has its answer
            // its request is in the list.
            requests.emplace_back(buffer, n > 0 ? static_cast<size_t>(n) : 0);
            std::string reply = next < replies.size() ? replies[next++] : "ERROR unexpected";
            // rfind with position 0 is a prefix test: it can match just at the start of the reply.
            SendWithFds(c, reply, reply.rfind("TOKEN", 0) == 0 ? std::vector<int>{fd}
                                                                : std::vector<int>{});
            close(c);
         }
      });
   }
   ~FakeService()
   {
      // The thread must be joined before its listener is closed, and a joinable std::thread that
      // is destroyed would end the process.
      Requests();
      close(listener);
   }
   // The thread holds a pointer to this object, so a copy would not have a service of its own.
   FakeService(const FakeService &) = delete;
   FakeService &operator=(const FakeService &) = delete;

   /* Stops the service; the requests it took, in order. */
   std::vector<std::string> Requests()
   {
      stop = true;
      // Joining before the list is read is what makes it usable without a lock. The check allows a
      // second call, which the destructor makes after a test has already asked.
      if (worker.joinable()) {
         worker.join();
      }
      return requests;
   }

private:
   int listener = -1;
   std::atomic<bool> stop{false};
   std::thread worker;
   std::vector<std::string> requests;
};

// Each test gets its own socket path, group file and target file. The socket path is just a name
// at first: nothing listens there until a test creates a FakeService or binds it.
class OpenSecurableTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      pipePath = dir.File("authd.sock");
      setenv(W32AUTH_PIPE_PATH_ENV, pipePath.c_str(), 1);
      file = dir.File("disk.img");
      WriteFile(file, "contents");
      fileFd = open(file.c_str(), O_RDONLY);
      /* An ordinary user: no administrator, not in the maker's group. */
      groupFile = dir.File("group");
      // The group exists but lists someone else, so membership can be decided and the answer is
      // no.
      WriteFile(groupFile, "__tarnex__:x:4242:someoneElse\n");
      // Because the pointer is kept, groupFile is a member that lives as long as the test and is
      // not reassigned after this.
      W32Util_SetGroupFileForTest(groupFile.c_str()); /* keeps the pointer */
   }
   void TearDown() override
   {
      W32Auth_SetTokenForTest(nullptr);
      W32Auth_SetPipeWaitForTest(0);
      W32Util_SetGroupFileForTest(nullptr);
      unsetenv(W32AUTH_PIPE_PATH_ENV);
      close(fileFd);
   }

   // Tests that do not call this run with the rights of the real process, which is why those that
   // expect a direct open skip themselves unless they are root.
   void BeOrdinaryUser() { W32Auth_SetTokenForTest(&ordinary); }

   static bool IsRoot() { return geteuid() == 0; }

   GzaTest::TempDir dir;
   std::string pipePath;
   std::string groupFile;
   std::string file;
   int fileFd = -1;
   W32UtilToken ordinary = {1000, 1000, 0, nullptr};
};

TEST_F(OpenSecurableTest, ArgumentRules) {
   struct Case {
      uint32_t share;
      uint32_t disposition;
      uint32_t flags;
      const char *warning;
   };
   // Each row breaks one rule and keeps the others, so the single warning expected names that
   // rule.
   const Case cases[] = {
      {W32AUTH_FILE_SHARE_READ, 3, 0, "W32Auth_OpenSecurable: must open with share read/write"},
      {kShareRW, 1, 0, "W32Auth_OpenSecurable: must open with OPEN_EXISTING"},
      {kShareRW, 3, W32AUTH_FILE_FLAG_DELETE_ON_CLOSE,
       "W32Auth_OpenSecurable: FILE_FLAG_DELETE_ON_CLOSE disallowed"},
   };
   FakeService service(pipePath, {}, fileFd);
   for (const Case &c : cases) {
      ScopedLogCapture capture;
      EXPECT_EQ(W32Auth_OpenSecurable(2155, file.c_str(), kRead, c.share, c.disposition, c.flags),
                W32AUTH_INVALID_HANDLE);
      EXPECT_THAT(capture->GetLines(), ElementsAre(c.warning));
      EXPECT_EQ(Platform_GetLastError(), ERROR_INVALID_PARAMETER);
   }
   // The empty list shows that bad arguments are refused before the service is contacted.
   EXPECT_TRUE(service.Requests().empty());
}

TEST_F(OpenSecurableTest, PrivilegedCallerOpensDirectly) {
   if (!IsRoot()) {
      GTEST_SKIP() << "needs root";
   }
   FakeService service(pipePath, {}, fileFd);
   int fd = W32Auth_OpenSecurable(2156, file.c_str(), kRead, kShareRW, 3, 0);
   ASSERT_GE(fd, 0);
   // The zeroed buffer is longer than the 8 bytes of the file, so it stays terminated for the
   // string comparison.
   char buffer[16] = {};
   EXPECT_EQ(read(fd, buffer, sizeof buffer), 8);
   EXPECT_STREQ(buffer, "contents");
   close(fd);

   /* A missing file is an answer: the service is not asked. */
   EXPECT_EQ(W32Auth_OpenSecurable(2155, dir.File("missing").c_str(), kRead, kShareRW, 3, 0),
             W32AUTH_INVALID_HANDLE);
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_NOT_FOUND);
   EXPECT_TRUE(service.Requests().empty());
}

TEST_F(OpenSecurableTest, DirectOpenFailingOtherwiseAsksTheService) {
   if (!IsRoot()) {
      GTEST_SKIP() << "needs root";
   }
   FakeService service(pipePath, {"TOKEN 2a"}, fileFd);
   /* A directory cannot be opened for writing. */
   int fd = W32Auth_OpenSecurable(2155, dir.Path().c_str(), W32AUTH_GENERIC_WRITE, kShareRW, 3, 0);
   ASSERT_GE(fd, 0);
   EXPECT_TRUE(SameFile(fd, fileFd));
   close(fd);
   EXPECT_EQ(service.Requests().size(), 1u);
}

TEST_F(OpenSecurableTest, OrdinaryUserAsksTheServiceWithShareDelete) {
   BeOrdinaryUser();
   // The script is played in order: the first open receives a descriptor, the second a refusal
   // whose text must appear in the log.
   FakeService service(pipePath, {"TOKEN 1a4", "ERROR no rights for you"}, fileFd);
   int fd = W32Auth_OpenSecurable(2156, "/dev/sdc", kRead, kShareRW, 3, 0x40000000);
   ASSERT_GE(fd, 0);
   EXPECT_TRUE(SameFile(fd, fileFd));
   close(fd);

   ScopedLogCapture capture;
   Platform_SetLastError(0);
   EXPECT_EQ(W32Auth_OpenSecurable(2155, "/dev/sdd", kRead, kShareRW, 3, 0),
             W32AUTH_INVALID_HANDLE);
   EXPECT_EQ(Platform_GetLastError(), ERROR_GEN_FAILURE);
   EXPECT_THAT(capture->GetLines(), Contains("no rights for you"));

   std::string pid = std::to_string(getpid());
   // Sharing 3 was asked for and 7 is sent, since delete sharing (4) is added. The flags
   // 0x40000000 appear in decimal as 1073741824.
   EXPECT_THAT(service.Requests(),
               ElementsAre("opensecurable/dev/sdc|2156 -2147483648 7 3 1073741824 " + pid,
                           "opensecurable/dev/sdd|2155 -2147483648 7 3 0 " + pid));
}

TEST_F(OpenSecurableTest, MembershipThatCannotBeDecidedIsWarnedAndAsksTheService) {
   BeOrdinaryUser();
   // The file is rewritten under the same name, so the pointer given in SetUp still applies.
   // Without the __tarnex__ group the membership question has no answer, which must lead to a
   // warning and not to a refusal.
   WriteFile(groupFile, "other:x:1:\n");
   FakeService service(pipePath, {"TOKEN 9"}, fileFd);
   ScopedLogCapture capture;
   int fd = W32Auth_OpenSecurable(2155, "/dev/sdc", kRead, kShareRW, 3, 0);
   EXPECT_GE(fd, 0);
   close(fd);
   ASSERT_FALSE(capture->GetLines().empty());
   EXPECT_THAT(capture->GetLines(),
               Contains(StartsWith("An error occurred while checking group membership:")));
}

// The absent case has to run first: binding the listener later creates the socket file whose
// absence it depends on.
TEST_F(OpenSecurableTest, ServiceAbsentOrBusy) {
   BeOrdinaryUser();
   {
      ScopedLogCapture capture;
      Platform_SetLastError(0);
      EXPECT_EQ(W32Auth_OpenSecurable(2155, "/dev/sdc", kRead, kShareRW, 3, 0),
                W32AUTH_INVALID_HANDLE);
      EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_NOT_FOUND);
      EXPECT_THAT(capture->GetLines(),
                  Contains("Tarnex Palvorn could not connect to the Tarnex Authorization "
                              "Service for the following reason: The system cannot find the "
                              "file specified"));
   }

   /* A listener that never accepts, its queue full. */
   int listener = socket(AF_UNIX, SOCK_STREAM, 0);
   struct sockaddr_un addr;
   memset(&addr, 0, sizeof addr);
   addr.sun_family = AF_UNIX;
   strncpy(addr.sun_path, pipePath.c_str(), sizeof addr.sun_path - 1);
   ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
   ASSERT_EQ(listen(listener, 0), 0);
   std::vector<int> fillers;
   // The sockets are non-blocking so that the connect which finds the queue full fails at once
   // instead of hanging the test. Four attempts are an upper limit, and the loop ends at the first
   // refusal.
   for (int i = 0; i < 4; i++) {
      int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
         close(s);
         break;
      }
      fillers.push_back(s);
   }
   // Sets the wait for a busy service to a small value for this test; TearDown sets it back to 0.
   W32Auth_SetPipeWaitForTest(30);
   {
      ScopedLogCapture capture;
      EXPECT_EQ(W32Auth_OpenSecurable(2155, "/dev/sdc", kRead, kShareRW, 3, 0),
                W32AUTH_INVALID_HANDLE);
      // 231 is the Windows error for a busy pipe, which separates a full queue from the missing
      // socket above.
      EXPECT_EQ(Platform_GetLastError(), 231u);
      EXPECT_THAT(capture->GetLines(),
                  Contains(StartsWith("Tarnex Palvorn could not connect to the Tarnex "
                                         "Authorization Service for the following reason: ")));
   }
   for (int s : fillers) {
      close(s);
   }
   close(listener);
}

TEST_F(OpenSecurableTest, ForcedUseOfTheServiceByPreference) {
   // The three variables point the preference code into the temporary directory. They and the
   // configuration file must be in place before Preference_Init, which follows a Preference_Exit
   // so that settings already loaded are dropped.
   setenv("GZA_COMMON_APPDATA", dir.File("machine").c_str(), 1);
   setenv("XDG_CONFIG_HOME", dir.File("home").c_str(), 1);
   setenv("GZA_REGISTRY_ROOT", dir.File("registry").c_str(), 1);
   std::filesystem::create_directories(dir.File("machine/Tarnex/Tarnex Palvorn"));
   WriteFile(dir.File("machine/Tarnex/Tarnex Palvorn/config.ini"),
                       "authd.forceUseForStandaloneWyv = \"TRUE\"\n");
   {
      ScopedLogCapture quiet;
      Preference_Exit();
      Preference_Init();
   }
   FakeService service(pipePath, {"TOKEN 77"}, fileFd);
   /* Even a privileged caller goes to the service; the kind is not checked then. */
   int fd = W32Auth_OpenSecurable(1, file.c_str(), kRead, kShareRW, 3, 0);
   EXPECT_GE(fd, 0);
   close(fd);
   EXPECT_EQ(service.Requests().size(), 1u);

   // The forced setting is dropped here so that it does not carry over into later tests in the
   // same process.
   Preference_Exit();
   unsetenv("GZA_COMMON_APPDATA");
   unsetenv("XDG_CONFIG_HOME");
   unsetenv("GZA_REGISTRY_ROOT");
}

TEST_F(OpenSecurableTest, UnknownKindOfADirectOpenStops) {
   if (!IsRoot()) {
      GTEST_SKIP() << "needs root";
   }
   // The death check runs the call in a child process, so the stop does not end the test run. Kind
   // 1 is the value the forced-service test gets through with, so here it is the direct path that
   // rejects it.
   EXPECT_DEATH(W32Auth_OpenSecurable(1, file.c_str(), kRead, kShareRW, 3, 0),
                "NOT_IMPLEMENTED .*win32auth/win32auth:[0-9]+");
}

} // namespace

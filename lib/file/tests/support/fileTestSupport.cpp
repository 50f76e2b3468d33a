/*
 * Gives file tests their surroundings: scratch directories, plain file access and checks run in
 * forked children. FileFixture undoes system call replacements in TearDown, before its ScratchDir
 * member is destroyed and removes the tree. RunAsNobody puts a privilege drop in front of its
 * check and hands both to RunInChild, where WaitChild turns the child's end into a number.
 */
#include "fileTestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platformSyscall.h"

namespace FileTest {

namespace {

constexpr uid_t kNobody = 65534;

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
   return remove(path);
}

int WaitChild(pid_t pid) {
   int status = 0;
   while (waitpid(pid, &status, 0) == -1) {
      if (errno != EINTR) {
         return -1;
      }
   }
   // Only the low eight bits of a result survive: a check returning 256 is seen as 0.
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ScratchDir::ScratchDir() {
   const char *tmp = getenv("TMPDIR");
   std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                         "/gza-file-XXXXXX";
   std::string buffer = pattern;
   if (mkdtemp(buffer.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
      return;
   }
   mPath = buffer;
   // mkdtemp creates the directory with mode 0700, which would keep the unprivileged child out.
   chmod(mPath.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
   if (!mPath.empty()) {
      // FTW_DEPTH visits contents before their directory, as remove needs it empty; FTW_PHYS
      // removes links instead of following them.
      nftw(mPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
   }
}

void FileFixture::TearDown() {
   Platform_SyscallRestoreAll();
   Platform_SyscallLogStop();
}

void WriteFile(const std::string &path, const std::string &contents, int mode) {
   {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << contents;
   }
   chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string &path) {
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      return "<missing>";
   }
   std::ostringstream s;
   s << in.rdbuf();
   return s.str();
}

bool Exists(const std::string &path) {
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

int RunInChild(const std::function<int()> &check) {
   // Unflushed output would be copied into the child and could appear twice.
   fflush(nullptr);
   pid_t pid = fork();
   if (pid == 0) {
      _exit(check());
   }
   return pid < 0 ? -1 : WaitChild(pid);
}

bool CanChangeUser() {
   return geteuid() == 0;
}

int RunAsNobody(const std::function<int()> &check) {
   return RunInChild([&check] {
      // Groups go first: once the user id is dropped, the process may no longer change them.
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
         return 99;
      }
      return check();
   });
}

} // namespace FileTest

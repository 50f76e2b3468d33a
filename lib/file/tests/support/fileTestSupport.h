/*
 * Helpers of the file library's tests: a scratch directory per test, whole-file reads and
 * writes that bypass FileIO, and running a check in a child process as an unprivileged user.
 */
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace FileTest {

/* A fresh directory (mode 0755) that is removed with everything in it at the end. */
class ScratchDir {
public:
   ScratchDir();
   ~ScratchDir();
   ScratchDir(const ScratchDir &) = delete;
   ScratchDir &operator=(const ScratchDir &) = delete;

   const std::string &Path() const { return mPath; }
   std::string operator/(const std::string &name) const { return mPath + "/" + name; }

private:
   std::string mPath;
};

/* A test with a scratch directory; every replaced system call is restored after it. */
class FileFixture : public ::testing::Test {
protected:
   void TearDown() override;
   ScratchDir mDir;
};

void WriteFile(const std::string &path, const std::string &contents, int mode = 0644);
/* The contents, or "<missing>" when the file cannot be read. */
std::string ReadFile(const std::string &path);
bool Exists(const std::string &path);

/*
 * Runs check in a forked child that first drops to user and group 65534 (nobody). The child's
 * exit status is check's result; the call returns it, or -1 when the child did not exit
 * normally (99: the user could not be changed). Needs CanChangeUser().
 */
bool CanChangeUser();
int RunAsNobody(const std::function<int()> &check);
/* Runs check in a forked child as the same user; its exit status, or -1. */
int RunInChild(const std::function<int()> &check);

} // namespace FileTest

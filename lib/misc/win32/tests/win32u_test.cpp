/*
 * Exercises the Win32U functions on a POSIX host and checks that they keep Windows conventions:
 * return values, last-error codes, size queries and UTF-16 names. File cases build what they need
 * in the scratch directory of Win32UTest, and ScopedEnv changes environment variables for one
 * scope. Expected values come from literal tables or from the matching POSIX call, such as stat or
 * gethostname. Many out pointers start as the made-up address 1 to prove they are overwritten.
 * Returned strings belong to the caller and go through Mem_Free, often by way of TakeString.
 * Broken contracts are checked as death tests.
 */
#include "misc/win32/win32u.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "pendrix/captureSink.h"
#include "platform/platformError.h"

namespace {

/* A scratch directory, removed with everything in it. */
class Win32UTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      char pattern[] = "/tmp/win32u-test-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      dir = pattern;
   }
   void TearDown() override { std::filesystem::remove_all(dir); }

   std::string Path(const std::string &name) const { return dir + "/" + name; }
   // The temporary stream is closed at the end of its statement, so the content is on file before
   // chmod. Setting the mode afterwards gives the exact bits despite the umask and lets a file
   // with mode 0444 be filled first.
   void WriteFile(const std::string &name, const std::string &content, mode_t mode = 0644) const
   {
      std::ofstream(Path(name)) << content;
      chmod(Path(name).c_str(), mode);
   }

   std::string dir;
};

/* Sets an environment variable for the scope and puts the old value back. */
class ScopedEnv {
public:
   // The old value is copied because setenv may invalidate the pointer from getenv. A null value
   // unsets the variable, which is not the same as setting it to an empty text.
   ScopedEnv(const char *name, const char *value) : mName(name)
   {
      const char *old = getenv(name);
      mHadOld = old != nullptr;
      if (mHadOld) {
         mOld = old;
      }
      if (value != nullptr) {
         setenv(name, value, 1);
      } else {
         unsetenv(name);
      }
   }
   // A variable that did not exist before is removed again and not left empty. When two objects
   // cover the same name, reverse destruction order brings back the outer value first and then the
   // original.
   ~ScopedEnv()
   {
      if (mHadOld) {
         setenv(mName, mOld.c_str(), 1);
      } else {
         unsetenv(mName);
      }
   }

private:
   // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
   const char *mName;
   bool mHadOld;
   std::string mOld;
};

std::string
Utf16ToString(const char16_t *s)
{
   std::string out;
   for (; *s != 0; s++) {
      if (*s < 0x80) {
         out.push_back(static_cast<char>(*s));
      } else {
         out += "\\u" + std::to_string(*s);
      }
   }
   return out;
}

// Takes ownership of the string. "<null>" keeps a missing result distinct from an empty one.
std::string
TakeString(char *s)
{
   std::string out = s != nullptr ? s : "<null>";
   Mem_Free(s);
   return out;
}

/* ---- Attributes and directories ---- */

TEST_F(Win32UTest, FileAttributesDescribeWhatIsThere)
{
   WriteFile("plain", "x");
   WriteFile("readonly", "x", 0444);
   mkdir(Path("sub").c_str(), 0755);
   symlink(Path("sub").c_str(), Path("linkToDir").c_str());
   symlink(Path("gone").c_str(), Path("dangling").c_str());

   // NORMAL appears only when nothing else applies, so a read-only file does not carry it. A link
   // to a directory has both the directory and the reparse bit. A dangling link still has
   // attributes of its own and is no error.
   struct {
      const char *name;
      uint32_t attributes;
   } cases[] = {
      {"plain", FILE_ATTRIBUTE_NORMAL},
      {"readonly", FILE_ATTRIBUTE_READONLY},
      {"sub", FILE_ATTRIBUTE_DIRECTORY},
      {"linkToDir", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
      {"dangling", FILE_ATTRIBUTE_REPARSE_POINT},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Win32U_GetFileAttributes(Path(c.name).c_str()), c.attributes) << c.name;
   }
}

TEST_F(Win32UTest, MissingPathsGiveAllOnesOneLogLineAndTellFileFromDirectory)
{
   struct {
      const char *name;
      uint32_t error;
   } cases[] = {
      {"missing", ERROR_FILE_NOT_FOUND},
      {"noDir/missing", ERROR_PATH_NOT_FOUND},
   };
   for (const auto &c : cases) {
      Pendrix::Service::ScopedLogCapture capture;
      std::string path = Path(c.name);
      // Cleared so that ENOENT can only come from the call. It must survive the log line written
      // in between.
      errno = 0;
      EXPECT_EQ(Win32U_GetFileAttributes(path.c_str()), INVALID_FILE_ATTRIBUTES);
      EXPECT_EQ(Platform_GetLastError(), c.error) << c.name;
      EXPECT_EQ(errno, ENOENT) << "the logging must not disturb errno";
      // The comparison covers the full list, so a second line would fail as well. A missing last
      // component is reported as file not found, a missing parent as path not found.
      EXPECT_EQ(capture->GetLines(),
                std::vector<std::string>{"Win32U_GetFileAttributes: GetFileAttributesExW(\"" + path +
                                         "\", ...) failed, error: " + std::to_string(c.error)});
   }
}

TEST_F(Win32UTest, CreateDirectoryReportsWindowsErrors)
{
   EXPECT_TRUE(Win32U_CreateDirectory(Path("new").c_str(), nullptr));

   EXPECT_FALSE(Win32U_CreateDirectory(Path("new").c_str(), nullptr));
   EXPECT_EQ(Platform_GetLastError(), ERROR_ALREADY_EXISTS);

   EXPECT_FALSE(Win32U_CreateDirectory(Path("none/new").c_str(), nullptr));
   EXPECT_EQ(Platform_GetLastError(), ERROR_PATH_NOT_FOUND);

   /* Security attributes restrict the directory to its owner. */
   int marker = 0;
   // The pointer leads to a plain int: being non-null is what asks for the restricted mode, not
   // any content behind it.
   ASSERT_TRUE(Win32U_CreateDirectory(Path("private").c_str(), &marker));
   struct stat st;
   ASSERT_EQ(stat(Path("private").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Win32UTest, CompressedSizeIsTheAllocatedSize)
{
   WriteFile("data", std::string(65536, 'x'));
   std::filesystem::resize_file(Path("data"), 65536);
   int fd = open(Path("sparse").c_str(), O_CREAT | O_WRONLY, 0644);
   ASSERT_GE(fd, 0);
   // Extends the file to 1 MiB without writing data, so its allocated size can stay far below its
   // length. A function returning the length would fail on this file.
   ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
   close(fd);

   for (const char *name : {"data", "sparse"}) {
      struct stat st;
      ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
      // A value the call has to overwrite. The allocation of both files fits in 32 bits, so the
      // upper half must come back as 0.
      uint32_t high = 99;
      EXPECT_EQ(Win32U_GetCompressedFileSize(Path(name).c_str(), &high),
                static_cast<uint32_t>(st.st_blocks * 512))
         << name;
      EXPECT_EQ(high, 0u);
   }

   // A null pointer for the upper half is accepted, also when the file is missing.
   EXPECT_EQ(Win32U_GetCompressedFileSize(Path("missing").c_str(), nullptr), INVALID_FILE_SIZE);
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_NOT_FOUND);
}

/* ---- Full paths and the temporary directory ---- */

TEST_F(Win32UTest, FullPathNameIsLexical)
{
   char cwd[PATH_MAX];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   std::string here(cwd);

   // The paths are resolved as text and need not exist. ".." at the root stays at the root, so
   // "/a/../../b" gives "/b". Doubled slashes collapse, while a trailing slash is kept and means
   // there is no file part.
   struct {
      const char *path;
      std::string full;
      const char *filePart; /* nullptr: none */
   } cases[] = {
      {"/a/b/../c", "/a/c", "c"},
      {"/a/./b//c/", "/a/b/c/", nullptr},
      {"/..", "/", nullptr},
      {"/a/../../b", "/b", "b"},
      {"/", "/", nullptr},
      {"x/y", here + "/x/y", "y"},
      {".", here, nullptr},
   };
   for (const auto &c : cases) {
      char *filePart = reinterpret_cast<char *>(1);
      char *full = Win32U_GetFullPathName(c.path, &filePart);
      ASSERT_NE(full, nullptr) << c.path;
      EXPECT_EQ(std::string(full), c.full) << c.path;
      if (c.filePart != nullptr) {
         ASSERT_NE(filePart, nullptr) << c.path;
         EXPECT_STREQ(filePart, c.filePart) << c.path;
      } else if (c.full != here) {
         // The "." case is left out: its result is the working directory without a trailing slash,
         // so its last component may count as a file part.
         EXPECT_EQ(filePart, nullptr) << c.path;
      }
      // filePart is compared before full is freed, and it gets no Mem_Free of its own.
      Mem_Free(full);
   }

   EXPECT_EQ(Win32U_GetFullPathName("", nullptr), nullptr);
   EXPECT_EQ(Platform_GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Win32UTempPath, SizeFirstThenPathWithTrailingSeparator)
{
   struct {
      const char *tmpdir; /* nullptr: unset */
      const char *expected;
   } cases[] = {{"/var/scratch", "/var/scratch/"}, {"/var/x/", "/var/x/"}, {"", "/tmp/"},
                {nullptr, "/tmp/"}};
   for (const auto &c : cases) {
      ScopedEnv env("TMPDIR", c.tmpdir);
      // The two return values differ by one. A size query counts the terminator, a successful copy
      // does not: "/var/scratch/" needs 14 bytes and then returns 13. The separator is added only
      // if the variable's value lacks it.
      uint32_t needed = Win32U_GetTempPath(0, nullptr);
      EXPECT_EQ(needed, strlen(c.expected) + 1);
      std::vector<char> buffer(needed);
      EXPECT_EQ(Win32U_GetTempPath(buffer.size(), buffer.data()), strlen(c.expected));
      EXPECT_STREQ(buffer.data(), c.expected);
   }
}

TEST(Win32UTempPathDeathTest, ABufferSmallerThanNeededStops)
{
   ScopedEnv env("TMPDIR", "/var/scratch");
   char buffer[4];
   // Four bytes cannot hold the 14 needed. A nonzero size that is too small ends the process; it
   // neither truncates nor returns an error. EXPECT_DEATH runs the call in a child process, so the
   // remaining tests go on.
   EXPECT_DEATH(Win32U_GetTempPath(sizeof buffer, buffer), "VERIFY .*misc/win32/win32uFile:[0-9]+");
}

/* ---- Directory searches ---- */

std::set<std::string>
SearchNames(const std::string &pattern, uint32_t *error)
{
   // A set, because directory order is not fixed. On failure to open the search it is returned
   // empty with the error stored; a search that opened leaves the error at 0.
   std::set<std::string> names;
   WIN32_FIND_DATAW data;
   HANDLE search = Win32U_FindFirstFileEx(pattern.c_str(), &data);
   *error = 0;
   if (search == INVALID_HANDLE_VALUE) {
      *error = Platform_GetLastError();
      return names;
   }
   // Opening the search already fills in the first entry, so it is recorded before asking for the
   // next. Testing first would lose it.
   do {
      names.insert(Utf16ToString(data.cFileName));
   } while (Win32U_FindNextFile(search, &data));
   EXPECT_EQ(Platform_GetLastError(), 18u) << "a search ends with no-more-files";
   EXPECT_TRUE(Win32U_FindClose(search));
   return names;
}

TEST_F(Win32UTest, SearchPatternsMatchLikeWindows)
{
   WriteFile("a.txt", "12345");
   WriteFile("b.log", "");
   WriteFile("noext", "");
   WriteFile("[x]", "");
   WriteFile("bad\xff", ""); /* no UTF-16 form: passed over */
   mkdir(Path("sub").c_str(), 0755);

   using Names = std::set<std::string>;
   struct {
      const char *pattern;
      Names names;
      uint32_t error;
   } cases[] = {
      {"*", {".", "..", "a.txt", "b.log", "noext", "[x]", "sub"}, 0},
      {"*.*", {".", "..", "a.txt", "b.log", "noext", "[x]", "sub"}, 0},
      {"*.txt", {"a.txt"}, 0},
      {"?.log", {"b.log"}, 0},
      {"[x]", {"[x]"}, 0},        /* brackets are no wildcard */
      {"a.txt", {"a.txt"}, 0},    /* no wildcard: that one entry */
      {"*.none", {}, ERROR_FILE_NOT_FOUND},
      {"missing", {}, ERROR_FILE_NOT_FOUND},
      {"noDir/*", {}, ERROR_PATH_NOT_FOUND},
      {"a.txt/*", {}, ERROR_PATH_NOT_FOUND},
   };
   for (const auto &c : cases) {
      uint32_t error;
      EXPECT_EQ(SearchNames(Path(c.pattern), &error), c.names) << c.pattern;
      EXPECT_EQ(error, c.error) << c.pattern;
   }
}

TEST_F(Win32UTest, FindDataDescribesTheEntryInUtf16)
{
   WriteFile("a.txt", "12345", 0444);
   WriteFile("\xC3\xBC.txt", ""); /* "ü.txt" */
   mkdir(Path("sub").c_str(), 0755);

   WIN32_FIND_DATAW data;
   HANDLE search = Win32U_FindFirstFileEx(Path("a.txt").c_str(), &data);
   ASSERT_NE(search, INVALID_HANDLE_VALUE);
   EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
   EXPECT_EQ(data.nFileSizeLow, 5u);
   EXPECT_EQ(data.nFileSizeHigh, 0u);
   struct stat st;
   ASSERT_EQ(stat(Path("a.txt").c_str(), &st), 0);
   // The two halves form a count of 100 ns ticks since 1601. Dividing by 10000000 gives seconds,
   // and 11644473600 is the number of seconds from 1601 to 1970, which leaves Unix time.
   uint64_t written = (uint64_t)data.ftLastWriteTime.dwHighDateTime << 32 |
                      data.ftLastWriteTime.dwLowDateTime;
   EXPECT_EQ(written / 10000000 - 11644473600ULL, static_cast<uint64_t>(st.st_mtime));
   // A pattern without wildcards has one entry, so the next step ends the search with 18, no more
   // files. The handle still has to be closed.
   EXPECT_FALSE(Win32U_FindNextFile(search, &data));
   EXPECT_EQ(Platform_GetLastError(), 18u);
   EXPECT_TRUE(Win32U_FindClose(search));

   search = Win32U_FindFirstFileEx(Path("\xC3\xBC*").c_str(), &data);
   ASSERT_NE(search, INVALID_HANDLE_VALUE);
   // The two UTF-8 bytes C3 BC must arrive as the single unit 0x00FC, not as two characters.
   EXPECT_EQ(std::u16string(data.cFileName), u"\u00FC.txt");
   EXPECT_TRUE(Win32U_FindClose(search));

   search = Win32U_FindFirstFileEx(Path("sub").c_str(), &data);
   ASSERT_NE(search, INVALID_HANDLE_VALUE);
   EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
   EXPECT_TRUE(Win32U_FindClose(search));

   EXPECT_FALSE(Win32U_FindClose(INVALID_HANDLE_VALUE));
   EXPECT_EQ(Platform_GetLastError(), ERROR_INVALID_HANDLE);
}

/* ---- Modules ---- */

TEST_F(Win32UTest, LibrariesLoadResolveAndRelease)
{
   HMODULE module = Win32U_LoadLibrary("libm.so.6");
   ASSERT_NE(module, nullptr);

   auto cosine = reinterpret_cast<double (*)(double)>(Win32U_GetProcAddress(module, "cos"));
   ASSERT_NE(cosine, nullptr);
   // Calling the function shows that the address is usable, which a non-null check alone would
   // not.
   EXPECT_EQ(cosine(0.0), 1.0);
   EXPECT_EQ(Win32U_GetProcAddress(module, "NoSuchExport"), nullptr);
   EXPECT_EQ(Platform_GetLastError(), 127u);

   // The handle of an already loaded library is the one that loading returned. The single
   // FreeLibrary below pairs with the single load.
   EXPECT_EQ(Win32U_GetModuleHandle("libm.so.6"), module);
   char *file = Win32U_GetModuleFileName(module);
   ASSERT_NE(file, nullptr);
   EXPECT_NE(std::string(file).find("libm"), std::string::npos) << file;
   Mem_Free(file);
   EXPECT_TRUE(Win32U_FreeLibrary(module));

   char exe[PATH_MAX];
   // readlink does not terminate its result, so one byte is held back for the terminator added
   // below.
   ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
   ASSERT_GT(n, 0);
   exe[n] = '\0';
   // A null module stands for the running program, and the handle obtained for null gives the same
   // file name.
   EXPECT_EQ(TakeString(Win32U_GetModuleFileName(nullptr)), exe);
   EXPECT_EQ(TakeString(Win32U_GetModuleFileName(Win32U_GetModuleHandle(nullptr))), exe);
}

TEST_F(Win32UTest, LoadFailuresTellMissingFromUnloadable)
{
   WriteFile("notALibrary.so", "plain text");
   // 126 covers a library that cannot be found, by bare name or by path. The text file does exist
   // but is no library, so it must give a different error.
   struct {
      std::string name;
      uint32_t error;
   } cases[] = {
      {"libNoSuchLibrary.so.7", 126},
      {Path("missing.so"), 126},
      {Path("notALibrary.so"), ERROR_BAD_EXE_FORMAT},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Win32U_LoadLibrary(c.name.c_str()), nullptr) << c.name;
      EXPECT_EQ(Platform_GetLastError(), c.error) << c.name;
   }
   EXPECT_EQ(Win32U_GetModuleHandle("libNoSuchLibrary.so.7"), nullptr);
   EXPECT_EQ(Platform_GetLastError(), 126u);
}

/* ---- Machine and user ---- */

TEST(Win32UComputerName, FormatsAreCutFromTheHostName)
{
   // The zero fill and the byte held back keep the name terminated even if gethostname truncates
   // it.
   char host[256] = {};
   ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
   std::string full(host);
   std::string label = full.substr(0, full.find('.'));
   std::string domain = full.find('.') == std::string::npos ? "" : full.substr(full.find('.') + 1);
   // The NetBIOS form is the first label, cut to 15 characters and upper-cased:
   // "build-machine-number7.lab" becomes "BUILD-MACHINE-N". Its domain is "lab", and a host name
   // without a dot has an empty domain.
   std::string netbios = label.substr(0, 15);
   std::transform(netbios.begin(), netbios.end(), netbios.begin(), ::toupper);

   // The physical formats expect the same values as their plain counterparts. The number 8, tried
   // after the loop, lies just past the last format.
   struct {
      int format;
      std::string name;
   } cases[] = {
      {ComputerNameNetBIOS, netbios},
      {ComputerNameDnsHostname, label},
      {ComputerNameDnsDomain, domain},
      {ComputerNameDnsFullyQualified, full},
      {ComputerNamePhysicalNetBIOS, netbios},
      {ComputerNamePhysicalDnsHostname, label},
      {ComputerNamePhysicalDnsDomain, domain},
      {ComputerNamePhysicalDnsFullyQualified, full},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(TakeString(Win32U_GetComputerNameEx(c.format)), c.name) << c.format;
   }
   EXPECT_EQ(Win32U_GetComputerNameEx(8), nullptr);
   EXPECT_EQ(Platform_GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Win32UUserName, SizeQueryThenCopy)
{
   struct passwd *entry = getpwuid(geteuid());
   // A user without a password entry is named by the decimal effective uid.
   std::string expected = entry != nullptr ? entry->pw_name : std::to_string(geteuid());

   uint32_t size = 0;
   Platform_SetLastError(0);
   // A size of 0 is a query: the call fails with an insufficient buffer and stores the length
   // including the terminator. With a real buffer and size 0 the result is the same and the buffer
   // stays as it was.
   EXPECT_FALSE(Win32U_GetUserName(nullptr, &size));
   EXPECT_EQ(Platform_GetLastError(), ERROR_INSUFFICIENT_BUFFER);
   EXPECT_EQ(size, expected.size() + 1);

   char buffer[4] = "abc";
   size = 0;
   EXPECT_FALSE(Win32U_GetUserName(buffer, &size));
   EXPECT_EQ(size, expected.size() + 1);
   EXPECT_STREQ(buffer, "abc") << "a size of 0 writes nothing";

   // The buffer is 8 bytes larger than needed, so the size coming back must be the length used and
   // not the capacity passed in.
   std::vector<char> name(size + 8, 'x');
   size = static_cast<uint32_t>(name.size());
   EXPECT_TRUE(Win32U_GetUserName(name.data(), &size));
   EXPECT_EQ(size, expected.size() + 1);
   EXPECT_EQ(std::string(name.data()), expected);
}

TEST(Win32UUserNameDeathTest, ABufferTooSmallForTheNameStops)
{
   // One byte holds just the terminator. Unlike size 0, which asks for the length, a nonzero size
   // that is too small ends the process.
   char buffer[1];
   uint32_t size = sizeof buffer;
   EXPECT_DEATH(Win32U_GetUserName(buffer, &size), "VERIFY .*misc/win32/win32uSystem:[0-9]+");
}

TEST_F(Win32UTest, VolumeInformationOfAPathOnTheVolume)
{
   char *volume = nullptr;
   char *fileSystem = nullptr;
   uint32_t serial = 0;
   uint32_t maxComponent = 0;
   uint32_t flags = 0;

   // Any path on the volume will do, not just its root. The two strings are allocated for the
   // caller and freed below.
   ASSERT_TRUE(Win32U_GetVolumeInformation(dir.c_str(), &volume, &serial, &maxComponent, &flags,
                                           &fileSystem));
   EXPECT_STREQ(volume, "");
   ASSERT_NE(fileSystem, nullptr);
   EXPECT_STRNE(fileSystem, "");
   EXPECT_EQ(maxComponent, 255u);
   EXPECT_NE(flags & FILE_CASE_PRESERVED_NAMES, 0u);
   Mem_Free(volume);
   Mem_Free(fileSystem);

   /* Every out pointer may be NULL. */
   EXPECT_TRUE(Win32U_GetVolumeInformation(dir.c_str(), nullptr, nullptr, nullptr, nullptr,
                                           nullptr));

   // On failure both string pointers must be reset to null, so that a caller can release them
   // without having received anything.
   volume = fileSystem = reinterpret_cast<char *>(1);
   EXPECT_FALSE(Win32U_GetVolumeInformation(Path("missing").c_str(), &volume, nullptr, nullptr,
                                            nullptr, &fileSystem));
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(volume, nullptr);
   EXPECT_EQ(fileSystem, nullptr);
}

TEST_F(Win32UTest, KnownFoldersFollowTheEnvironmentAndAreCreatedOnRequest)
{
   // With XDG_CONFIG_HOME unset the application data folder falls back to ".config" under HOME.
   // The other two variables name their folders directly, and none of the three folders exists
   // yet.
   ScopedEnv home("HOME", dir.c_str());
   ScopedEnv config("XDG_CONFIG_HOME", nullptr);
   ScopedEnv data("XDG_DATA_HOME", Path("data").c_str());
   ScopedEnv common("GZA_COMMON_APPDATA", Path("common").c_str());

   struct {
      int folder;
      std::string path;
   } cases[] = {
      {CSIDL_APPDATA, Path(".config")},
      {CSIDL_LOCAL_APPDATA, Path("data")},
      {CSIDL_COMMON_APPDATA, Path("common")},
      {CSIDL_PROFILE, dir},
      {CSIDL_PERSONAL, dir},
   };
   for (const auto &c : cases) {
      char *path = reinterpret_cast<char *>(1);
      HRESULT hr = Win32U_SHGetFolderPath(nullptr, c.folder, nullptr, 0, &path);
      // The profile and personal folders are the scratch directory itself, which already exists,
      // so they succeed without the create flag and need no second call.
      if (c.path == dir) {
         EXPECT_EQ(hr, S_OK);
         EXPECT_EQ(TakeString(path), c.path);
         continue;
      }
      // S_FALSE passes a plain SUCCEEDED check although there is no path, so callers have to look
      // at the path or compare with S_OK.
      EXPECT_EQ(hr, S_FALSE) << "missing without the create flag: " << c.path;
      EXPECT_EQ(path, nullptr);
      EXPECT_EQ(Win32U_SHGetFolderPath(nullptr, c.folder | CSIDL_FLAG_CREATE, nullptr, 0, &path),
                S_OK);
      EXPECT_EQ(TakeString(path), c.path);
      EXPECT_TRUE(std::filesystem::is_directory(c.path));
   }

   char *path = nullptr;
   EXPECT_EQ(Win32U_SHGetFolderPath(nullptr, 0x0026 /* program files */, nullptr, 0, &path),
             E_INVALIDARG);
   EXPECT_EQ(path, nullptr);

   WriteFile("blocker", "");
   // The parent named here is a regular file, so no directory can be created below it even with
   // the create flag. The failure is reported as path not found wrapped in an HRESULT.
   ScopedEnv blocked("GZA_COMMON_APPDATA", Path("blocker/common").c_str());
   EXPECT_EQ(Win32U_SHGetFolderPath(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0,
                                    &path),
             HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
   EXPECT_EQ(path, nullptr);
}

TEST(Win32UDosDevice, DevicesResolveUnderDev)
{
   char **targets = nullptr;
   // The result is the number of targets. Each string and the array holding them are separate
   // allocations, freed in that order.
   ASSERT_EQ(Win32U_QueryDosDeviceList("null", &targets), 1);
   EXPECT_STREQ(targets[0], "/dev/null");
   Mem_Free(targets[0]);
   Mem_Free(targets);

   char buffer[64];
   memset(buffer, 'x', sizeof buffer);
   // The result is a list closed by an extra terminator: 9 characters and two zero bytes make 11,
   // all counted in the return value. The fill with 'x' proves that both zeros were written.
   EXPECT_EQ(Win32U_QueryDosDevice("null", buffer, sizeof buffer), sizeof "/dev/null" + 1);
   EXPECT_EQ(Platform_GetLastError(), 0u);
   EXPECT_EQ(std::string(buffer, sizeof "/dev/null" + 1), std::string("/dev/null\0\0", 11));

   // Ten bytes hold the text and one terminator but not the second, so the call fails.
   EXPECT_EQ(Win32U_QueryDosDevice("null", buffer, sizeof "/dev/null"), 0u);
   EXPECT_EQ(Platform_GetLastError(), ERROR_INSUFFICIENT_BUFFER);

   // Names with a ".." component are refused as invalid parameters and not looked up outside the
   // device directory. An unknown but well-formed name is merely not found.
   struct {
      const char *name;
      uint32_t error;
   } failures[] = {{"noSuchDevice", ERROR_FILE_NOT_FOUND},
                   {"../etc/passwd", ERROR_INVALID_PARAMETER},
                   {"a/../../etc", ERROR_INVALID_PARAMETER}};
   for (const auto &f : failures) {
      EXPECT_EQ(Win32U_QueryDosDeviceList(f.name, &targets), -1) << f.name;
      // A failed call leaves null, so there is nothing to free.
      EXPECT_EQ(targets, nullptr);
      EXPECT_EQ(Platform_GetLastError(), f.error) << f.name;
      EXPECT_EQ(Win32U_QueryDosDevice(f.name, buffer, sizeof buffer), 0u);
   }

   // A null name lists the devices themselves instead of one device's target. The set copies the
   // strings, so they can be released afterwards.
   int count = Win32U_QueryDosDeviceList(nullptr, &targets);
   ASSERT_GT(count, 0);
   std::set<std::string> names(targets, targets + count);
   EXPECT_EQ(names.count("null"), 1u);
   for (int i = 0; i < count; i++) {
      Mem_Free(targets[i]);
   }
   Mem_Free(targets);
}

TEST(Win32UMessageBox, NoDesktopLogsAndFails)
{
   Pendrix::Service::ScopedLogCapture capture;
   // The function returns 0, no button chosen, and writes the text to the log behind its caption
   // so that the message is not lost.
   EXPECT_EQ(Win32U_MessageBox(nullptr, "Disk is full", "Backup", 0), 0);
   EXPECT_EQ(Platform_GetLastError(), ERROR_NOT_SUPPORTED);
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{"Backup: Disk is full"});
}

/* ---- Messages ---- */

TEST(Win32UFormatMessage, SystemTextsAsWindowsGivesThem)
{
   const uint32_t flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
   // Text 193 contains an insert. With inserts ignored "%1" stays as it is; without that flag the
   // missing arguments are an error, while text 5 has no insert and works either way. An id
   // without text gives 317, and so does the module source even for id 2. Naming no source at all
   // is an invalid parameter.
   struct {
      uint32_t id;
      uint32_t flags;
      uint32_t language;
      const char *text; /* nullptr: no text */
      uint32_t error;
   } cases[] = {
      {2, flags, LANG_ENGLISH_US, "The system cannot find the file specified.\r\n", 0},
      {2, flags, LANG_USER_DEFAULT, "The system cannot find the file specified.\r\n", 0},
      {2, flags, LANG_NEUTRAL_DEFAULT, "The system cannot find the file specified.\r\n", 0},
      {193, flags, LANG_ENGLISH_US, "%1 is not a valid Win32 application.\r\n", 0},
      {193, FORMAT_MESSAGE_FROM_SYSTEM, LANG_ENGLISH_US, nullptr, ERROR_INVALID_PARAMETER},
      {5, FORMAT_MESSAGE_FROM_SYSTEM, LANG_ENGLISH_US, "Access is denied.\r\n", 0},
      {0x20000001, flags, LANG_ENGLISH_US, nullptr, 317},
      {2, FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, LANG_ENGLISH_US, nullptr, 317},
      {2, FORMAT_MESSAGE_IGNORE_INSERTS, LANG_ENGLISH_US, nullptr, ERROR_INVALID_PARAMETER},
   };
   for (const auto &c : cases) {
      // Clears what an earlier case left, so that the error compared below belongs to this call.
      Platform_SetLastError(0);
      char *text = Win32U_FormatMessage(c.flags, nullptr, c.id, c.language, nullptr);
      if (c.text == nullptr) {
         EXPECT_EQ(text, nullptr) << c.id;
         EXPECT_EQ(Platform_GetLastError(), c.error) << c.id;
      } else {
         EXPECT_EQ(TakeString(text), c.text) << c.id;
      }
   }
}

TEST(Win32UFormatMessageDeathTest, ContractViolationsStop)
{
   const uint32_t flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
   // Any non-null address will do, because a pointer to arguments is itself the violation being
   // checked.
   va_list *someArgs = reinterpret_cast<va_list *>(&errno);

   // Each call departs in one respect from a request that succeeds for id 2: another language, the
   // allocate flag, a string source, or arguments. These end the process, unlike the unknown ids
   // and missing sources above, which return null with an error.
   EXPECT_DEATH(Win32U_FormatMessage(flags, nullptr, 2, 1031, nullptr),
                "VERIFY .*misc/win32/win32uMessage:[0-9]+");
   EXPECT_DEATH(Win32U_FormatMessage(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 2, 1033,
                                     nullptr),
                "VERIFY .*misc/win32/win32uMessage:[0-9]+");
   EXPECT_DEATH(Win32U_FormatMessage(flags | FORMAT_MESSAGE_FROM_STRING, "x", 2, 1033, nullptr),
                "VERIFY .*misc/win32/win32uMessage:[0-9]+");
   EXPECT_DEATH(Win32U_FormatMessage(flags, nullptr, 2, 1033, someArgs),
                "VERIFY .*misc/win32/win32uMessage:[0-9]+");
}

} // namespace

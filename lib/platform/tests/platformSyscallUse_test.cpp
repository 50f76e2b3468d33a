/*
 * The code above the platform layer makes none of the listed calls itself: a direct call would
 * escape fault injection and the call log, and skip what the wrapper adds (close-on-exec, the
 * last error). The sources are read as text, with comments and literals blanked out.
 */
#include "platform/platformSyscall.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Includes the list of wrapped calls with a macro that keeps only the name of each row as a
// string. A row added to the list is therefore searched for without a change here. The set is
// built once, on the first call.
const std::set<std::string> &ListedNames() {
   static const std::set<std::string> names = {
#define PLATFORM_SYSCALL(Wrapper, name, context, failure, result, parameters, arguments,   \
                         standard, prepare, log)                                          \
   #name,
#include "platform/platformSyscallList.h"
#undef PLATFORM_SYSCALL
   };
   return names;
}

/* The text with comments, string and character literals replaced by spaces; lines are kept. */
std::string Blanked(const std::string &text) {
   std::string out = text;
   size_t i = 0;
   // Advances i up to end and leaves newlines in place, so line numbers in the blanked text match
   // the source. The check against the size lets callers pass an end beyond the text, as happens
   // with an unclosed literal.
   auto blank = [&](size_t end) {
      for (; i < end && i < out.size(); i++) {
         if (out[i] != '\n') {
            out[i] = ' ';
         }
      }
   };
   while (i < out.size()) {
      if (out.compare(i, 2, "//") == 0) {
         size_t end = out.find('\n', i);
         blank(end == std::string::npos ? out.size() : end);
      } else if (out.compare(i, 2, "/*") == 0) {
         // The search begins behind the opening mark, so its own star cannot serve as the start of
         // the closing one.
         size_t end = out.find("*/", i + 2);
         blank(end == std::string::npos ? out.size() : end + 2);
      } else if (out[i] == '"' || out[i] == '\'') {
         char quote = out[i];
         size_t end = i + 1;
         // A newline also ends the literal, so an unmatched quote does not blank the rest of the
         // file.
         while (end < out.size() && out[end] != quote && out[end] != '\n') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // literal.
            end += out[end] == '\\' ? 2 : 1;
         }
         blank(end + 1);
      } else {
         i++;
      }
   }
   return out;
}

bool IsWordChar(char c) {
   // The cast matters because isalnum is undefined for a negative char, which a byte above 127 can
   // be.
   return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

/*
 * "line: name" for every call of a listed name as a free function: name( or ::name( or
 * std::name(, but not obj.name(, ptr->name( or Scope::name(.
 */
std::vector<std::string> DirectCalls(const std::string &source) {
   // Blanking comes first so that names in comments and messages are not taken for calls.
   std::string text = Blanked(source);
   std::vector<std::string> found;
   size_t line = 1;
   for (size_t i = 0; i < text.size();) {
      if (text[i] == '\n') {
         line++;
         i++;
         continue;
      }
      // Only the first character of a word gets past here. Whole words are compared, so reopen(
      // does not count as open(.
      if (!IsWordChar(text[i]) || (i > 0 && IsWordChar(text[i - 1]))) {
         i++;
         continue;
      }
      size_t end = i;
      while (end < text.size() && IsWordChar(text[end])) {
         end++;
      }
      std::string word = text.substr(i, end - i);
      size_t after = end;
      while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) {
         after++;
      }
      bool called = after < text.size() && text[after] == '(';
      if (called && ListedNames().count(word) != 0) {
         // Looks back over blanks for what stands before the name, so "obj. read(" is recognised
         // as a member call too.
         size_t before = i;
         while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t')) {
            before--;
         }
         bool member = (before >= 1 && text[before - 1] == '.') ||
                       (before >= 2 && text.compare(before - 2, 2, "->") == 0);
         bool scoped = false;
         // Reads the word in front of the two colons. For ::getpid it is empty and for std::time
         // it is "std", and both count as free calls; for File::stat it is "File", which makes it
         // some other function.
         if (before >= 2 && text.compare(before - 2, 2, "::") == 0) {
            size_t scope = before - 2;
            size_t start = scope;
            while (start > 0 && IsWordChar(text[start - 1])) {
               start--;
            }
            std::string name = text.substr(start, scope - start);
            scoped = !name.empty() && name != "std";
         }
         if (!member && !scoped) {
            found.push_back(std::to_string(line) + ": " + word);
         }
      }
      i = end;
   }
   return found;
}

TEST(PlatformSyscallUse, TheScannerFindsFreeCallsOnly) {
   const std::string sample = "int fd = open(path, 0);\n"
                              "pid_t p = ::getpid();\n"
                              "time_t t = std::time (nullptr);\n"
                              "stream.read(buf, 1); conn->send(x); File::stat(p);\n"
                              "Log(\"socket() failed\"); /* close(fd) */ // write(fd)\n"
                              "Platform_Close(fd); reopen(x); char c = '\"'; rename(a, b);\n";
   std::vector<std::string> expected = {"1: open", "2: getpid", "3: time", "6: rename"};
   EXPECT_EQ(DirectCalls(sample), expected);
}

TEST(PlatformSyscallUse, NoCodeAboveThePlatformMakesAListedCallDirectly) {
   namespace fs = std::filesystem;
   const fs::path top = GZA_SOURCE_DIR;
   std::vector<std::string> offenders;
   size_t files = 0;
   for (const char *root : {"lib", "access"}) {
      for (const auto &entry : fs::recursive_directory_iterator(top / root)) {
         const fs::path &path = entry.path();
         std::string relative = path.lexically_relative(top).generic_string();
         std::string ext = path.extension().string();
         // The wrappers themselves live under lib/platform/ and have to make the calls; tests are
         // left out as well. Comparing rfind(..., 0) with 0 tests for a prefix.
         if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c") ||
             relative.rfind("lib/platform/", 0) == 0 ||
             relative.find("/tests/") != std::string::npos) {
            continue;
         }
         std::ifstream in(path);
         std::stringstream text;
         text << in.rdbuf();
         files++;
         for (const std::string &call : DirectCalls(text.str())) {
            // Gives entries such as "lib/x.cpp:12: open", so a failure names the place.
            offenders.push_back(relative + ":" + call);
         }
      }
   }
   // Without this a wrong source directory or filter could leave nothing to scan, and the empty
   // list of offenders would pass.
   EXPECT_GT(files, 100u);
   EXPECT_EQ(offenders, std::vector<std::string>{});
}

} // namespace

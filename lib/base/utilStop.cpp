/*
 * The stops for broken invariants: VERIFY, NOT_REACHED, NOT_IMPLEMENTED and the bounded-string
 * truncation. Each names the source file as its path from "lib/" on without the extension
 * ("lib/base/utilStop"), the form the logs of every module use, whatever directory the tree
 * was built in.
 */
#include "base/utilMem.h"

#include "base/log.h"

#include <cstring>

namespace {

/* This file's own path tells where the source tree starts in the paths the compiler records. */
constexpr const char kOwnPath[] = __FILE__;
constexpr const char kOwnRelativePath[] = "lib/base/utilStop.cpp";

size_t SourceRootLength() {
   size_t own = strlen(kOwnPath);
   size_t rel = strlen(kOwnRelativePath);
   if (own >= rel && strcmp(kOwnPath + own - rel, kOwnRelativePath) == 0) {
      return own - rel;
   }
   return 0;
}

/* The path relative to the source tree; failing that, from the first "lib/" component. */
const char *RelativeToTree(const char *file) {
   size_t root = SourceRootLength();
   if (root != 0 && strncmp(file, kOwnPath, root) == 0) {
      return file + root;
   }
   for (const char *p = file; (p = strstr(p, "lib/")) != nullptr; p++) {
      if (p == file || p[-1] == '/') {
         return p;
      }
   }
   return file;
}

} // namespace

extern "C" {

const char *Util_SourcePath(const char *file) {
   thread_local char shown[512];
   if (file == nullptr) {
      return "";
   }
   const char *rel = RelativeToTree(file);
   size_t length = strlen(rel);
   const char *slash = strrchr(rel, '/');
   const char *dot = strrchr(rel, '.');
   if (dot != nullptr && (slash == nullptr || dot > slash)) {
      length = static_cast<size_t>(dot - rel);
   }
   if (length >= sizeof shown) {
      length = sizeof shown - 1;
   }
   memcpy(shown, rel, length);
   shown[length] = '\0';
   return shown;
}

void Util_VerifyFailed(const char *file, int line) {
   Panic("VERIFY %s:%d\n", Util_SourcePath(file), line);
}

void Util_VerifyBugFailed(const char *file, int line, int bugNr) {
   Panic("VERIFY %s:%d bugNr=%d\n", Util_SourcePath(file), line, bugNr);
}

void Util_NotReached(const char *file, int line) {
   Panic("NOT_REACHED %s:%d\n", Util_SourcePath(file), line);
}

void Util_NotImplemented(const char *file, int line) {
   Panic("NOT_IMPLEMENTED %s:%d\n", Util_SourcePath(file), line);
}

void Util_BufferTooSmall(const char *file, int line) {
   Panic("%s:%d Buffer too small\n", Util_SourcePath(file), line);
}

} // extern "C"

/*
 * Allocation that never fails for a non-zero request, wiping releases and the stop texts of
 * the support libraries. Exhaustion stops the process with
 * "Unrecoverable memory allocation failure\n".
 */
#pragma once

#include <cstddef>

extern "C" {
void *Mem_MallocOrPanic(size_t size);
void *Mem_CallocOrPanic(size_t count, size_t size);
void *Mem_ReallocOrPanic(void *block, size_t size);
char *Mem_StrdupOrPanic(const char *s);
char *Mem_StrndupOrPanic(const char *s, size_t n);
[[noreturn]] void Mem_PanicOutOfMemory(void);
/* Plain release of a block from the allocators above; NULL does nothing. */
void Mem_Free(void *block);
/* Overwrites size bytes with zeros, then releases; NULL does nothing; errno survives. */
void Mem_ZeroFree(void *block, size_t size);
void *Mem_CopyWords(void *dst, const void *src, size_t n);
/* Wipes memory in a way the compiler may not drop. */
void Util_Zero(void *block, size_t size);
/* Zeros a NUL-terminated string up to its NUL and releases it; NULL ignored; errno kept. */
void Util_ZeroFreeString(char *s);
}

/* Stops with "VERIFY %s:%d\n" (file relative to lib/, line) when the condition is false. */
#define VERIFY(cond) \
   ((cond) ? (void)0 : Util_VerifyFailed(__FILE__, __LINE__))
#define VERIFY_BUG(cond, bugNr) \
   ((cond) ? (void)0 : Util_VerifyBugFailed(__FILE__, __LINE__, (bugNr)))
#define NOT_REACHED() Util_NotReached(__FILE__, __LINE__)
#define NOT_IMPLEMENTED() Util_NotImplemented(__FILE__, __LINE__)

extern "C" {
[[noreturn]] void Util_VerifyFailed(const char *file, int line);
[[noreturn]] void Util_VerifyBugFailed(const char *file, int line, int bugNr);
[[noreturn]] void Util_NotReached(const char *file, int line);
[[noreturn]] void Util_NotImplemented(const char *file, int line);
/* "%s:%d Buffer too small\n": a bounded string operation would have truncated. */
[[noreturn]] void Util_BufferTooSmall(const char *file, int line);
/* The source path shown in stop texts: the part from "lib/" on, without the extension. */
const char *Util_SourcePath(const char *file);
}

/*
 * The counting behind AllocCounter. The per-thread state is plain thread-local words of the
 * program itself, which need no allocation to reach: the pass-through may run before any of
 * the program's constructors and inside the C library's own calls.
 *
 * Without a sanitizer the program's malloc, calloc, realloc and the aligned allocators count
 * and hand on to the C library's own entry points; free needs no counting. A sanitizer
 * replaces the allocator and offers a hook on every allocation, which counts there instead.
 */
#include "tools/testsupport/alloc_counter.h"

#include <cerrno>
#include <cstddef>

namespace {

thread_local bool tCounting = false;
thread_local uint64_t tAllocations = 0;

void Counted()
{
   if (tCounting) {
      tAllocations++;
   }
}

} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

extern "C" int __sanitizer_install_malloc_and_free_hooks(
   void (*mallocHook)(const volatile void *, size_t), void (*freeHook)(const volatile void *));

namespace {

void MallocHook(const volatile void *, size_t)
{
   Counted();
}

void FreeHook(const volatile void *) {}

/* Installed once, before the first counter starts. */
void InstallHook()
{
   static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook) != 0;
   (void)installed;
}

} // namespace

#else

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);

void *malloc(size_t size)
{
   Counted();
   return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
   Counted();
   return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size)
{
   Counted();
   return __libc_realloc(block, size);
}

void *memalign(size_t alignment, size_t size)
{
   Counted();
   return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
   Counted();
   return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
   if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) {
      return EINVAL;
   }
   Counted();
   void *block = __libc_memalign(alignment, size);
   if (block == nullptr) {
      return ENOMEM;
   }
   *out = block;
   return 0;
}

void free(void *block)
{
   __libc_free(block);
}
}

namespace {

void InstallHook() {}

} // namespace

#endif

namespace GzaTest {

AllocCounter::AllocCounter()
{
   InstallHook();
   mStart = tAllocations;
   tCounting = true;
}

AllocCounter::~AllocCounter()
{
   tCounting = false;
}

uint64_t AllocCounter::Count() const
{
   return tAllocations - mStart;
}

} // namespace GzaTest

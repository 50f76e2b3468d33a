/*
 * For the probe programs of a sanitizer build: the disk library makes its process-lifetime
 * state (its logger's registry) in its static constructors, and a probe that unloads it at
 * GrixZylAccess_Exit leaves that state unreachable. The leak checker would report it as a
 * leak of the code under test; allocations made while a library initialises are not checked.
 * Each probe includes this header in exactly one source file.
 */
#pragma once

#ifdef __cplusplus
extern "C"
#endif
const char *__lsan_default_suppressions(void);

#ifdef __cplusplus
extern "C"
#endif
const char *__lsan_default_options(void);

#ifdef __cplusplus
extern "C"
#endif
const char *__lsan_default_suppressions(void)
{
   return "leak:call_init\n";
}

/* The probes' output is compared whole: no report of the suppressions used. */
#ifdef __cplusplus
extern "C"
#endif
const char *__lsan_default_options(void)
{
   return "print_suppressions=0";
}

/*
 * Adds through the compiler's atomic builtin; the sum wraps modulo 2^32.
 */
#include "misc/container/atomicUtil.h"

extern "C" uint32_t
Atomic_AddAndFetch32(uint32_t *value, uint32_t addend)
{
   return __atomic_add_fetch(value, addend, __ATOMIC_SEQ_CST);
}

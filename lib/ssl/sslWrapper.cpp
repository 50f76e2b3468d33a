/*
 * The wrappers of the OpenSSL entry points and the table that resolution fills.
 *
 * Each slot is written once, by resolution under "sslStateLock", before the layer is marked
 * initialised, and only read afterwards; slots are atomics so that a wrapper racing a
 * concurrent initialisation reads either nothing (and stops) or the finished pointer.
 */
#include "ssl/sslWrapper.h"

#include <type_traits>

#include "base/log.h"

namespace {

#define SSL_WRAP(library, result, name, params, args) \
   std::atomic<SSLEntryPointFn> name##Slot{nullptr};
#include "ssl/sslWrapperList.h"
#undef SSL_WRAP

std::atomic<SSLEntryPointFn> fipsModeSetSlot{nullptr};
std::atomic<SSLEntryPointFn> fipsModeSlot{nullptr};

const SSLEntryPoint kEntryPoints[] = {
#define SSL_WRAP(library, result, name, params, args) {SSL_LIBRARY_##library, #name, &name##Slot},
#include "ssl/sslWrapperList.h"
#undef SSL_WRAP
   {SSL_LIBRARY_CRYPTO, "FIPS_mode_set", &fipsModeSetSlot},
   {SSL_LIBRARY_CRYPTO, "FIPS_mode", &fipsModeSlot},
};

[[noreturn]] void
SSLWrapperUninitialized(const char *name)
{
   Panic("SSL wrapper: invoked uninitialized function %s!\n", name);
}

} // namespace

namespace SSLWrapper {

/*
 * The static assertion keeps each wrapper's signature identical to OpenSSL's declaration, so
 * that a pointer resolved by name is called with the arguments the library expects.
 */
#define SSL_WRAP(library, result, name, params, args)                                   \
   static_assert(std::is_same_v<result(*) params, decltype(&::name)>,                   \
                 "wrapper signature differs from OpenSSL's " #name);                     \
   result name params                                                                    \
   {                                                                                     \
      SSLEntryPointFn fn = name##Slot.load(std::memory_order_acquire);                   \
      if (fn == nullptr) {                                                               \
         SSLWrapperUninitialized(#name);                                                 \
      }                                                                                  \
      return reinterpret_cast<result(*) params>(fn) args;                                \
   }
#include "ssl/sslWrapperList.h"
#undef SSL_WRAP

} // namespace SSLWrapper

extern "C" {

const SSLEntryPoint *
SSLEntryPoints(size_t *count)
{
   *count = sizeof kEntryPoints / sizeof kEntryPoints[0];
   return kEntryPoints;
}

SSLFipsModeSetFn
SSLFipsModeSetEntry(void)
{
   return reinterpret_cast<SSLFipsModeSetFn>(fipsModeSetSlot.load(std::memory_order_acquire));
}

SSLFipsModeFn
SSLFipsModeEntry(void)
{
   return reinterpret_cast<SSLFipsModeFn>(fipsModeSlot.load(std::memory_order_acquire));
}

} // extern "C"

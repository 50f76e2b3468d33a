/*
 * What every I/O manager's operations share: the statistics counters, the result of a failure
 * that only the thread's Win32 last error describes, and the completion of a request.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "aiomgr/aioMgr.h"
#include "platform/platformError.h"

/* Raises a statistics counter shared by the manager's handles. */
template <typename T>
inline void AIOMgrCount(T &counter, T amount) {
   std::atomic_ref<T>(counter).fetch_add(amount, std::memory_order_relaxed);
}

/* A failure that only the thread's Win32 last error describes. */
inline AIOMgrError AIOMgrFromLastError() {
   return AIOMgr_MakeError(AIOMGR_ERROR_SYSTEM, Platform_GetLastError());
}

/* Hands the result to the callback (then 1) or returns it. */
inline AIOMgrError AIOMgrComplete(AIOMgrError result, uint64_t bytes, uint32_t callbackArg,
                                  AIOMgrCallback callback, void *callbackData) {
   if (callback == nullptr) {
      return result;
   }
   callback(callbackData, callbackArg, bytes, result);
   return AIOMGR_ERROR_ASYNC;
}

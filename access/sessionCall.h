/*
 * The body that every exported session function shares:
 *
 *    GrixZylAccess_NfcTicket *ticket = nullptr;
 *    GrixZylAccess::RunSessionCall(error, [&] { ticket = session->GetNfcTicket(...); });
 *    return ticket;
 *
 * The operation runs under the application lock (the scheduler's lock, so exported calls run
 * one at a time across sessions and threads). An exception it raises becomes an error record
 * through the catch table; the result then keeps the null or false it started with, since the
 * operation never got to assign it. The error argument receives the record, or null on
 * success. The caller writes its entry log line before, outside the lock.
 */
#pragma once

#include <string_view>
#include <utility>

#include "access/catchTable.h"
#include "access/errorRecord.h"
#include "pendrix/app.h"

namespace GrixZylAccess {

template <class Operation>
void RunSessionCall(ErrorRecord **error, Operation &&operation) noexcept
{
   ErrorRecord *record = nullptr;
   {
      Pendrix::Ref<Pendrix::System::Scheduler> scheduler =
         Pendrix::Service::GetApp()->GetScheduler();
      Pendrix::System::Scheduler::AutoLock lock(*scheduler);
      try {
         std::forward<Operation>(operation)();
      } catch (...) {
         CallFailure failure = TranslateCurrentException();
         record = NewErrorRecord(failure.code, failure.message);
      }
   }
   StoreErrorRecord(error, record);
}

/*
 * Writes an exported function's entry line at level 5 on the application's logger; %1 is
 * the function's name. A failure to log never ends the call.
 */
template <class... Args>
void LogEntry(std::string_view format, const char *function, const Args &...args) noexcept
{
   try {
      Pendrix::Service::GetApp()->GetLogger()->Log(Pendrix::Service::kLogInfo, format, function,
                                                   args...);
   } catch (...) {
   }
}

} // namespace GrixZylAccess

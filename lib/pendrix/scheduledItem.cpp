/*
 * Scheduled items: the claim that decides between running and cancelling.
 */
#include "pendrix/scheduledItem.h"

namespace Pendrix::System {

bool ScheduledItem::Cancel()
{
   State expected = State::Pending;
   // Cancel and Claim both swap from Pending, so just one can win, and the winner alone touches
   // mFunction without a lock.
   if (!mState.compare_exchange_strong(expected, State::Cancelled, std::memory_order_acq_rel)) {
      return false;
   }
   // The local destroys the captures on return, when mFunction is already empty.
   Function released = std::move(mFunction);
   mFunction = nullptr;
   return true;
}

bool ScheduledItem::Claim(Function *function)
{
   State expected = State::Pending;
   if (!mState.compare_exchange_strong(expected, State::Running, std::memory_order_acq_rel)) {
      return false;
   }
   *function = std::move(mFunction);
   mFunction = nullptr;
   return true;
}

} // namespace Pendrix::System

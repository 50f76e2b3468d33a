/*
 * One run of a function that a Scheduler will make after a delay.
 *
 * States: Pending until its time comes, then Running (handed to a worker and run), then
 * Done; or Cancelled, when Cancel() came first or the scheduler was shut down before it
 * ran. Whoever moves the item out of Pending owns its function: the worker runs it and
 * releases it there, a cancel releases it at once, so whatever the function holds is let go
 * as soon as the item can no longer run.
 */
#pragma once

#include <atomic>
#include <functional>

#include "pendrix/object.h"

namespace Pendrix::System {

class ScheduledItem : public ObjectImpl {
public:
   using Function = std::function<void(ScheduledItem &)>;
   enum class State { Pending, Running, Done, Cancelled };

   /*
    * True when the item was still pending: it will never run. False when it already runs,
    * ran or was cancelled; a cancel does not wait for a run in progress.
    */
   bool Cancel();
   State GetState() const { return mState.load(std::memory_order_acquire); }

private:
   friend class Scheduler;
   friend class ScheduledItemRun;

   explicit ScheduledItem(Function function) : mFunction(std::move(function)) {}
   /* Pending to Running; hands the function out. */
   bool Claim(Function *function);
   void SetState(State state) { mState.store(state, std::memory_order_release); }

   std::atomic<State> mState{State::Pending};
   Function mFunction;
};

} // namespace Pendrix::System

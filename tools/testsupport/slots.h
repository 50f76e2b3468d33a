/*
 * A counting gate for tests and benchmarks that keep a number of asynchronous requests in
 * flight: Take before issuing one, Give from its completion. Header-only, so that benchmarks
 * use it without the test-support library.
 */
#pragma once

#include <condition_variable>
#include <mutex>

namespace GzaTest {

class Slots {
public:
   explicit Slots(int n) : mFree(n) {}
   void Take()
   {
      std::unique_lock<std::mutex> hold(mLock);
      mCond.wait(hold, [&] { return mFree > 0; });
      mFree--;
   }
   /* ok false records a failed request (Failed). */
   void Give(bool ok = true)
   {
      std::lock_guard<std::mutex> hold(mLock);
      mFree++;
      mFailed = mFailed || !ok;
      mCond.notify_all();
   }
   bool Failed()
   {
      std::lock_guard<std::mutex> hold(mLock);
      return mFailed;
   }

private:
   std::mutex mLock;
   std::condition_variable mCond;
   int mFree;
   bool mFailed = false;
};

} // namespace GzaTest

/*
 * Worker thread pool.
 *
 * Each worker belongs to a generation; Shutdown moves to the next one, and a worker whose
 * generation has passed ends. That lets a worker that shut its own pool down (and so was
 * detached rather than joined) leave cleanly, while the pool starts a new set of workers
 * for later work.
 */
#include "pendrix/threadPool.h"

#include <exception>

#include "base/log.h"
#include "pendrix/logger.h"

namespace Pendrix::System {

namespace {

thread_local const ThreadPool *tCurrentPool = nullptr;

void RunTask(const std::function<void()> &task)
{
   try {
      task();
   } catch (const std::exception &e) {
      Service::Logger::sDefaultLogger->Log(Service::kLogWarning,
                                          "Worker thread task failed: %1", e.what());
   } catch (...) {
      Service::Logger::sDefaultLogger->Log(Service::kLogWarning,
                                          "Worker thread task failed with an unknown exception");
   }
}

} // namespace

ThreadPool::ThreadPool(size_t threadCount) : mThreadCount(threadCount > 0 ? threadCount : 1) {}

ThreadPool::~ThreadPool()
{
   if (IsWorkerThread()) {
      Panic("ThreadPool: destroyed on one of its own threads\n");
   }
   Shutdown();
}

bool ThreadPool::Post(std::function<void()> task)
{
   {
      std::lock_guard<std::mutex> guard(mMutex);
      if (mStopping) {
         return false;
      }
      mTasks.push_back(std::move(task));
      if (mWorkers.empty()) {
         for (size_t i = 0; i < mThreadCount; i++) {
            mWorkers.emplace_back(&ThreadPool::WorkerLoop, this, mGeneration);
         }
      }
   }
   mWake.notify_one();
   return true;
}

void ThreadPool::Shutdown()
{
   std::lock_guard<std::mutex> shutdownGuard(mShutdownMutex);
   std::deque<std::function<void()>> dropped;
   std::vector<std::thread> workers;
   {
      std::lock_guard<std::mutex> guard(mMutex);
      mStopping = true;
      mGeneration++;
      dropped.swap(mTasks);
      workers.swap(mWorkers);
   }
   mWake.notify_all();
   for (std::thread &worker : workers) {
      if (worker.get_id() == std::this_thread::get_id()) {
         worker.detach(); /* this task's own thread: it ends after the task returns */
      } else {
         worker.join();
      }
   }
   dropped.clear();
   std::lock_guard<std::mutex> guard(mMutex);
   mStopping = false;
}

bool ThreadPool::IsWorkerThread() const
{
   return tCurrentPool == this;
}

void ThreadPool::WorkerLoop(uint64_t generation)
{
   tCurrentPool = this;
   std::unique_lock<std::mutex> lock(mMutex);
   for (;;) {
      mWake.wait(lock, [&] { return generation != mGeneration || !mTasks.empty(); });
      if (generation != mGeneration) {
         break;
      }
      std::function<void()> task = std::move(mTasks.front());
      mTasks.pop_front();
      lock.unlock();
      RunTask(task);
      task = nullptr;
      lock.lock();
   }
   tCurrentPool = nullptr;
}

} // namespace Pendrix::System

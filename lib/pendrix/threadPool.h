/*
 * The runtime's worker thread pool: a fixed number of threads that run posted tasks in the
 * order they were posted.
 *
 * Threads start with the first task, so a process that never posts has none. Shutdown
 * waits for the tasks that are running, drops the ones still queued and ends the threads;
 * tasks posted while it runs are refused. After it the pool is idle, and new work starts
 * fresh threads. A task may shut its own pool down; the pool must not be destroyed (its last
 * reference released) on one of its own threads, which panics.
 */
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pendrix/object.h"

namespace Pendrix::System {

class ThreadPool : public ObjectImpl {
public:
   explicit ThreadPool(size_t threadCount);
   ~ThreadPool() override;

   /* Queues the task; false, dropping it, while the pool is shutting down. */
   bool Post(std::function<void()> task);
   void Shutdown();

   /* True on one of this pool's threads. */
   bool IsWorkerThread() const;
   size_t GetThreadCount() const { return mThreadCount; }

private:
   void WorkerLoop(uint64_t generation);

   const size_t mThreadCount;
   std::mutex mShutdownMutex; /* one shut-down at a time */
   std::mutex mMutex;
   std::condition_variable mWake;
   std::deque<std::function<void()>> mTasks;
   std::vector<std::thread> mWorkers;
   uint64_t mGeneration = 0; /* a shut-down ends the workers of the generation before it */
   bool mStopping = false;
};

} // namespace Pendrix::System

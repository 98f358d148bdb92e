// Threads for request handlers: each job starts at once on a thread of its own, reusing an idle
// thread when there is one and starting a new one otherwise, so a burst never waits for a free
// thread and there is no limit on how many jobs run together. A thread left idle for the idle
// time ends.
// A job goes to the thread that became idle last and wakes that thread alone: it is the one most
// likely still warm on a CPU, and the others sleep on until their idle time ends them.
// A caller that knows a job is coming can have that thread woken ahead of it, so that the
// waking, which costs more than the job's hand-over, runs while the caller makes the job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

// How long an idle request thread waits for its next job before it ends.
inline constexpr std::chrono::milliseconds kRequestThreadIdleTime{10000};

class RequestThreads {
 public:
  using Job = std::move_only_function<void()>;

  explicit RequestThreads(std::chrono::milliseconds idle_time = kRequestThreadIdleTime);
  // Waits for every running job, then ends the threads.
  ~RequestThreads();
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // Starts job at once. Throws std::system_error when no thread can be started; the job then
  // does not run. A job must not throw.
  void run(Job job);

  // Wakes the thread that the next run hands its job to, when there is an idle one and none is
  // woken ahead yet; end_wake_ahead makes it idle again when no job came. Its idle time runs on:
  // once that ends, so does the thread, and the next job starts a new one.
  void wake_ahead();
  void end_wake_ahead();

  // Threads alive now, idle or running a job; and those of them that are idle.
  std::size_t size();
  std::size_t idle();

 private:
  struct Thread {
    std::thread thread;
    std::condition_variable wake;  // of this thread alone, so a job wakes no other
    Job job;                       // handed over while the thread is idle
    bool finished = false;
  };

  void serve(Thread* self, Job job);
  // Joins the threads that have ended; called with the mutex held, joins without it.
  void reap(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds idle_time_;
  std::mutex mutex_;
  std::vector<Thread*> idle_;  // threads waiting for a job, the latest to become idle last
  Thread* ahead_ = nullptr;    // taken from idle_ by wake_ahead for the next job
  std::list<Thread> threads_;
  bool stopping_ = false;
};

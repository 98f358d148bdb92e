#include "tovra/workers.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "logger/log.hpp"

namespace tovra {

struct Workers::State {
  State(std::size_t maxThreads, std::size_t capacity) : maxThreads(maxThreads), capacity(capacity) {}
  const std::size_t maxThreads;
  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;  // started and not ended
  std::size_t idle = 0;     // started and not running a job
  bool closed = false;
};

namespace {

// A thread counts as idle from its start until it takes a job, and again after each job.
void Run(const std::shared_ptr<Workers::State>& s) {
  std::unique_lock lock(s->mu);
  while (true) {
    s->cv.wait(lock, [&] { return s->closed || !s->jobs.empty(); });
    --s->idle;
    if (s->jobs.empty()) break;
    std::function<void()> job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logger::Log().Errorf("worker job failed: %s", std::string(e.what()));
    } catch (...) {
      logger::Log().Errorf("worker job failed");
    }
    // Whatever the job held goes before the thread counts as free again.
    job = nullptr;
    lock.lock();
    ++s->idle;
  }
  --s->threads;
}

}  // namespace

Workers::Workers(std::size_t threads, std::size_t capacity)
    : state_(std::make_shared<State>(threads > 0 ? threads : 1, capacity)) {}

Workers::~Workers() { Close(); }

bool Workers::Post(std::function<void()> job) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  // Jobs an idle or a not yet started thread will take at once do not count as waiting.
  if (s.closed || s.jobs.size() >= s.capacity + s.idle + (s.maxThreads - s.threads)) return false;
  s.jobs.push_back(std::move(job));
  // Each idle thread takes one of the queued jobs; a thread is added for a job left over.
  if (s.jobs.size() > s.idle && s.threads < s.maxThreads) {
    try {
      std::thread([state = state_] { Run(state); }).detach();
      ++s.threads;
      ++s.idle;
    } catch (const std::system_error& e) {
      // The threads already running take the job in their turn.
      logger::Log().Errorf("worker thread not started: %s", std::string(e.what()));
      if (s.threads == 0) {
        s.jobs.pop_back();
        return false;
      }
    }
  }
  s.cv.notify_one();
  return true;
}

void Workers::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

std::size_t Workers::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace tovra

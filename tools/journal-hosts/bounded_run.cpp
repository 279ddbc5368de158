#include "bounded_run.hpp"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace journal_hosts {

BoundedOutcome run_bounded(const corvel_test::Invocation& invocation, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  corvel_test::Child child(invocation);
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::atomic<bool> overran = false;
  std::jthread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_until(lock, start + limit, [&] { return done; })) {
      overran = true;
      kill(child.pid(), SIGKILL);
    }
  });
  BoundedOutcome result{.outcome = child.wait()};
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
  watchdog.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.overran = overran;
  return result;
}

}  // namespace journal_hosts

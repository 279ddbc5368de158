// The listener's card-call thread: the jobs run in order, off the caller's thread, and a full
// queue refuses a job at once instead of holding up whoever posts it (the store thread).

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "verbs/listen_card_calls.hpp"

namespace corvel_dingtalk {
namespace {

TEST(CardCalls, AFullQueueRefusesAtOnceAndTheRestRunInOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_running;
  std::mutex mutex;
  std::vector<int> ran;
  std::thread::id poster = std::this_thread::get_id();
  bool off_the_poster = true;
  {
    CardCalls calls(std::make_unique<comms_adapter::dingtalk::Api>("id", "secret", comms_adapter::dingtalk::ApiOptions{}),
                    2);
    ASSERT_TRUE(calls.post("the first", [&](comms_adapter::dingtalk::Api&) {
      first_running.set_value();
      released.wait();
    }));
    first_running.get_future().wait();  // the first runs: the queue holds the next two
    for (int n = 1; n <= 3; ++n) {
      const bool queued = calls.post("job " + std::to_string(n), [&, n](comms_adapter::dingtalk::Api&) {
        std::lock_guard lock(mutex);
        ran.push_back(n);
        off_the_poster = off_the_poster && std::this_thread::get_id() != poster;
      });
      EXPECT_EQ(queued, n <= 2) << "job " << n;
    }
    release.set_value();
  }  // the destructor lets what is queued run
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_TRUE(off_the_poster);
}

}  // namespace
}  // namespace corvel_dingtalk

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "verbs/listen_recorder.hpp"

// The thread that writes `listen`'s hold into the journal, so that a slow disk or another
// process's lock never keeps the socket from handing messages over.
//
// Group commit without waiting for company: a message that arrives while no store is under way
// is stored at once; what arrives during a store goes into the next one, which begins as soon as
// that store has committed. A quiet stream pays a commit a message, a busy one shares each commit
// among everything that came during the one before.
namespace corvel_dingtalk {

class StoreThread {
 public:
  struct Intervals {
    std::chrono::microseconds gather;  // from the end of one store to the start of the next
    // The same, after a store that failed; one that only met another writer's lock (which it
    // waited for already) begins again at once, and says so only once this has passed.
    std::chrono::milliseconds retry;
  };
  // `refill` moves what waits for the hold into it, within its room (the channel's inbox); it runs
  // under this object's lock, so never twice at once, on the thread that calls `arrived` and on
  // the store thread after each store. `after_store`, when given, runs on the store thread alone
  // after each store, outside the lock: work that may block (the taps on cards, which call
  // DingTalk) and so must never run on the socket's thread.
  StoreThread(Recorder& recorder, Intervals intervals, std::function<void()> refill,
              std::function<void()> after_store = {});
  // Stops the thread (see `stop`).
  ~StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  // Messages are waiting: refills the hold and asks for a store. Any thread; nothing once stopped.
  void arrived();

  // Waits for a store under way to end and ends the thread; the hold keeps whatever was not
  // stored, and `arrived` does nothing from then on.
  void stop();

 private:
  void run();

  Recorder& recorder_;
  Intervals intervals_;
  std::function<void()> refill_;
  std::function<void()> after_store_;
  std::mutex mutex_;
  std::condition_variable poked_or_stopping_;
  bool poked_ = false;     // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts once everything above exists
};

}  // namespace corvel_dingtalk

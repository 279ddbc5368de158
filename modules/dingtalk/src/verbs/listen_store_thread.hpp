#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "verbs/listen_recorder.hpp"

// The thread that writes `listen`'s hold into the journal, so that a slow disk or another
// process's lock never keeps the loop from taking messages out of the channel.
//
// Stores begin at least `gather` apart: under a steady stream each commit (and its fsync) takes
// everything that arrived meanwhile, instead of one message each. A message that arrives after a
// quiet spell is stored at once, and so is the next batch of a backlog.
namespace corvel_dingtalk {

class StoreThread {
 public:
  struct Intervals {
    std::chrono::milliseconds gather;  // from the end of one store to the start of the next
    std::chrono::milliseconds retry;   // the same, after a store that failed
  };
  StoreThread(Recorder& recorder, Intervals intervals);
  // Waits for a store under way to end; the hold keeps whatever was not stored.
  ~StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  // Asks for a store of everything held; any thread.
  void poke();

 private:
  void run();

  Recorder& recorder_;
  Intervals intervals_;
  std::mutex mutex_;
  std::condition_variable poked_or_stopping_;
  bool poked_ = false;     // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts once everything above exists
};

}  // namespace corvel_dingtalk

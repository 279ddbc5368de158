#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "verbs/listen_recorder.hpp"

// The thread that writes `listen`'s hold into the journal, so that a slow disk or another
// process's lock never keeps the loop from taking messages out of the channel.
namespace corvel_dingtalk {

class StoreThread {
 public:
  // `retry_interval`: after a failed store, pokes are ignored until this much time has passed.
  StoreThread(Recorder& recorder, std::chrono::milliseconds retry_interval);
  // Waits for a store under way to end; the hold keeps whatever was not stored.
  ~StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  // Asks for a store of everything held; any thread.
  void poke();

 private:
  void run();

  Recorder& recorder_;
  std::chrono::milliseconds retry_interval_;
  std::mutex mutex_;
  std::condition_variable poked_or_stopping_;
  bool poked_ = false;     // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts once everything above exists
};

}  // namespace corvel_dingtalk

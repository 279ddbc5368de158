#pragma once

#include <signal.h>

#include <initializer_list>

namespace corvel_dingtalk {

// Threads started while this lives never take the signals it blocks (all of them, or `signals`):
// those reach the threads that wait for them, and the others' system calls are never interrupted.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    block(all);
  }
  explicit SignalsBlocked(std::initializer_list<int> signals) {
    sigset_t chosen;
    sigemptyset(&chosen);
    for (int signal : signals) sigaddset(&chosen, signal);
    block(chosen);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  void block(const sigset_t& signals) { pthread_sigmask(SIG_BLOCK, &signals, &previous_); }

  sigset_t previous_;
};

}  // namespace corvel_dingtalk

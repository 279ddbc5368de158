#pragma once

#include "journal/open_cards.hpp"

// Who writes a card, in a form that another process (a listener) can check without trusting it:
// the host's name, the pid, and the process's start as the kernel counts it, together with the
// machine it counts on (the boot, and on Linux the pid namespace). A pid used again by another
// process has another start, and a machine that shares the host's name (a container, a clone) has
// another boot or namespace, so neither passes for the writer.
//
// What a journal row says of a writer is another process's word: it is only compared, never used
// to act on a process. No signal is sent to anyone.
namespace corvel_dingtalk {

// This process. `start` is empty where the platform cannot say when a process started
// (CORVEL_HAVE_PROC_PID_STAT, CORVEL_HAVE_KERN_PROC_PID): such a writer is judged by its silence alone.
CardWriter this_writer();

enum class WriterState {
  Running,  // the very process runs on this machine
  Gone,     // it ran on this machine and has ended (its pid is free, or another process's)
  Unknown,  // another machine's, a record that cannot be read, or a platform that cannot tell
};

// What became of `writer`, judged only when it ran on this machine.
WriterState writer_state(const CardWriter& writer);

}  // namespace corvel_dingtalk

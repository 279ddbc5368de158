#include "verbs/listen.hpp"

#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <variant>
#include <vector>

#include "args.hpp"
#include "comms_adapter/dingtalk/stream.hpp"
#include "corvel_core/text.hpp"
#include "credentials.hpp"
#include "journal/messages.hpp"
#include "logging.hpp"
#include "runtime.hpp"

namespace corvel_dingtalk {
namespace {

using comms_adapter::Down;
using comms_adapter::Inbound;
using comms_adapter::dingtalk::DingTalkChannel;

constexpr std::size_t PRINTED_CHARACTERS = 80;

// Messages taken from the channel and not yet committed to the journal. A batch whose
// transaction cannot begin or commit stays here for the next cycle.
class Recorder {
 public:
  Recorder(sqlite::Database journal, bool quiet) : journal_(std::move(journal)), quiet_(quiet) {}

  void take(std::vector<Inbound> messages) {
    pending_.insert(pending_.end(), std::make_move_iterator(messages.begin()),
                    std::make_move_iterator(messages.end()));
  }

  // One transaction for everything pending; the lines are printed once it has committed.
  void store() {
    if (pending_.empty()) return;
    auto batch = sqlite::Transaction::begin(journal_, sqlite::Transaction::Kind::Deferred);
    if (!batch) {
      log().error("opening batch transaction: {}", batch.error());
      return;
    }
    std::string lines;
    for (const Inbound& message : pending_) {
      auto stored = store_message(journal_, message);
      if (!stored) {
        // A row that cannot be written now (a lock held past the busy timeout, a full disk)
        // is not dropped: the whole batch rolls back and is tried again next cycle.
        log().error("store failed: {}", stored.error());
        return;
      }
      if (*stored && !quiet_) lines += line_for(message);
    }
    if (auto committed = batch->commit(); !committed) {
      log().error("committing batch: {}", committed.error());
      return;  // the transaction rolls back; the batch is tried again next cycle
    }
    pending_.clear();
    std::fputs(lines.c_str(), stderr);
  }

 private:
  static std::string line_for(const Inbound& message) {
    const auto* text = std::get_if<comms_adapter::Text>(&message.body);
    std::string line = "← " + message.from.display.value_or(message.from.id) + ": ";
    line += corvel_core::text::first_characters(text ? text->text : "", PRINTED_CHARACTERS);
    return line + "\n";
  }

  sqlite::Database journal_;
  bool quiet_;
  std::vector<Inbound> pending_;
};

// Drains what the channel has queued into the recorder. An overflow is reported by a failed
// receive that leaves the queue in place; the queue is then taken at once, so that a flood
// costs only what the inbox could not hold, not every message that arrives until it ends.
void drain(DingTalkChannel& channel, Recorder& recorder) {
  constexpr int ATTEMPTS = 3;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    auto received = block_on(channel.receive(std::nullopt));
    if (received) {
      recorder.take(std::move(received->messages));
      return;
    }
    log().warn("{}", received.error().render());
  }
}

// SIGTERM and SIGINT are blocked in every thread (the channel's thread inherits the mask) and
// taken only by the one-second wait, so a stop never lands in the middle of a transaction.
sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// Waits one second; true when a stop signal arrived instead.
bool stop_requested_within_a_second(const sigset_t& signals) {
  timespec second{1, 0};
  return sigtimedwait(&signals, nullptr, &second) > 0;
}

VerbResult listen_on(DingTalkChannel& channel, Recorder& recorder, const std::filesystem::path& journal) {
  auto preflight = block_on(channel.health());
  if (const auto* down = std::get_if<Down>(&preflight)) {
    if (down->reason.starts_with("credentials refused")) {
      return std::unexpected("credentials check failed: " + down->reason);
    }
    log().warn("pre-flight check: {} — starting anyway; the reconnect loop rides out transport weather", down->reason);
  }
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  channel.connect();
  std::fprintf(stderr, "listening (stream mode); messages → %s\n", journal.c_str());

  VerbResult result = 0;
  for (;;) {
    drain(channel, recorder);
    recorder.store();
    auto health = block_on(channel.health());
    if (const auto* down = std::get_if<Down>(&health)) {
      result = std::unexpected(down->reason);
      break;
    }
    if (stop_requested_within_a_second(signals)) break;
  }
  // The socket stops first, so nothing is acknowledged after the last drain: everything DingTalk
  // was told had arrived reaches the journal before the process ends.
  channel.disconnect();
  drain(channel, recorder);
  recorder.store();
  return result;
}

}  // namespace

VerbResult listen(const Args& args) {
  const bool quiet = has_flag(args, "--quiet");
  auto robot = credentials();
  if (!robot) return std::unexpected(robot.error());
  auto path = messages_path();
  if (!path) return std::unexpected(path.error());
  auto journal = open_messages(*path);
  if (!journal) return std::unexpected(journal.error());

  Recorder recorder(std::move(*journal), quiet);
  DingTalkChannel channel(robot->client_id, robot->client_secret);
  return listen_on(channel, recorder, *path);
}

}  // namespace corvel_dingtalk

#include "verbs/listen.hpp"

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "args.hpp"
#include "card_watch_settings.hpp"
#include "clock.hpp"
#include "comms_adapter/dingtalk/stream.hpp"
#include "credentials.hpp"
#include "journal/listeners.hpp"
#include "journal/messages.hpp"
#include "logging.hpp"
#include "robot.hpp"
#include "runtime.hpp"
#include "signals_blocked.hpp"
#include "verbs/listen_card_calls.hpp"
#include "verbs/listen_deadlines.hpp"
#include "verbs/listen_open_cards.hpp"
#include "verbs/listen_reactions.hpp"
#include "verbs/listen_recorder.hpp"
#include "verbs/listen_store_thread.hpp"
#include "verbs/listen_taps.hpp"

namespace corvel_dingtalk {
namespace {

namespace net = boost::asio;
using comms_adapter::Down;
using comms_adapter::dingtalk::DingTalkChannel;
using Clock = std::chrono::steady_clock;

// How long one store waits for another process's write lock before it gives up and the next
// begins (at once: another writer's lock is no failure to pause for); short, so that a stop never
// waits long for a store under way.
constexpr int STORE_BUSY_TIMEOUT_MS = 100;
// The same for the taps on cards, which are few: a tap that cannot be journaled waits for the
// next turn, unacknowledged.
constexpr int TAP_BUSY_TIMEOUT_MS = 500;
// Each step of a call of the helper threads (a card update, an old reaction taken back): a stop
// waits for one such call at most.
constexpr auto HELPER_STEP_TIMEOUT = std::chrono::seconds(3);
// From the end of one store to the start of the next, unless CORVEL_DINGTALK_COMMIT_DELAY_US says
// otherwise: none, so that a message is acknowledged as soon as the disk allows; a busy stream
// still shares each commit among everything that came during the one before. A longer pause trades
// acknowledgement time for fewer commits (docs/performance.md has the curve).
constexpr const char* COMMIT_DELAY_VARIABLE = "CORVEL_DINGTALK_COMMIT_DELAY_US";
constexpr std::chrono::microseconds DEFAULT_COMMIT_DELAY{0};
constexpr std::uint64_t MAX_COMMIT_DELAY_US = 1'000'000;
// After a failed store, arrivals are only taken into memory until this much time has passed.
constexpr auto STORE_RETRY_INTERVAL = std::chrono::seconds(1);
// The health check's period when nothing else wakes the loop.
constexpr auto HEALTH_INTERVAL = std::chrono::seconds(1);
// How often the open cards are looked at for a writer that is gone.
constexpr auto OPEN_CARDS_INTERVAL = std::chrono::seconds(5);

std::expected<std::chrono::microseconds, std::string> commit_delay() {
  const char* text = std::getenv(COMMIT_DELAY_VARIABLE);
  if (text == nullptr || *text == '\0') return DEFAULT_COMMIT_DELAY;
  const auto micros = whole_number(text, 0, MAX_COMMIT_DELAY_US);
  if (!micros) {
    return std::unexpected(std::string(COMMIT_DELAY_VARIABLE) + " must be a whole number of microseconds from 0 to " +
                           std::to_string(MAX_COMMIT_DELAY_US));
  }
  return std::chrono::microseconds(*micros);
}

// Moves what the channel has queued into the recorder, when the hold has room for a whole inbox.
// Otherwise the messages stay in the channel, whose socket stops reading once its inbox is full:
// a journal that cannot be written holds up the stream, and acknowledges nothing meanwhile.
// Each message is journaled under the robot this listener serves.
void drain(DingTalkChannel& channel, Recorder& recorder, const std::string& robot) {
  if (recorder.room() < comms_adapter::dingtalk::INBOX_CAPACITY) return;
  auto deliveries = channel.take_deliveries();
  if (!robot.empty()) {
    for (auto& delivery : deliveries) delivery.message.robot = robot;
  }
  recorder.take(std::move(deliveries));
}

// The loop's one thread: the link's changes, the stop signals and the health tick come through
// here. Messages do not: the socket thread hands each one to the store thread as it arrives (see
// listen_on). A stop signal is only a flag here: it never interrupts a transaction.
class Loop {
 public:
  explicit Loop(DingTalkChannel& channel) : channel_(channel), stops_(io_, SIGTERM, SIGINT, SIGHUP) {
    stops_.async_wait([this](const boost::system::error_code& error, int) { stopped_ = !error; });
    channel_.on_change([this] { net::post(io_, [this] { woken_ = true; }); });
  }
  // Stops the socket task first (if the run has not), so that no waker call is under way when
  // they go, whatever way the run ends.
  ~Loop() {
    channel_.disconnect();
    channel_.on_change({});
    channel_.on_arrival({});
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Returns once the link changed, a stop signal came, or a health interval has passed.
  void wait() { (void)wait_for_wake(HEALTH_INTERVAL); }

  bool stopped() const { return stopped_; }

 private:
  // Whether the channel woke the loop (and no stop signal came) before `interval` passed.
  bool wait_for_wake(Clock::duration interval) {
    bool elapsed = false;
    net::steady_timer tick(io_, interval);
    tick.async_wait([&elapsed](const boost::system::error_code&) { elapsed = true; });
    while (!elapsed && !woken_ && !stopped_) io_.run_one();
    tick.cancel();
    while (!elapsed) io_.run_one();  // the tick's handler, before the timer goes
    return !stopped_ && std::exchange(woken_, false);
  }

  DingTalkChannel& channel_;
  net::io_context io_{1};
  net::signal_set stops_;
  bool woken_ = false;
  bool stopped_ = false;
};

// When the loop notes a heartbeat: as soon as the stream is connected (so a restarted listener
// shows up at once), then every HEARTBEAT_INTERVAL while it stays connected.
class HeartbeatSchedule {
 public:
  bool due(bool connected, Clock::time_point now) {
    if (!connected) {
      last_.reset();
      return false;
    }
    if (last_ && now - *last_ < HEARTBEAT_INTERVAL) return false;
    last_ = now;
    return true;
  }

 private:
  std::optional<Clock::time_point> last_;
};

// The probe's "credentials refused: credentials refused ({code}): {message}" as one statement that
// says where the credentials come from.
std::string refused_credentials(std::string_view probe, const std::string& robot) {
  constexpr std::string_view REFUSED = "credentials refused";
  std::string_view detail = probe.substr(probe.rfind(REFUSED) + REFUSED.size());
  if (detail.starts_with(":")) detail.remove_prefix(1);
  if (detail.starts_with(" ")) detail.remove_prefix(1);
  const CredentialLookup id = client_id_of(robot);
  const CredentialLookup secret = client_secret_of(robot);
  return "DingTalk refused the robot's credentials " + std::string(detail) + " — check " + id.variable + " and " +
         secret.variable + ", or what the secrets command gives for " + id.first_key + " and " + secret.first_key;
}

// A session failure ends the run; the socket task's "; retrying" is not what happens here.
std::string stopping(std::string reason) {
  constexpr std::string_view RETRYING = "; retrying";
  if (reason.ends_with(RETRYING)) reason.resize(reason.size() - RETRYING.size());
  return reason + "; stopping: run it under a service manager to restart";
}

// The final store, after the socket has stopped: retried until the deadline; what still cannot be
// stored goes to standard error as JSON lines, and the run fails with their count.
VerbResult store_the_rest(Recorder& recorder, VerbResult result) {
  auto stored = recorder.store_before(Clock::now() + LISTEN_FINAL_STORE_DEADLINE);
  recorder.sign_off();
  if (stored) return result;
  const std::size_t count = recorder.spill();
  std::string failure = std::to_string(count) + " message(s) could not be stored in the journal (" + stored.error() +
                        "); each is on standard error above as a JSON line";
  if (!result) failure = result.error() + "; " + failure;
  return std::unexpected(failure);
}

VerbResult listen_on(DingTalkChannel& channel, Recorder& recorder, TapDesk& taps, CardCalls& card_calls,
                     AbandonedCards& abandoned, ReactionSweeper& sweeper, const std::filesystem::path& journal,
                     std::chrono::microseconds delay, const std::string& robot) {
  auto preflight = block_on(channel.health());
  if (const auto* down = std::get_if<Down>(&preflight)) {
    if (down->reason.starts_with("credentials refused")) {
      return std::unexpected(refused_credentials(down->reason, robot));
    }
    log().warn("pre-flight check: {} — starting anyway; the reconnect loop rides out transport weather", down->reason);
  }
  std::optional<StoreThread> stores;
  Loop loop(channel);  // after the store thread: goes first, with the socket task
  {
    // What stops `listen` as a request (a service manager's SIGTERM, Ctrl-C's SIGINT, a closed
    // terminal's SIGHUP) reaches the loop's thread, which waits for it.
    const SignalsBlocked in_the_new_threads{SIGTERM, SIGINT, SIGHUP};
    stores.emplace(recorder, StoreThread::Intervals{delay, STORE_RETRY_INTERVAL},
                   [&channel, &recorder, &robot] { drain(channel, recorder, robot); },
                   [&channel, &taps] { taps.take(channel.take_taps()); });
    channel.on_arrival([&stores] { stores->arrived(); });
    channel.connect();
  }
  std::fprintf(stderr, "listening (stream mode); messages → %s\n", journal_name(journal).c_str());

  VerbResult result = 0;
  HeartbeatSchedule heartbeats;
  auto next_card_look = Clock::now();
  while (!loop.stopped()) {
    if (heartbeats.due(std::holds_alternative<comms_adapter::dingtalk::LinkLive>(channel.link()), Clock::now())) {
      recorder.connected_at(now_secs());
    }
    if (Clock::now() >= next_card_look) {
      next_card_look = Clock::now() + OPEN_CARDS_INTERVAL;
      card_calls.post("looking for abandoned cards", [&abandoned](comms_adapter::dingtalk::Api& api) { abandoned.sweep(api); });
    }
    stores->arrived();  // the heartbeat, and whatever the inbox kept while the hold was full
    auto health = channel.link_health();
    if (const auto* down = std::get_if<Down>(&health)) {
      result = std::unexpected(stopping(down->reason));
      break;
    }
    loop.wait();
  }
  stores->stop();  // a store under way ends before the last one begins; arrivals stay in the inbox
  sweeper.stop();  // after its call under way, beside the last store
  // The socket stays open for the last store, so that its acknowledgements still go out; what
  // arrives after this drain is never acknowledged, and DingTalk pushes it again elsewhere.
  drain(channel, recorder, robot);
  taps.take(channel.take_taps());
  result = store_the_rest(recorder, std::move(result));
  channel.disconnect();
  return result;
}

}  // namespace

VerbResult listen(const Args& args) {
  const auto echo = has_flag(args, "--quiet") ? Recorder::Echo::Quiet : Recorder::Echo::Lines;
  const auto robot_name = robot_from_environment();
  if (!robot_name) return std::unexpected(robot_name.error());
  auto robot = credentials(*robot_name);
  if (!robot) return std::unexpected(robot.error());
  const auto delay = commit_delay();
  if (!delay) return std::unexpected(delay.error());
  const auto card_watch = CardWatchSettings::from_environment();
  if (!card_watch) return std::unexpected(card_watch.error());
  auto reactions = ReactionSettings::from_environment();
  if (!reactions) return std::unexpected(reactions.error());
  auto path = messages_path();
  if (!path) return std::unexpected(path.error());
  auto journal = open_messages(*path, JournalAccess::Write);
  if (!journal) return std::unexpected(journal.error());
  journal->set_busy_timeout(STORE_BUSY_TIMEOUT_MS);
  // Each acknowledgement waits for its store's commit: no commit of this connection also
  // checkpoints the log.
  journal->keep_up_apart();

  DingTalkChannel channel(robot->client_id, robot->client_secret, comms_adapter::dingtalk::Acknowledge::WhenStored);
  Recorder recorder(
      std::move(*journal), echo,
      [&channel](std::vector<comms_adapter::dingtalk::Receipt> receipts) { channel.acknowledge(std::move(receipts)); },
      {}, this_listener_key(*robot_name));  // the recorder's heartbeat key
  // The taps on cards, and the old reactions, are journaled on connections of their own, beside
  // the messages' stores.
  const auto open_tap_journal = [journal_path = *path]() -> std::expected<sql::Database, std::string> {
    auto opened = open_messages(journal_path, JournalAccess::Write, Clock::now() + HELPER_JOURNAL_PATIENCE);
    if (!opened) return opened;
    opened->set_busy_timeout(TAP_BUSY_TIMEOUT_MS);
    opened->bound_waits_by(std::nullopt);  // the bound was the connecting's; each user bounds its own
    return opened;
  };
  const std::string listener = this_listener_key(*robot_name);
  auto helper_api = comms_adapter::dingtalk::ApiOptions::from_environment();
  helper_api.step_timeout = HELPER_STEP_TIMEOUT;
  const auto helper_client = [&robot, &helper_api] {
    return std::make_unique<comms_adapter::dingtalk::Api>(robot->client_id, robot->client_secret, helper_api);
  };
  // The card-call thread looks at the open cards on a connection of its own.
  AbandonedCards abandoned(open_tap_journal, *card_watch, listener, *robot_name);
  std::optional<CardCalls> card_calls;
  std::optional<ReactionSweeper> sweeper;
  {
    // The helper threads take no stop signal: the main thread's loop does.
    const SignalsBlocked in_the_helper_threads{SIGTERM, SIGINT, SIGHUP};
    card_calls.emplace(helper_client());
    sweeper.emplace(open_tap_journal, helper_client(), std::move(*reactions), listener, *robot_name);
  }
  TapDesk taps(open_tap_journal, *card_calls, AskSettings::from_environment(), card_watch->stop_action,
               [&channel](std::vector<comms_adapter::dingtalk::Receipt> receipts) {
                 channel.acknowledge(std::move(receipts));
               });
  return listen_on(channel, recorder, taps, *card_calls, abandoned, *sweeper, *path, *delay, *robot_name);
}

}  // namespace corvel_dingtalk

#include "verbs/card_writer.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <variant>

#include "comms_adapter/dingtalk/card_markdown.hpp"
#include "comms_adapter/dingtalk/card_pacer.hpp"
#include "comms_adapter/dingtalk/robot_message.hpp"
#include "streamed_input.hpp"
#include "verbs/card_endings.hpp"
#include "verbs/card_record.hpp"

namespace corvel_dingtalk {
namespace {

namespace net = boost::asio;
namespace dingtalk = comms_adapter::dingtalk;
using dingtalk::CardPacer;
using dingtalk::StreamEnd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// A finalising call is made this many times at most, the pause before each retry doubling from
// FINAL_FIRST_PAUSE: about three seconds in all, besides the calls themselves.
constexpr int FINAL_ATTEMPTS = 6;
constexpr std::chrono::milliseconds FINAL_FIRST_PAUSE{100};
// Everything a run does after a stop signal (the call under way, the finalising calls, their
// turns and pauses) shares this much time, well inside a service manager's stop timeout.
constexpr std::chrono::seconds STOP_BUDGET{10};
// During a stop, a call's turn in the fleet's budget is waited for only while this much of the
// stop's time is left for the call itself.
constexpr std::chrono::seconds STOP_CALL_ROOM{5};

// The answer as it arrives: standard input read on its own thread, or a text given whole.
class Answer {
 public:
  Answer(std::optional<std::string> text, std::function<void()> changed) {
    if (text) {
      fixed_ = StreamedInput::Snapshot{std::move(*text), 1, true, std::nullopt};
    } else {
      input_ = std::make_unique<StreamedInput>(std::move(changed));
    }
  }
  StreamedInput::Snapshot snapshot() const { return input_ ? input_->snapshot() : fixed_; }
  // Reads no more and closes standard input, so that the writer's next write breaks its pipe.
  void close() {
    if (input_) input_->close();
  }
  std::uint64_t version() const { return input_ ? input_->version() : fixed_.version; }

 private:
  StreamedInput::Snapshot fixed_;
  std::unique_ptr<StreamedInput> input_;
};

// The wake-ups of the writing loop: a change of the input, a stop signal, or a time; the pauses,
// which only time ends; and the stop's budget, which a stop signal starts.
class Wake {
 public:
  explicit Wake(net::any_io_executor executor)
      : executor_(executor),
        alive_(std::make_shared<int>()),
        timer_(std::make_shared<net::steady_timer>(executor)),
        pause_(executor),
        stop_timer_(executor),
        signals_(executor, SIGINT, SIGTERM, SIGHUP) {
    listen_for_signals();
  }
  // Safe from any thread, and after the loop is gone: the reading thread's last word may come then.
  void poke() {
    net::post(executor_, [timer = std::weak_ptr<net::steady_timer>(timer_)] {
      if (auto live = timer.lock()) live->cancel();
    });
  }
  bool stopping() const { return stopping_; }
  // Who stopped the answer with the card's stop button, if someone did.
  const std::optional<std::string>& stopped_by() const { return stopped_by_; }
  // A stop by a person, callable from any thread while the loop's runtime lives; after the
  // loop is gone it does nothing.
  CardRecord::Stopped person_stop() {
    return [executor = executor_, alive = std::weak_ptr<int>(alive_), this](std::string by) {
      net::post(executor, [alive, this, by = std::move(by)]() mutable {
        if (alive.lock()) stop(std::move(by));
      });
    };
  }
  bool out_of_time() const { return Clock::now() >= stop_deadline_; }
  // Sleeps until `until`, a poke or a stop.
  net::awaitable<void> until(Clock::time_point until) {
    if (stopping_) co_return;
    timer_->expires_at(until);
    co_await timer_->async_wait(use_tuple);
  }
  // Sleeps until `until`, or until only `spare` of the stop's budget is left.
  net::awaitable<void> sleep_until(Clock::time_point until, Clock::duration spare = Clock::duration::zero()) {
    for (;;) {
      const auto end = std::min(until, stop_deadline_ - spare);
      if (Clock::now() >= end) co_return;
      pause_.expires_at(end);
      co_await pause_.async_wait(use_tuple);  // a stop cuts it short, to reckon the end again
    }
  }
  // Completes when the stop's budget has run out, or when the awaiting operation is cancelled.
  net::awaitable<void> time_is_up() {
    for (;;) {
      if (out_of_time()) co_return;
      stop_timer_.expires_at(stop_deadline_);
      co_await stop_timer_.async_wait(use_tuple);  // a stop cuts it short, to set the deadline
      const auto state = co_await net::this_coro::cancellation_state;
      if (state.cancelled() != net::cancellation_type::none) co_return;
    }
  }

 private:
  void listen_for_signals() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      stop(std::nullopt);
      listen_for_signals();
    });
  }
  // A stop signal, or a person's stop (`by`): what is left is finishing the card, in STOP_BUDGET.
  void stop(std::optional<std::string> by) {
    if (!stopping_) stop_deadline_ = Clock::now() + STOP_BUDGET;
    stopping_ = true;
    if (by && !stopped_by_) stopped_by_ = std::move(by);
    timer_->cancel();
    pause_.cancel();
    stop_timer_.cancel();
  }

  net::any_io_executor executor_;
  std::shared_ptr<int> alive_;  // the posts of other threads look for it before they touch this
  std::shared_ptr<net::steady_timer> timer_;
  net::steady_timer pause_;
  net::steady_timer stop_timer_;
  net::signal_set signals_;
  bool stopping_ = false;
  std::optional<std::string> stopped_by_;
  Clock::time_point stop_deadline_ = Clock::time_point::max();
};

// One card call, made in its turn of the fleet's budget (every call to the card API counts), and
// given up when a stop's budget runs out before its answer.
net::awaitable<dingtalk::CardCall> card_call(CardAnswer& answer, Wake& wake, std::string_view step,
                                             net::awaitable<dingtalk::CardCall> call) {
  co_await wake.sleep_until(Clock::now() + answer.budget.reserve(), STOP_CALL_ROOM);
  if (!wake.out_of_time()) {
    auto outcome = co_await (std::move(call) || wake.time_is_up());
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  }
  co_return std::unexpected(dingtalk::CardCallFailure{comms_adapter::Error::transport(
      std::string(step) + ": no answer within the " + std::to_string(STOP_BUDGET.count()) + " s a stop allows")});
}

// What the card shows of `text`.
std::string shown(const CardAnswer& answer, const std::string& text) {
  return answer.prefix + dingtalk::card_markdown(text);
}

// The run's error when a listener took its card for abandoned and finished it.
constexpr std::string_view TAKEN_OVER =
    "a listener finished the card: this run was silent longer than CORVEL_DINGTALK_CARD_SILENCE allows";

// A streaming call carrying the text as it is when the call is made, recorded in the journal
// first, so that the record never shows less than the card. `taken_over` says when a listener has
// finished the card meanwhile; then no call is made.
net::awaitable<dingtalk::CardCall> stream_newest(CardAnswer& answer, const Answer& input, CardPacer& pacer,
                                                 const std::string& id, std::string& streamed, bool& taken_over) {
  const StreamedInput::Snapshot newest = input.snapshot();
  pacer.started(Clock::now(), newest.version);
  streamed = shown(answer, newest.text);
  if (answer.record && !answer.record->note(streamed)) {
    taken_over = true;
    co_return std::unexpected(dingtalk::CardCallFailure{comms_adapter::Error::other(std::string(TAKEN_OVER))});
  }
  co_return co_await dingtalk::stream_card(answer.api, answer.card, id, streamed, StreamEnd::Open);
}

// The finalising calls: the whole text with isFinalize, then the status. Each is tried again
// after a pause when it fails, whatever the failure, while a stop's budget lasts.
net::awaitable<std::optional<std::string>> finalise(CardAnswer& answer, Wake& wake, const std::string& id,
                                                    const std::string& content, const std::string& status) {
  std::optional<std::string> error;
  for (int step = 0; step < 2; ++step) {
    auto pause = FINAL_FIRST_PAUSE;
    for (int attempt = 0; attempt < FINAL_ATTEMPTS && !(attempt > 0 && wake.out_of_time()); ++attempt) {
      if (attempt > 0) {
        co_await wake.sleep_until(Clock::now() + pause);
        pause *= 2;
      }
      // Two statements, not one conditional expression: GCC 12 miscompiles co_await in one.
      dingtalk::CardCall done;
      if (step == 0) {
        done = co_await card_call(answer, wake, "streaming into the card",
                                  dingtalk::stream_card(answer.api, answer.card, id, content, StreamEnd::Finalize));
      } else {
        done = co_await card_call(answer, wake, "setting the card's status",
                                  dingtalk::set_card_status(answer.api, answer.card, id, status));
      }
      error.reset();
      if (done) break;
      error = done.error().error.render();
    }
    if (error) co_return "the card " + id + " could not be finished: " + *error;
  }
  co_return std::nullopt;
}

}  // namespace

net::awaitable<CardResult> write_card(CardAnswer answer, std::optional<std::string> text) {
  Wake wake(co_await net::this_coro::executor);
  Answer input(std::move(text), [&wake] { wake.poke(); });
  CardResult result;

  // The card is delivered only once there is text to show, so no card ever stays blank.
  StreamedInput::Snapshot seen = input.snapshot();
  while (seen.text.empty() && !seen.ended && !wake.stopping()) {
    co_await wake.until(Clock::time_point::max());
    seen = input.snapshot();
  }
  if (seen.text.empty()) {
    result.error = seen.error.value_or("stopped before any text was read: nothing sent");
    co_return result;
  }
  const std::string id = dingtalk::new_out_track_id();
  // Recorded before it goes out, so that a tap on it at once, or this run's end, finds the record.
  if (answer.record) {
    if (auto recorded = answer.record->opened(id, shown(answer, seen.text), wake.person_stop()); !recorded) {
      result.error = recorded.error() + " — nothing was sent";
      co_return result;
    }
  }
  if (auto delivered = co_await card_call(answer, wake, "delivering the card",
                                          dingtalk::deliver_card(answer.api, answer.card, answer.to, id,
                                                                 dingtalk::markdown_title(seen.text)));
      !delivered) {
    if (answer.record) answer.record->closed();
    result.error = delivered.error().error.render();
    co_return result;
  }
  result.out_track_id = id;
  answer.delivered(id);

  CardPacer pacer;
  std::optional<std::string> card_error;
  bool typing = false;
  bool taken_over = false;
  std::string streamed = shown(answer, seen.text);  // what the card shows, as last streamed
  while (!seen.ended && !wake.stopping()) {
    // A writer that has nothing new to show still says it is there.
    if (answer.record && answer.record->word_due() <= Clock::now() && !answer.record->note(streamed)) {
      taken_over = true;
      card_error = std::string(TAKEN_OVER);
      break;
    }
    pacer.wrote(seen.version);
    const auto next = pacer.next_call();
    if (!next || *next > Clock::now()) {
      const auto word_due = answer.record ? answer.record->word_due() : Clock::time_point::max();
      co_await wake.until(std::min(next.value_or(Clock::time_point::max()), word_due));
      seen = input.snapshot();
      continue;
    }
    if (!typing) {
      typing = true;
      // Only the look of the card depends on it: a failure here is no reason to stop.
      (void)co_await card_call(answer, wake, "setting the card's status",
                               dingtalk::set_card_status(answer.api, answer.card, id, answer.card.statuses.typing));
    }
    // The text is taken when the call's turn has come, so that the call carries the newest.
    auto call = co_await card_call(answer, wake, "streaming into the card",
                                   stream_newest(answer, input, pacer, id, streamed, taken_over));
    if (taken_over) {
      card_error = std::string(TAKEN_OVER);
      break;
    }
    // Throttling and a failed exchange (the network, a 5xx) are waited out like throttling, and the
    // next call carries the newest text; a refusal means the card cannot take the answer.
    const bool wait_out =
        !call && (call.error().throttled || call.error().error.kind() == comms_adapter::Error::Kind::Transport);
    if (!call && !wait_out) {
      card_error = call.error().error.render();
      break;
    }
    pacer.answered(Clock::now(), call ? CardPacer::Answer::Accepted : CardPacer::Answer::Throttled);
    seen = input.snapshot();
  }

  // A person's stop: the writer hears of it as a broken pipe, before the card is finished.
  result.stopped_by = wake.stopped_by();
  if (result.stopped_by) {
    input.close();
    seen = input.snapshot();
  }
  const std::optional<std::string> broken = card_error ? card_error : seen.error;
  const std::string ending = broken ? broke_off(*broken) : result.stopped_by ? std::string(STOPPED_MARK) : "";
  result.text = answer.prefix + seen.text + ending;
  if (taken_over) {
    // The listener finished it, with what the record showed: nothing more can go into the card.
    answer.record->closed();
    result.error = broken;
    co_return result;
  }
  const auto& statuses = answer.card.statuses;
  result.error = co_await finalise(answer, wake, id, shown(answer, seen.text) + ending,
                                   broken ? statuses.failed : statuses.finished);
  if (answer.record) answer.record->closed();
  if (!result.error) result.error = broken;
  co_return result;
}

}  // namespace corvel_dingtalk

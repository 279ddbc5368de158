#include "verbs/card_writer.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

#include "comms_adapter/dingtalk/card_markdown.hpp"
#include "comms_adapter/dingtalk/card_pacer.hpp"
#include "comms_adapter/dingtalk/robot_message.hpp"
#include "streamed_input.hpp"

namespace corvel_dingtalk {
namespace {

namespace net = boost::asio;
namespace dingtalk = comms_adapter::dingtalk;
using dingtalk::CardPacer;
using dingtalk::StreamEnd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// A finalising call is made this many times at most, the pause before each retry doubling from
// FINAL_FIRST_PAUSE: about three seconds in all, besides the calls themselves.
constexpr int FINAL_ATTEMPTS = 6;
constexpr std::chrono::milliseconds FINAL_FIRST_PAUSE{100};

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
  std::uint64_t version() const { return input_ ? input_->version() : fixed_.version; }

 private:
  StreamedInput::Snapshot fixed_;
  std::unique_ptr<StreamedInput> input_;
};

// The wake-ups of the writing loop: a change of the input, a stop signal, or a time; and the
// pauses, which only time ends.
class Wake {
 public:
  explicit Wake(net::any_io_executor executor)
      : executor_(executor),
        timer_(std::make_shared<net::steady_timer>(executor)),
        pause_(executor),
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
  // Sleeps until `until`, a poke or a stop.
  net::awaitable<void> until(Clock::time_point until) {
    if (stopping_) co_return;
    timer_->expires_at(until);
    co_await timer_->async_wait(use_tuple);
  }
  net::awaitable<void> sleep(std::chrono::milliseconds pause) {
    if (pause <= std::chrono::milliseconds{0}) co_return;
    pause_.expires_after(pause);
    co_await pause_.async_wait(use_tuple);
  }

 private:
  void listen_for_signals() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      stopping_ = true;
      timer_->cancel();
      listen_for_signals();
    });
  }

  net::any_io_executor executor_;
  std::shared_ptr<net::steady_timer> timer_;
  net::steady_timer pause_;
  net::signal_set signals_;
  bool stopping_ = false;
};

std::string broke_off(const std::string& why) { return "\n\n[the answer broke off here: " + why + "]"; }

// The finalising calls: the whole text with isFinalize, then the status. Each is tried again
// after a pause when it fails, whatever the failure.
net::awaitable<std::optional<std::string>> finalise(CardAnswer& answer, Wake& wake, const std::string& id,
                                                    const std::string& content, const std::string& status) {
  std::optional<std::string> error;
  for (int step = 0; step < 2; ++step) {
    auto pause = FINAL_FIRST_PAUSE;
    for (int attempt = 0; attempt < FINAL_ATTEMPTS; ++attempt) {
      if (attempt > 0) {
        co_await wake.sleep(pause);
        pause *= 2;
      }
      co_await wake.sleep(answer.budget.reserve());
      // Two statements, not one conditional expression: GCC 12 miscompiles co_await in one.
      dingtalk::CardCall done;
      if (step == 0) {
        done = co_await dingtalk::stream_card(answer.api, answer.card, id, content, StreamEnd::Finalize);
      } else {
        done = co_await dingtalk::set_card_status(answer.api, answer.card, id, status);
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
  const Answer input(std::move(text), [&wake] { wake.poke(); });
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
  if (auto delivered = co_await dingtalk::deliver_card(answer.api, answer.card, answer.to, id,
                                                       dingtalk::markdown_title(seen.text));
      !delivered) {
    result.error = delivered.error().error.render();
    co_return result;
  }
  result.out_track_id = id;
  answer.delivered(id);

  CardPacer pacer;
  std::optional<std::string> card_error;
  bool typing = false;
  while (!seen.ended && !wake.stopping()) {
    pacer.wrote(seen.version);
    const auto next = pacer.next_call();
    if (!next || *next > Clock::now()) {
      co_await wake.until(next.value_or(Clock::time_point::max()));
      seen = input.snapshot();
      continue;
    }
    if (!typing) {
      typing = true;
      // Only the look of the card depends on it: a failure here is no reason to stop.
      (void)co_await dingtalk::set_card_status(answer.api, answer.card, id, answer.card.statuses.typing);
    }
    co_await wake.sleep(answer.budget.reserve());
    seen = input.snapshot();
    pacer.started(Clock::now(), seen.version);
    auto streamed = co_await dingtalk::stream_card(answer.api, answer.card, id,
                                                   answer.prefix + dingtalk::card_markdown(seen.text), StreamEnd::Open);
    // Throttling and a failed exchange (the network, a 5xx) are waited out like throttling, and the
    // next call carries the newest text; a refusal means the card cannot take the answer.
    const bool wait_out = !streamed && (streamed.error().throttled ||
                                        streamed.error().error.kind() == comms_adapter::Error::Kind::Transport);
    if (!streamed && !wait_out) {
      card_error = streamed.error().error.render();
      break;
    }
    pacer.answered(Clock::now(), streamed ? CardPacer::Answer::Accepted : CardPacer::Answer::Throttled);
    seen = input.snapshot();
  }

  const std::optional<std::string> broken = card_error ? card_error : seen.error;
  result.text = answer.prefix + seen.text + (broken ? broke_off(*broken) : "");
  const std::string content = answer.prefix + dingtalk::card_markdown(seen.text) + (broken ? broke_off(*broken) : "");
  const auto& statuses = answer.card.statuses;
  result.error = co_await finalise(answer, wake, id, content, broken ? statuses.failed : statuses.finished);
  if (!result.error) result.error = broken;
  co_return result;
}

}  // namespace corvel_dingtalk

#pragma once

// DingTalkChannel: the DingTalk implementation of the Channel operations. Sends go through the
// OpenAPI client as the robot; received messages arrive over a Stream Mode session that `connect`
// starts and keeps open for as long as the channel lives.
//
// A channel that never connected is send-only: its health is whether a token can be had, it
// describes itself as not listening, and it has nothing to receive.
//
// Threads. The socket task runs on an io_context of its own, on a thread the channel owns, so it
// needs nothing from the caller's runtime; a slow consumer holds up the reading of frames only once
// INBOX_CAPACITY messages wait for it.
//
// Acknowledgements. DingTalk pushes a robot message again, to one of the app's open connections,
// when the connection it went to closes without having acknowledged it. A consumer that keeps
// nothing beyond its process lets the socket task acknowledge each frame once its message is
// queued (Acknowledge::OnArrival); one that stores messages asks for Acknowledge::WhenStored and
// hands each message's Receipt back through `acknowledge` once the message is stored, so a
// process killed in between has acknowledged nothing it had not stored.
// It shares two things with the channel's operations: the Api (whose token cache has its own
// lock) and a Shared record, whose inbox and link each sit behind a plain mutex held only to copy,
// append or replace, never across a suspension. Dropping the channel stops the task, joins its
// thread and closes its socket.

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/api.hpp"
#include "comms_adapter/dingtalk/proxy.hpp"
#include "comms_adapter/dingtalk/wire.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace comms_adapter::dingtalk {

// The inbox holds at most this many messages; while it is full the socket task reads nothing more
// (TCP holds the rest, and the gateway waits for acknowledgements it has not had).
inline constexpr std::size_t INBOX_CAPACITY = 512;
// The inbox length at which `Shared::push` wakes its consumer a second time.
inline constexpr std::size_t INBOX_HURRY = INBOX_CAPACITY / 2;
// The longest back-off between failed sessions, in back-off units (seconds in production).
inline constexpr unsigned MAX_BACKOFF = 60;
// How long `disconnect` lets the open session write the acknowledgements it was handed.
inline constexpr std::chrono::milliseconds ACK_FLUSH_PATIENCE = std::chrono::seconds(2);

// The delay after `current`: doubled, capped at MAX_BACKOFF (1, 2, 4, …, 32, 60, 60, …).
unsigned next_backoff(unsigned current);

// When the frame of a robot message is acknowledged. Every other frame is answered at once.
enum class Acknowledge {
  OnArrival,   // as soon as its message is queued in the inbox
  WhenStored,  // once the consumer hands the message's Receipt to DingTalkChannel::acknowledge
};

// What acknowledges a robot message's frame: the session that read the frame (numbered from 1 in
// the channel's life) and the frame's id.
struct Receipt {
  std::uint64_t session = 0;
  std::string frame_id;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// A queued robot message with its receipt.
struct Delivery {
  Inbound message;
  Receipt receipt;
};

// A queued tap on a card's button with its receipt (acknowledged like a robot message's).
struct TapDelivery {
  wire::CardCallback tap;
  Receipt receipt;
};

// What the socket task is doing.
struct LinkIdle {
  friend bool operator==(const LinkIdle&, const LinkIdle&) = default;
};
struct LinkConnecting {
  std::string stage;
  friend bool operator==(const LinkConnecting&, const LinkConnecting&) = default;
};
struct LinkLive {
  friend bool operator==(const LinkLive&, const LinkLive&) = default;
};
struct LinkRetrying {
  std::string reason;  // "{why the session ended}; retrying"
  friend bool operator==(const LinkRetrying&, const LinkRetrying&) = default;
};
using Link = std::variant<LinkIdle, LinkConnecting, LinkLive, LinkRetrying>;

// State the socket task shares with the channel's operations. Every lock is held for a copy, an
// append or a swap only, never across a suspension.
//
// Nothing queued is ever dropped: a message is queued before its frame is acknowledged, so the
// gateway has been told it arrived only once it is here or further on. The socket task asks
// `has_room` before it reads the next frame and, while the inbox is full, waits instead of
// reading; a slow consumer costs latency, never a message.
class Shared {
 public:
  // Appends `message`. Calls the waker when the inbox was empty, so a consumer that drains
  // everything it is woken for hears of every message with one wake-up per batch, never one per
  // message; and again when the inbox fills to INBOX_HURRY, so a consumer that lets a batch gather
  // before draining it still drains long before the socket task has to wait for room.
  void push(Inbound message, Receipt receipt = {});

  // Appends a card tap, beside the messages; wakes the consumer as `push` does.
  void push_tap(wire::CardCallback tap, Receipt receipt = {});

  // Whether the inbox holds fewer than INBOX_CAPACITY messages and taps.
  bool has_room() const;

  // Every queued message, oldest first; the inbox is empty afterwards.
  std::vector<Inbound> drain();
  // The same with each message's receipt.
  std::vector<Delivery> drain_deliveries();
  // Every queued card tap, oldest first.
  std::vector<TapDelivery> drain_taps();

  // Replaces the link's state and calls the waker.
  void set_link(Link link);
  Link link() const;

  // Set before the socket task starts; called on the socket thread, outside every lock here.
  void set_waker(std::function<void()> waker) { waker_ = std::move(waker); }
  // When set, `push` calls this instead of the waker, and the waker hears only of the link: for a
  // consumer that takes each message as it comes, straight from the socket thread, and keeps its
  // own thread for the link. Same rules as `set_waker`.
  void set_arrival_waker(std::function<void()> waker) { arrival_waker_ = std::move(waker); }

 private:
  void wake() const {
    if (waker_) waker_();
  }
  // After an append that made the inbox (messages and taps) `length` long: the arrival waker, or
  // else the waker, when the inbox was empty or has filled to INBOX_HURRY.
  void announce_arrival(std::size_t length) const;

  std::function<void()> waker_;
  std::function<void()> arrival_waker_;
  mutable std::mutex inbox_mutex_;
  std::deque<Delivery> inbox_;
  std::deque<TapDelivery> taps_;
  mutable std::mutex link_mutex_;
  Link link_ = LinkIdle{};
};

// The socket task's clock and limits. Production uses the defaults; tests shorten them so that
// reconnects and stale connections take milliseconds.
struct StreamOptions {
  // One step of the back-off: failed sessions wait 1, 2, 4, …, 60 of these.
  std::chrono::milliseconds backoff_unit = std::chrono::seconds(1);
  // Silence on the socket for this long brings a keepalive ping; twice in a row ends the session.
  std::chrono::milliseconds idle_interval = std::chrono::seconds(90);
  // Bounds each step of opening the WebSocket (name resolution, connect, proxy tunnel, TLS, upgrade).
  std::chrono::milliseconds handshake_timeout = DEFAULT_STEP_TIMEOUT;
  // Extra trust anchors for a wss endpoint (see tls.hpp).
  std::optional<std::filesystem::path> ca_file;
  // Whether the socket goes through a proxy (proxy.hpp).
  ProxyEnvironment proxies;
  // Called on the socket thread after each failed session, just before the back-off sleep, with
  // the delay and the link's Retrying text: a test's window on the reconnect loop.
  std::function<void(std::chrono::milliseconds delay, const std::string& reason)> on_backoff;
  // When robot messages are acknowledged.
  Acknowledge acknowledge = Acknowledge::OnArrival;
};

class SocketTask;

class DingTalkChannel final : public Channel {
 public:
  // The robot app's credentials; the endpoint and extra trust anchors come from the environment
  // (ApiOptions::from_environment). No network traffic; an unusable endpoint fails each request.
  DingTalkChannel(std::string client_id, std::string client_secret,
                  Acknowledge acknowledge = Acknowledge::OnArrival);
  // A channel over an existing client (tests point it at a local stand-in).
  explicit DingTalkChannel(std::shared_ptr<Api> api, StreamOptions stream = {});
  ~DingTalkChannel() override;
  DingTalkChannel(DingTalkChannel&&) noexcept;
  DingTalkChannel& operator=(DingTalkChannel&&) noexcept;

  // Starts the socket task and returns at once, without waiting for the gateway. Connecting again
  // stops the earlier task first: a channel has at most one session at a time.
  void connect();

  // Stops the socket task (joins its thread, closes its socket) and keeps the inbox: a message is
  // queued before its frame is acknowledged, so the next `receive` delivers every message
  // DingTalk was told had arrived. Acknowledgements already handed to `acknowledge` are written
  // first while their session is open, for at most ACK_FLUSH_PATIENCE. Does nothing on a channel
  // that is not connected.
  void disconnect();

  // Acknowledges the frames of `receipts` (Acknowledge::WhenStored) on the session that read
  // them, after whatever it is writing; a receipt of a session that has ended is dropped, since
  // DingTalk pushes its message again. Any thread, but not during `connect` or `disconnect`;
  // returns at once. Does nothing on a channel that is not connected.
  void acknowledge(std::vector<Receipt> receipts);

  // `waker` is called on the socket thread whenever messages become ready to receive (the inbox
  // goes from empty to not empty) and whenever the link changes state; it must be cheap and
  // thread-safe, e.g. a post to the consumer's io_context. Set it before `connect`.
  void on_change(std::function<void()> waker);
  // Takes the inbox's part of `on_change`: `waker` is called instead whenever messages become
  // ready to receive (Shared::set_arrival_waker). Set it before `connect`, cleared only once the
  // socket task has stopped; it must be cheap, and may take the messages at once.
  void on_arrival(std::function<void()> waker);

  // Text only, to a staff member or (address marked as a group) to an open conversation id.
  net::awaitable<std::expected<Sent, Error>> send(const Outbound& outbound) override;
  // Connected: the link's state, without any request. Send-only: whether a token can be had.
  net::awaitable<Health> health() override;
  // The queued messages, oldest first; never fails (nothing queued is ever dropped).
  net::awaitable<std::expected<Received, Error>> receive(std::optional<std::string> cursor) override;
  ChannelInfo describe() const override;

  // What `receive` returns, taken at once on the calling thread: for a consumer that has no
  // runtime of its own to spare, such as a loop woken by `on_change`.
  Received take_received();
  // The same with each message's receipt, for a consumer that acknowledges what it has stored.
  std::vector<Delivery> take_deliveries();
  // The card taps queued, with their receipts (acknowledged like the messages' under WhenStored).
  std::vector<TapDelivery> take_taps();
  // Health while connected, as `health` reports it then: read from the link, no request.
  Health link_health() const;

  // What the socket task is doing right now (LinkIdle before `connect`).
  Link link() const;

 private:

  std::shared_ptr<Api> api_;
  std::shared_ptr<Shared> shared_;
  StreamOptions stream_;
  std::unique_ptr<SocketTask> task_;
};

}  // namespace comms_adapter::dingtalk

#pragma once

// The platform-neutral records every messaging transport speaks in, and the operations every
// transport offers. The command line and the journal see only these; DingTalk's own formats stay
// inside comms_adapter::dingtalk.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace comms_adapter {

namespace net = boost::asio;

// Where a message goes or where it came from.
struct Address {
  std::string id;                      // a person, or a group conversation
  std::optional<std::string> display;  // sender's name when the platform gives one; never set for sending
  bool is_group = false;

  friend bool operator==(const Address&, const Address&) = default;
};

struct Text {
  std::string text;

  friend bool operator==(const Text&, const Text&) = default;
};

// Nothing in this program builds a Template or a Media body; they exist so transports can refuse them.
struct Template {
  std::string name;
  std::string language;
  std::vector<std::string> parameters;

  friend bool operator==(const Template&, const Template&) = default;
};

struct Media {
  std::optional<std::string> caption;
  std::string url;
  std::string mime_type;

  friend bool operator==(const Media&, const Media&) = default;
};

using Body = std::variant<Text, Template, Media>;

// Something a received message carries besides its text: kept by the platform and downloaded
// separately with its code.
struct Attachment {
  enum class Kind { Picture, Audio, Video, File };

  Kind kind = Kind::File;
  std::string download_code;
  std::optional<std::string> name;  // the sender's file name, when the platform gives one

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// "picture", "audio", "video" or "file".
std::string_view kind_name(Attachment::Kind kind);

// The earlier message a received one quotes (or, on a sent one, the message it answers). The
// platform may give only the id; what it did not say is empty.
struct Quote {
  std::string id;
  std::optional<std::string> from;
  std::optional<std::string> display;
  std::optional<std::string> body;  // a short excerpt

  // How much of the quoted text is kept, in characters.
  static constexpr std::size_t EXCERPT_LIMIT = 200;
  // `text` without surrounding white space, cut to EXCERPT_LIMIT characters, the last one "…"
  // when cut.
  static std::string excerpt(std::string_view text);

  friend bool operator==(const Quote&, const Quote&) = default;
};

// Where an answer to a received message can be posted in its own conversation, and until when.
// The URL carries a session token: it is kept, never shown.
struct ReplyRoute {
  std::string url;
  std::int64_t expires_at_ms = 0;  // milliseconds since the Unix epoch

  friend bool operator==(const ReplyRoute&, const ReplyRoute&) = default;
};

// One received message, or one sent message recorded by the program (then `from_me` is true).
// A received message that is not plain text has a Text body all the same: what people read of
// it, with placeholders such as "[picture]" where its attachments stand.
struct Inbound {
  Body body;
  Address from;
  std::string platform_id;  // unique per platform message; the journal refuses a second row with it
  std::int64_t at = 0;      // seconds since the Unix epoch
  bool from_me = false;
  std::vector<Attachment> attachments{};  // in the message's order
  std::optional<Quote> reply_to{};
  std::vector<std::string> mentions{};  // the people a group message mentions, the robot left out
  std::optional<ReplyRoute> reply_route{};
  // Which of the fleet's robots received or sent it; empty: the unnamed one. The transport never
  // sets it: the program that runs the robot does.
  std::string robot{};
  // The organisations of the sender and of the robot that received it, as the platform names them
  // (DingTalk's corp ids); empty when the message did not say. A sender of another organisation
  // than the robot's is an outsider whatever their id.
  std::string sender_organisation{};
  std::string robot_organisation{};
  // The conversation it was said in, when the platform names one: a group's id is also in `from`,
  // a one-to-one chat's only here.
  std::optional<std::string> conversation{};

  friend bool operator==(const Inbound&, const Inbound&) = default;
};

struct Outbound {
  Body body;
  Address to;

  friend bool operator==(const Outbound&, const Outbound&) = default;
};

// A send the platform accepted. An empty id is still a success.
struct Sent {
  std::string id;

  friend bool operator==(const Sent&, const Sent&) = default;
};

// The failure of a channel operation. Callers branch on `kind`; people read `render()`.
class Error {
 public:
  enum class Kind { Transport, Auth, Unsupported, Rejected, Other };

  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static Error transport(std::string detail) { return {Kind::Transport, std::move(detail)}; }
  static Error auth(std::string detail) { return {Kind::Auth, std::move(detail)}; }
  static Error unsupported(std::string detail) { return {Kind::Unsupported, std::move(detail)}; }
  static Error rejected(std::string detail) { return {Kind::Rejected, std::move(detail)}; }
  static Error other(std::string detail) { return {Kind::Other, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // One line: the kind's prefix, then the detail ("transport: …"); `Other` is the detail alone.
  std::string render() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

// The result of a health probe; a probe never fails, it reports Degraded or Down instead.
struct Healthy {
  friend bool operator==(const Healthy&, const Healthy&) = default;
};
struct Degraded {
  std::string reason;
  friend bool operator==(const Degraded&, const Degraded&) = default;
};
struct Down {
  std::string reason;
  friend bool operator==(const Down&, const Down&) = default;
};
using Health = std::variant<Healthy, Degraded, Down>;

// Which messaging platform a channel speaks for. DingTalk reports Platform::Other{"dingtalk"}.
struct Platform {
  struct Slack {
    friend bool operator==(const Slack&, const Slack&) = default;
  };
  struct Telegram {
    friend bool operator==(const Telegram&, const Telegram&) = default;
  };
  struct WhatsApp {
    friend bool operator==(const WhatsApp&, const WhatsApp&) = default;
  };
  struct Other {
    std::string name;
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<Slack, Telegram, WhatsApp, Other> kind;

  friend bool operator==(const Platform&, const Platform&) = default;
};

struct Capabilities {
  bool text = false;
  bool media = false;
  bool groups = false;
  bool reactions = false;  // nothing consults it
  bool templates = false;

  // Success, or an Unsupported error saying what this channel cannot do. The group check comes
  // first, so an outbound wrong on both counts reports the group.
  std::expected<void, Error> permits(const Outbound& outbound) const;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct ChannelInfo {
  std::string account;  // the channel's own identity on the platform
  Platform platform;
  std::map<std::string, std::string> details;  // free-form facts, iterated in key order
  Capabilities capabilities;

  friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

// What `receive` hands over: the messages since the last call, oldest first, and a transport's
// optional resume token (DingTalk never sets one).
struct Received {
  std::vector<Inbound> messages;
  std::optional<std::string> cursor;
};

// A messaging transport. The awaitables borrow the channel (and the argument) until they complete.
class Channel {
 public:
  virtual ~Channel() = default;

  // Checks `outbound` with `permits` before doing any work.
  virtual net::awaitable<std::expected<Sent, Error>> send(const Outbound& outbound) = 0;

  // Never fails: every failure becomes Degraded or Down with a reason.
  virtual net::awaitable<Health> health() = 0;

  // Returns at once with what arrived since the last call. `cursor` is a transport's resume token;
  // transports that have none ignore it.
  virtual net::awaitable<std::expected<Received, Error>> receive(std::optional<std::string> cursor) = 0;

  // Local facts only; no network traffic.
  virtual ChannelInfo describe() const = 0;
};

}  // namespace comms_adapter

#pragma once

// The sandbox's state and every decision it makes, free of any networking code: the HTTP server
// (server.cpp) turns requests into `HttpRequest`s and writes back the `HttpAnswer`s decided here;
// the WebSocket sessions (stream_session.cpp) register themselves as `StreamPeer`s and report what
// their clients send. Everything runs on one thread (one io_context), so nothing here is locked.
// The class is implemented by concern: sandbox.cpp (state, dispatch, request records),
// openapi_side.cpp (DingTalk's answers), stream_side.cpp (stream connections) and
// control_interface.cpp (/_sandbox/...).
//
// What DingTalk would refuse, the sandbox refuses the same way (status and JSON "code"/"message");
// where DingTalk's exact answer is unknown the sandbox picks a plausible one and README.md says so.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "split_list.hpp"

namespace dingtalk_sandbox {

using Json = nlohmann::ordered_json;

// Paths of the five exchanges with DingTalk and of the stream socket.
inline constexpr std::string_view TOKEN_PATH = "/v1.0/oauth2/accessToken";
inline constexpr std::string_view USER_SEND_PATH = "/v1.0/robot/oToMessages/batchSend";
inline constexpr std::string_view GROUP_SEND_PATH = "/v1.0/robot/groupMessages/send";
inline constexpr std::string_view GATEWAY_PATH = "/v1.0/gateway/connections/open";
inline constexpr std::string_view FILE_DOWNLOAD_PATH = "/v1.0/robot/messageFiles/download";
// Where the download URLs the sandbox hands out point: its own stand-in for object storage.
inline constexpr std::string_view FILES_PREFIX = "/files/";
inline constexpr std::string_view STREAM_PATH = "/stream";
inline constexpr std::string_view CONTROL_PREFIX = "/_sandbox/";
inline constexpr std::string_view ROBOT_TOPIC = "/v1.0/im/bot/messages/get";
// Button taps on cards delivered with callbackType "STREAM".
inline constexpr std::string_view CARD_CALLBACK_TOPIC = "/v1.0/card/instances/callback";
inline constexpr std::string_view TOKEN_HEADER = "x-acs-dingtalk-access-token";
// The older API host's upload, served under a prefix (the client's oapi base is base_url + "/oapi").
inline constexpr std::string_view OAPI_PREFIX = "/oapi";
inline constexpr std::string_view UPLOAD_PATH = "/oapi/media/upload";
// Where a robot message's session webhook points: an answer in that message's conversation.
inline constexpr std::string_view SESSION_SEND_PATH = "/oapi/robot/sendBySession";
inline constexpr std::string_view USER_RECALL_PATH = "/v1.0/robot/otoMessages/batchRecall";
inline constexpr std::string_view GROUP_RECALL_PATH = "/v1.0/robot/groupMessages/recall";
inline constexpr std::string_view CARD_PREFIX = "/v1.0/card/";
inline constexpr std::string_view EMOTION_REPLY_PATH = "/v1.0/robot/emotion/reply";
inline constexpr std::string_view EMOTION_RECALL_PATH = "/v1.0/robot/emotion/recall";

// The two organisations the sandbox knows: the home one (the default app's, and its staff's:
// --staff-ids) and one other, whose staff (--external-staff-ids) are external members of the groups.
inline constexpr std::string_view HOME_CORP_ID = "dingsandboxcorp";
inline constexpr std::string_view EXTERNAL_CORP_ID = "dingsandboxexternalcorp";

// A DingTalk app, and so one robot: its robotCode is its client id.
struct App {
  std::string client_id;
  std::string client_secret;
  std::string corp_id;
};

// An app of `--app CLIENT_ID:CLIENT_SECRET:CORP_ID`; the secret is everything between the first and
// the last colon. Gives why it is not one when it is not.
std::expected<App, std::string> parse_app(std::string_view text);

struct Config {
  // The default app, of the home organisation.
  std::string client_id = "sandbox-client-id";
  std::string client_secret = "sandbox-client-secret";
  std::vector<App> more_apps{};  // each its own robot beside the default one, in every group
  std::vector<std::string> external_staff_ids{};
  std::vector<std::string> staff_ids{"staff-0001", "staff-0002", "staff-0003"};
  std::vector<std::string> group_ids{"cidSandboxGroup01", "cidSandboxGroup02"};
  std::vector<std::string> card_templates{"sandbox.ai-card.schema", "sandbox.question.schema"};
  bool quiet = false;  // no per-request log line on standard error
};

struct HttpRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool secure = false;  // arrived over TLS

  // The first header of that name (compared without regard to case), or "" when absent.
  std::string header(std::string_view name) const;
  std::string path() const;                               // target without the query
  std::optional<std::string> query(std::string_view key) const;  // a query parameter, undecoded
};

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool drop = false;                   // close the connection instead of answering
  std::optional<std::size_t> cut_after{};  // send the whole head, only this much of the body, then close
};

// One WebSocket client connected to the stream endpoint; implemented by the session. Every call
// only queues work for the session's own coroutine and returns at once.
class StreamPeer {
 public:
  virtual ~StreamPeer() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_ping(std::string payload) = 0;
  virtual void send_close(std::string reason) = 0;  // a WebSocket close message
  virtual void drop() = 0;                          // close the TCP connection, no close message
  virtual void go_silent() = 0;                     // never read or write again, keep the TCP open
  // While held, what is queued stays queued: a burst built in full before its first frame leaves.
  virtual void hold_output(bool held) = 0;
};

// What the server learns when a WebSocket upgrade is accepted.
struct Admission {
  std::uint64_t connection = 0;
};

class Sandbox {
 public:
  explicit Sandbox(Config config);

  // Set once the listener is bound: "http" or "https", and the port.
  void set_origin(bool tls, std::string host, unsigned short port);
  std::string base_url() const;

  // Every request that is not a WebSocket upgrade to the stream endpoint.
  HttpAnswer handle(const HttpRequest& request);

  // A WebSocket upgrade request. Gives the refusal to write back, or nothing when the upgrade may
  // go ahead (the ticket is then used up). `begin_stream` must follow an accepted upgrade.
  std::optional<HttpAnswer> admit_stream(const HttpRequest& request);
  Admission begin_stream(StreamPeer* peer, const HttpRequest& request);
  void end_stream(std::uint64_t connection);
  void mark_silent(std::uint64_t connection);

  // What a stream client sent.
  void record_stream_text(std::uint64_t connection, std::string text);
  void record_stream_binary(std::uint64_t connection, std::size_t size);
  void record_stream_ping(std::uint64_t connection, std::string payload);
  void record_stream_pong(std::uint64_t connection, std::string payload);

  void log(const std::string& line) const;

  // The app of that client id (and that secret): null when there is none.
  const App* app_of(std::string_view client_id) const;
  const App* app_with(const std::string& client_id, const std::string& secret) const;

 private:
  struct Scripted {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool drop = false;
  };
  struct Ticket {
    std::vector<std::pair<std::string, std::string>> subscriptions;  // (type, topic)
    std::string client_id;
  };
  struct IssuedToken {
    std::chrono::steady_clock::time_point expires;
    std::string client_id;  // the app it was issued to: good for that app's robot only
  };
  struct Unanswered {
    std::uint64_t order = 0;  // when it was pushed, among all callback frames
    std::string text;
    std::string topic;
  };
  // A callback frame that waits to be pushed (again).
  struct PendingFrame {
    std::string message_id;
    std::string text;
    std::string topic;
    std::string client_id;  // the app whose connections it goes to
  };
  struct Connection {
    std::string client_id;       // the app that registered it
    StreamPeer* peer = nullptr;  // null once closed
    std::string state;           // "open", "silent", "closed"
    std::vector<std::pair<std::string, std::string>> subscriptions;
    std::string opened_at;
    unsigned pings = 0;
    unsigned pongs = 0;
    std::string last_pong{};     // payload of the latest pong: a pong must echo its ping's payload
    unsigned texts = 0;
    // Callback frames (robot messages, card taps) pushed here and not yet answered, by messageId:
    // pushed again elsewhere once this connection closes.
    std::unordered_map<std::string, Unanswered> unanswered{};
    unsigned redelivered = 0;  // robot frames pushed here again after their connection closed
  };

  // The apps (apps.cpp): which one a client id, a pair of credentials or an access token names,
  // what their robots are called, and whom each can reach.
  const App& default_app() const { return apps_.front(); }
  const App* token_app(const std::string& token) const;  // null for a missing, unknown or stale token
  std::string issue_token(const App& app);
  std::string robot_user_id(const App& app) const;  // the robot's dingtalkId, in chats and atUsers
  std::string robot_name(const App& app) const;
  const std::set<std::string>& staff_of(const App& app) const;  // the staff of the app's organisation
  // The app a control body's "robot" names (the default app when absent), or the control refusal.
  std::expected<const App*, HttpAnswer> receiving_app(const Json& body) const;
  Json apps_json() const;

  HttpAnswer api(const HttpRequest& request, const std::string& path);
  HttpAnswer token(const HttpRequest& request);
  HttpAnswer user_send(const Json& body, const App& app);
  HttpAnswer group_send(const Json& body, const App& app);
  HttpAnswer gateway(const HttpRequest& request);
  // The app of the request's access-token header, or DingTalk's refusal of the token.
  std::expected<const App*, HttpAnswer> check_token(const HttpRequest& request);
  // A call's app and its JSON object body, or DingTalk's refusal of the token or the body.
  struct AuthorizedCall {
    const App* app;
    Json body;
  };
  std::expected<AuthorizedCall, HttpAnswer> authorized_call(const HttpRequest& request);
  std::optional<HttpAnswer> scripted(const std::string& path);
  HttpAnswer file_download(const Json& body, const App& app);
  HttpAnswer serve_file(const std::string& path);

  // Media (media.cpp): the upload, and the msgParam shapes that name uploaded media.
  HttpAnswer upload(const HttpRequest& request, const std::string& path);
  std::optional<HttpAnswer> check_message_shape(const Json& body, const App& app);
  // Recall (recall.cpp): both calls, the sends they may take back, and the settable clock.
  HttpAnswer recall(const HttpRequest& request, const std::string& path);
  void note_sent(const std::string& key, const std::string& kind, const Json& recipient, const App& app);
  HttpAnswer control_clock(const std::string& method, const Json& body);
  // Reactions (reactions.cpp): both calls, the messages pushed that they may name, and what is on which.
  void note_pushed(const Json& message);
  HttpAnswer emotion(const HttpRequest& request, const std::string& path);
  HttpAnswer control_reactions() const;
  // AI cards (cards.cpp): delivery, variables, streaming, and their control operations.
  HttpAnswer card(const HttpRequest& request, const std::string& path);
  HttpAnswer card_deliver(const Json& body, const App& app);
  HttpAnswer card_update(const Json& body);
  HttpAnswer card_stream(const Json& body);
  HttpAnswer control_cards(const std::string& method, const std::string& op, const Json& body);
  // A person's tap on one of a card's buttons (card_taps.cpp): the callback DingTalk pushes for it.
  HttpAnswer control_card_tap(const Json& body);
  std::int64_t now_seconds() const;  // the wall clock moved by the control interface's offset
  void record_message(Json fields);

  // Session webhooks (session_webhook.cpp): each pushed robot message's, its answers, and what a
  // later message quoting one of the messages said shows of it.
  struct Session {
    std::string client_id;  // the app whose robot answers there
    std::string conversation_type;
    std::string conversation_id;
    std::string sender_staff_id;
    std::int64_t expires_ms = 0;
  };
  std::string open_session(const Json& message, const App& app);  // gives the webhook URL
  HttpAnswer session_send(const HttpRequest& request);
  void remember_said(const std::string& msg_id, Json quotable);
  void quote_into(Json& message, const Json& reply_to);

  HttpAnswer control(const HttpRequest& request, const std::string& path);
  HttpAnswer control_script(const Json& body);
  HttpAnswer control_staff(const Json& body);
  HttpAnswer control_groups(const Json& body);
  HttpAnswer control_files(const Json& body);
  HttpAnswer control_reset();
  // A robot message frame built from the fields of a stream/message body.
  struct RobotFrame {
    std::string message_id;
    Json msg_id;
    std::string text;
    bool reaches_robot = true;
  };
  RobotFrame robot_frame(const Json& body, const App& app);
  // A CALLBACK frame of `app` on `topic` carrying `data`, as DingTalk frames every push.
  std::string callback_frame(const std::string& message_id, std::string_view topic, const std::string& data,
                             const App& app) const;
  std::expected<const App*, HttpAnswer> sender_and_robot(const Json& body) const;
  std::expected<const App*, HttpAnswer> only_robot(const Json& body) const;  // null: every app
  HttpAnswer control_push_message(const Json& body);
  HttpAnswer control_push_burst(const Json& body);
  HttpAnswer control_release_burst();
  HttpAnswer control_push_frame(const Json& body);
  HttpAnswer control_push_system(const Json& body, const std::string& topic);
  HttpAnswer control_stream_action(const Json& body, const std::string& action);
  HttpAnswer control_refuse(const Json& body);
  bool refusing_connections();  // forgets a refusal whose time is up
  // Sends a frame to the chosen live connections (all, or body "connection"), of `app` only when
  // given; gives their ids.
  std::vector<std::uint64_t> deliver(const Json& body, const std::string& text,
                                     const std::string& topic_filter, const App* app);
  // `robot`: the app of a robot message or card tap, appended to the record.
  void record_push(const std::string& kind, const Json& message_id, const std::string& text,
                   const std::vector<std::uint64_t>& delivered, const Json& extra, const App* robot = nullptr);
  // Callback frames: each awaits its answer on the connection it went to; those a closed connection
  // never answered go to another open one subscribed to their topic, as DingTalk pushes them
  // again, or wait for the next.
  void await_answer(std::uint64_t connection, const std::string& message_id, const std::string& text,
                    std::string_view topic = ROBOT_TOPIC);
  void redeliver(std::vector<PendingFrame> frames);  // oldest first

  void record_request(const HttpRequest& request, const HttpAnswer& answer);
  void apply_defaults();
  std::string fresh(std::size_t hex_digits);
  std::string fresh_frame_id();  // a frame's messageId, in DingTalk's UUID-like form
  static std::string now_text();
  static std::string time_text(std::int64_t millis);  // as now_text() gives it
  static std::int64_t now_millis();
  static std::int64_t now_micros();  // for the timing of pushes and acknowledgements

  Config config_;
  std::vector<App> apps_;  // the default app first
  bool tls_ = false;
  std::string host_ = "127.0.0.1";
  unsigned short port_ = 0;
  std::mt19937_64 random_;

  std::set<std::string> known_staff_;     // of the home organisation
  std::set<std::string> external_staff_;  // of the other organisation
  std::set<std::string> flow_controlled_;
  std::set<std::string> known_groups_;    // each holds every app's robot
  std::map<std::string, IssuedToken> tokens_;
  std::map<std::string, Ticket> tickets_;   // issued, not yet used
  std::map<std::string, Ticket> admitted_;  // used by an upgrade whose handshake is under way
  std::map<std::string, std::deque<Scripted>> scripts_;
  std::map<std::uint64_t, Connection> connections_;
  struct StoredFile {
    std::string content;
    std::string content_type;
    std::optional<std::size_t> cut_after;
    bool expired = false;
    std::string client_id;  // the app whose robot received the message: only it may download
  };
  std::map<std::string, StoredFile> files_;       // by download code
  std::map<std::string, std::string> file_urls_;  // download URL id → download code
  std::uint64_t next_connection_ = 1;
  // While set (and not yet passed), WebSocket upgrades are refused; max() means until told.
  std::optional<std::chrono::steady_clock::time_point> refuse_until_;

  std::uint64_t next_robot_push_ = 0;
  // Callback frames whose connection closed unanswered while no other was open.
  std::vector<PendingFrame> redeliveries_;
  // Connections whose output a held burst stopped, until stream/release.
  std::set<std::uint64_t> held_output_;

  std::uint64_t next_seq_ = 1;
  std::deque<Json> requests_;
  std::deque<Json> messages_;
  std::deque<Json> pushes_;
  // What the clients sent, kept as it came and shown as JSON only when asked for (ack_json): at
  // tens of thousands of acknowledgements a second, a JSON record made for each was most of the
  // sandbox's work.
  struct AckRecord {
    std::uint64_t seq = 0;
    std::int64_t micros = 0;
    std::uint64_t connection = 0;
    std::optional<std::string> text{};  // none for a binary message
    std::size_t binary = 0;             // a binary message's size
    Json message_id{}, code{}, for_push{};
    std::string client_id{};  // the app whose connection it came on; empty when that is gone
  };
  static Json ack_json(const AckRecord& ack);
  std::deque<AckRecord> acks_;

  struct SentMessage {
    std::string client_id;  // the app that sent it: only it may recall it
    std::string kind;  // "user" or "group"
    Json recipient;    // the userIds, or the openConversationId
    std::int64_t at = 0;
    bool recalled = false;
  };
  std::map<std::string, std::string> media_ids_;  // issued by the upload, to the app (client id)
  std::map<std::string, SentMessage> sent_;     // by processQueryKey
  std::int64_t clock_offset_ = 0;               // seconds
  std::map<std::string, Session> sessions_;     // by session token
  std::deque<std::string> session_order_;       // oldest first, to keep the number bounded
  std::map<std::string, Json> said_;            // by msgId: what a quote of the message carries
  std::deque<std::string> said_order_;
  // Robot messages pushed, by msgId: where each was said, and to which app's robot.
  struct Pushed {
    std::string conversation;
    std::string robot_code;
  };
  std::map<std::string, Pushed> pushed_;
  std::deque<std::string> pushed_order_;
  std::map<std::string, std::set<std::string>> reactions_;  // by msgId: the names of the robot's reactions on it

  struct Card {
    std::string client_id;        // the app that delivered it: only it may change it
    Json record;                  // what GET /_sandbox/cards shows
    bool streams = false;         // delivered with callbackType "STREAM"
    bool finalized = false;
  };
  std::set<std::string> card_templates_;
  std::map<std::string, Card> cards_;     // by outTrackId
  std::vector<std::string> card_order_;   // outTrackIds in delivery order
  std::set<std::string> card_guids_;      // every streaming call's guid so far
};

}  // namespace dingtalk_sandbox

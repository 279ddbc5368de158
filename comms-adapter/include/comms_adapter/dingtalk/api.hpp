#pragma once

// The DingTalk OpenAPI client: the robot app's credentials, one HTTP client, and the access token
// kept until shortly before it expires.
//
// Token cache. A token is reused until 300 seconds before DingTalk says it expires (always for at
// least 60 seconds). The cache's lock is held across the whole fetch, network request included, so
// callers that find it empty at the same moment share one token request instead of each making
// one. A refusal of the credentials or of a token empties the cache, so the next caller fetches.
//
// Secrets. The client secret and the tokens go only into request bodies and the token header:
// never into an error text, and (the base being https or loopback) never over a plain network.

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/answers.hpp"
#include "comms_adapter/clock.hpp"
#include "comms_adapter/dingtalk/http_client.hpp"
#include "comms_adapter/dingtalk/json_record.hpp"
#include "comms_adapter/dingtalk/wire.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

namespace comms_adapter::dingtalk {

namespace net = boost::asio;
using json_record::Json;

inline constexpr std::string_view TOKEN_PATH = "/v1.0/oauth2/accessToken";
inline constexpr std::string_view GATEWAY_PATH = "/v1.0/gateway/connections/open";
inline constexpr std::string_view USER_SEND_PATH = "/v1.0/robot/oToMessages/batchSend";
inline constexpr std::string_view GROUP_SEND_PATH = "/v1.0/robot/groupMessages/send";
inline constexpr std::string_view MESSAGE_FILE_DOWNLOAD_PATH = "/v1.0/robot/messageFiles/download";
inline constexpr std::string_view TOKEN_HEADER = "x-acs-dingtalk-access-token";
// DingTalk's developer console, where an app is given its permissions.
inline constexpr std::string_view CONSOLE_HOST = "open-dev.dingtalk.com";


struct TokenCache {
  std::optional<std::string> token;
  std::int64_t expires_at = 0;  // from this second on, `token` is stale

  void clear();
  // The token when it is still usable at `now`.
  std::optional<std::string> usable(std::int64_t now) const;
  // Keeps `fresh`, fetched at `now` with DingTalk's lifetime `expire_in` seconds.
  void store(std::string fresh, std::int64_t now, std::int64_t expire_in);
};

// When a token fetched at `now` with lifetime `expire_in` goes stale: 300 seconds early, but never
// sooner than 60 seconds after `now`.
std::int64_t token_expiry(std::int64_t now, std::int64_t expire_in);

// The "msgParam" of a text message: the compact JSON text of {"content": text}.
std::string text_param(std::string_view text);

struct ApiOptions {
  std::expected<Endpoint, std::string> base = api_base_endpoint(DEFAULT_API_BASE);
  std::optional<std::filesystem::path> ca_file;
  ProxyEnvironment proxies;
  std::chrono::seconds step_timeout = DEFAULT_STEP_TIMEOUT;
  std::function<std::int64_t()> clock = [] { return epoch_seconds(); };

  // `base` from CORVEL_DINGTALK_API_BASE (DEFAULT_API_BASE when unset), `ca_file` from
  // CORVEL_DINGTALK_CA_FILE, `proxies` from curl's proxy variables. An unusable base is kept as its error: every request then fails
  // with it, before any traffic.
  static ApiOptions from_environment();
};

class AsyncLock;

// One per channel, shared between the channel's operations and its socket task. Only the token
// cache changes after construction.
class Api {
 public:
  Api(std::string client_id, std::string client_secret, ApiOptions options);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  const std::string& client_id() const { return client_id_; }

  // A cached token when one is usable, else a fresh one (one fetch for all concurrent callers).
  net::awaitable<std::expected<std::string, Error>> access_token();
  // Empties the token cache: for a refusal of the token read outside `post`.
  net::awaitable<void> forget_token();

  // POSTs the JSON text `body` to the base followed by `path`, with the token header when
  // `access_token` is given. Gives the answer's JSON for a 2xx status, else the classified Error.
  net::awaitable<std::expected<Json, Error>> post(std::string path, std::optional<std::string> access_token,
                                                  std::string body);

  // `post` with the access token (`access_token` first). A refusal of a token the cache held
  // (revoked before its time) is answered by one fresh token and one more try.
  net::awaitable<std::expected<Json, Error>> post_with_token(std::string path, std::string body);
  // The same as a PUT, for the calls that update what exists (the cards).
  net::awaitable<std::expected<Json, Error>> put_with_token(std::string path, std::string body);

  // Registers with the Stream gateway (no token); gives the socket endpoint and its ticket.
  net::awaitable<std::expected<wire::GatewayResponse, Error>> register_gateway();

  // The robot's text to one staff member, and to one group conversation ("cid…").
  net::awaitable<std::expected<Sent, Error>> send_text_to_user(std::string staff_id, std::string text);
  net::awaitable<std::expected<Sent, Error>> send_text_to_group(std::string conversation_id, std::string text);

  // The temporary URL of a received message's file (message_files.cpp).
  net::awaitable<std::expected<std::string, Error>> download_url(std::string download_code);

 private:
  // Whether the caller already holds the token cache's lock (the token request itself does).
  enum class CacheLock { Free, HeldByCaller };

  // Where a token came from: a refusal of a cached one is worth a fresh one.
  enum class TokenSource { Cache, Fresh };
  net::awaitable<std::expected<std::pair<std::string, TokenSource>, Error>> token_and_source();
  net::awaitable<std::expected<Json, Error>> call_with_token(std::string path, std::string body, HttpMethod method);

  net::awaitable<std::expected<Json, Error>> post_locking(std::string path, std::optional<std::string> access_token,
                                                          std::string body, CacheLock cache_lock,
                                                          HttpMethod method = HttpMethod::Post);

  std::string client_id_;
  std::string client_secret_;
  HttpClient http_;
  std::function<std::int64_t()> clock_;
  std::unique_ptr<AsyncLock> tokens_lock_;
  TokenCache tokens_;  // guarded by tokens_lock_
};

}  // namespace comms_adapter::dingtalk

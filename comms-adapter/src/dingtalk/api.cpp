#include "comms_adapter/dingtalk/api.hpp"

#include "async_lock.hpp"
#include "compact_json.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

namespace comms_adapter::dingtalk {
namespace {

constexpr std::int64_t TOKEN_EARLY_RENEWAL = 300;
constexpr std::int64_t TOKEN_MINIMUM_USE = 60;

}  // namespace

std::int64_t token_expiry(std::int64_t now, std::int64_t expire_in) {
  // max(expire_in - 300, 60) written so that no value of expire_in overflows.
  std::int64_t usable_for = std::max(expire_in, TOKEN_EARLY_RENEWAL + TOKEN_MINIMUM_USE) - TOKEN_EARLY_RENEWAL;
  return now > std::numeric_limits<std::int64_t>::max() - usable_for ? std::numeric_limits<std::int64_t>::max()
                                                                     : now + usable_for;
}

void TokenCache::clear() {
  token.reset();
  expires_at = 0;
}

std::optional<std::string> TokenCache::usable(std::int64_t now) const {
  if (token && now < expires_at) return token;
  return std::nullopt;
}

void TokenCache::store(std::string fresh, std::int64_t now, std::int64_t expire_in) {
  token = std::move(fresh);
  expires_at = token_expiry(now, expire_in);
}

std::string text_param(std::string_view text) { return compact_json(Json{{"content", text}}); }

ApiOptions ApiOptions::from_environment() {
  ApiOptions options;
  const char* base = std::getenv(std::string(API_BASE_VARIABLE).c_str());
  options.base = api_base_endpoint(base != nullptr && *base != '\0' ? base : DEFAULT_API_BASE);
  if (const char* ca_file = std::getenv(std::string(CA_FILE_VARIABLE).c_str());
      ca_file != nullptr && *ca_file != '\0') {
    options.ca_file = ca_file;
  }
  options.proxies = ProxyEnvironment::from_environment();
  return options;
}

Api::Api(std::string client_id, std::string client_secret, ApiOptions options)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      http_(std::move(options.base), std::move(options.ca_file), options.step_timeout, std::move(options.proxies)),
      clock_(std::move(options.clock)),
      tokens_lock_(std::make_unique<AsyncLock>()) {}

Api::~Api() = default;

net::awaitable<std::expected<std::string, Error>> Api::access_token() {
  auto token = co_await token_and_source();
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return std::move(token->first);
}

net::awaitable<std::expected<std::pair<std::string, Api::TokenSource>, Error>> Api::token_and_source() {
  auto guard = co_await tokens_lock_->acquire();
  if (!guard) co_return std::unexpected(Error::transport(std::string(TOKEN_PATH) + ": cancelled"));
  if (auto cached = tokens_.usable(clock_())) co_return std::pair{*cached, TokenSource::Cache};

  const Json request = {{"appKey", client_id_}, {"appSecret", client_secret_}};
  auto answer =
      co_await post_locking(std::string(TOKEN_PATH), std::nullopt, compact_json(request), CacheLock::HeldByCaller);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto grant = read_token_grant(*answer);
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  tokens_.store(std::move(grant->token), clock_(), grant->lifetime);
  co_return std::pair{*tokens_.token, TokenSource::Fresh};
}

net::awaitable<void> Api::forget_token() {
  if (auto guard = co_await tokens_lock_->acquire()) tokens_.clear();
}

net::awaitable<std::expected<Json, Error>> Api::post(std::string path, std::optional<std::string> access_token,
                                                     std::string body) {
  co_return co_await post_locking(std::move(path), std::move(access_token), std::move(body), CacheLock::Free);
}

net::awaitable<std::expected<Json, Error>> Api::post_locking(std::string path, std::optional<std::string> access_token,
                                                             std::string body, CacheLock cache_lock,
                                                             HttpMethod method) {
  std::optional<HttpHeader> header;
  if (access_token) header = HttpHeader{std::string(TOKEN_HEADER), *access_token};
  auto answer = co_await http_.send(method, path, std::move(body), "application/json", std::move(header));
  if (!answer) co_return std::unexpected(Error::transport(path + ": " + scrub(answer.error())));
  auto read = read_answer(path, static_cast<std::uint16_t>(answer->status), answer->body);
  if (read) co_return std::move(*read);
  if (read.error().credentials_refused) {
    if (cache_lock == CacheLock::HeldByCaller) {
      tokens_.clear();
    } else if (auto guard = co_await tokens_lock_->acquire()) {
      // Another call may have replaced the refused token with a fresh one meanwhile: that one stays.
      if (!access_token || tokens_.token == access_token) tokens_.clear();
    }
  }
  co_return std::unexpected(std::move(read.error().error));
}

net::awaitable<std::expected<Json, Error>> Api::post_with_token(std::string path, std::string body) {
  co_return co_await call_with_token(std::move(path), std::move(body), HttpMethod::Post);
}

net::awaitable<std::expected<Json, Error>> Api::put_with_token(std::string path, std::string body) {
  co_return co_await call_with_token(std::move(path), std::move(body), HttpMethod::Put);
}

net::awaitable<std::expected<Json, Error>> Api::call_with_token(std::string path, std::string body,
                                                                HttpMethod method) {
  // A cached token can be refused before its time (revoked, or the app's secret changed): the
  // refusal has emptied the cache, and the call is made once more. A refusal of a fresh token is
  // the answer, and so is the second refusal (another call may have refilled the cache meanwhile).
  for (int attempt = 1;; ++attempt) {
    auto token = co_await token_and_source();
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto answer = co_await post_locking(path, std::move(token->first), body, CacheLock::Free, method);
    if (answer || attempt == 2 || token->second == TokenSource::Fresh || answer.error().kind() != Error::Kind::Auth) {
      co_return answer;
    }
  }
}

net::awaitable<std::expected<wire::GatewayResponse, Error>> Api::register_gateway() {
  const auto request = wire::GatewayRequest::robot(client_id_, client_secret_);
  auto answer = co_await post(std::string(GATEWAY_PATH), std::nullopt, request.to_json());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The wire module reads records from text; the answer was strict JSON, so writing it back out
  // gives the same document.
  auto response = wire::GatewayResponse::parse(compact_json(*answer));
  if (!response) co_return std::unexpected(Error::transport("gateway answer: " + response.error()));
  co_return std::move(*response);
}

}  // namespace comms_adapter::dingtalk

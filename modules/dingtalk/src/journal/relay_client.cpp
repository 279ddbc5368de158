#include "journal/relay_client.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "journal/postgres_engine.hpp"
#include "journal/relay_call.hpp"
#include "journal/relay_wire.hpp"

namespace corvel_dingtalk::relay {
namespace {

// Beyond the statement's own bound, which the relay's connection enforces.
constexpr std::chrono::seconds SLACK{5};
// A relay answers a hello once it has a connection for the session: one of those it keeps, or a
// new one. One that takes longer is passed over for the next, or for a connection of the run's own.
constexpr std::chrono::seconds HELLO_PATIENCE{5};

class Session {
 public:
  explicit Session(int socket) : socket_(socket) {}
  ~Session() { close(socket_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int socket() const { return socket_; }

  // Whether the relay has closed its end: it never sends anything unasked, so anything to read
  // between calls is the end of the stream.
  bool closed_by_relay() const {
    pollfd watched{.fd = socket_, .events = POLLIN, .revents = 0};
    return poll(&watched, 1, 0) != 0;
  }

 private:
  int socket_;
};

struct Hello {
  std::unique_ptr<Session> session;
  std::string name;
};

// The first relay in `directory` that serves the journal `key` names.
std::optional<Hello> greet(const std::filesystem::path& directory, const std::string& key) {
  for (const auto& path : relay_sockets(directory)) {
    const Deadline deadline = std::chrono::steady_clock::now() + HELLO_PATIENCE;
    auto socket = connect_to(path);
    if (!socket) continue;  // a listener that has ended left its socket behind
    auto session = std::make_unique<Session>(*socket);
    const Request hello{.call = Call::Hello, .text = key, .number = PROTOCOL_VERSION, .parameters = {}};
    if (!send_request(session->socket(), hello, deadline)) {
      continue;
    }
    auto reply = receive_reply(session->socket(), deadline);
    if (!reply || reply->error) continue;
    return Hello{std::move(session), std::move(reply->text)};
  }
  return std::nullopt;
}

class RelayedConnection;

class RelayedStatement final : public sql::StatementEngine {
 public:
  RelayedStatement(RelayedConnection& connection, std::string sql) : connection_(connection), sql_(std::move(sql)) {}

  std::expected<void, std::string> bind(int index, std::int64_t value) override {
    return set(index, {.type = Parameter::Type::Integer, .integer = value, .text = {}});
  }
  std::expected<void, std::string> bind(int index, std::string_view value) override {
    return set(index, {.type = Parameter::Type::Text, .integer = 0, .text = std::string(value)});
  }
  std::expected<void, std::string> bind_null(int index) override { return set(index, {}); }

  std::expected<bool, std::string> step() override;

  void reset() override {
    fetched_ = false;
    parameters_.clear();
    cells_.clear();
    columns_ = 0;
    row_ = -1;
  }

  int column_count() const override { return columns_; }
  std::int64_t column_int64(int column) const override { return sql::int64_of_text(column_text(column)); }
  std::optional<std::string> column_text(int column) const override {
    if (row_ < 0 || column < 0 || column >= columns_) return std::nullopt;
    const auto cell = static_cast<std::size_t>(row_ * columns_ + column);
    return cell < cells_.size() ? cells_[cell] : std::nullopt;
  }

 private:
  std::expected<void, std::string> set(int index, Parameter parameter) {
    if (index < 1) return std::unexpected("parameter index " + std::to_string(index) + " out of range");
    parameters_[index] = std::move(parameter);
    return {};
  }

  std::size_t rows() const { return columns_ == 0 ? 0 : cells_.size() / static_cast<std::size_t>(columns_); }

  RelayedConnection& connection_;
  std::string sql_;
  std::map<int, Parameter> parameters_;
  bool fetched_ = false;
  int columns_ = 0;
  std::vector<std::optional<std::string>> cells_;
  int row_ = -1;
};

class RelayedConnection final : public sql::ConnectionEngine {
 public:
  RelayedConnection(std::filesystem::path directory, std::string conninfo, int patience_seconds, Hello hello)
      : directory_(std::move(directory)),
        conninfo_(std::move(conninfo)),
        key_(journal_key(conninfo_)),
        patience_(patience_seconds),
        session_(std::move(hello.session)) {}

  sql::Backend backend() const override { return sql::Backend::PostgreSQL; }

  std::expected<void, std::string> execute(const char* sql) override {
    auto reply = call({.call = Call::Execute, .text = sql, .number = 0, .parameters = {}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
  }

  std::expected<std::unique_ptr<sql::StatementEngine>, std::string> prepare(std::string_view sql) override {
    return std::make_unique<RelayedStatement>(*this, std::string(sql));
  }

  std::expected<void, std::string> begin(sql::TransactionKind kind) override {
    const std::int64_t number = kind == sql::TransactionKind::Deferred ? 0 : 1;
    auto reply = call({.call = Call::Begin, .text = {}, .number = number, .parameters = {}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
  }

  void set_busy_timeout(int milliseconds) override {
    busy_timeout_ = milliseconds;
    (void)call({.call = Call::BusyTimeout, .text = {}, .number = milliseconds, .parameters = {}});
  }

  std::int64_t changes() const override { return changes_; }
  bool in_transaction() const override { return in_transaction_ || transaction_lost_; }

  // One call, through the relay or, once none is left, the run's own connection. Its reply, or
  // its error.
  std::expected<Reply, std::string> call(const Request& request) {
    const bool ends_transaction =
        request.call == Call::Execute && (request.text == "COMMIT" || request.text == "ROLLBACK");
    if (session_ && session_->closed_by_relay()) lose_session();
    if (transaction_lost_) {
      if (ends_transaction) transaction_lost_ = false;
      return std::unexpected(RELAY_CLOSED);
    }
    if (!session_ && !direct_) {
      if (auto replaced = replace(); !replaced) return std::unexpected(std::move(replaced.error()));
    }
    auto reply = direct_ ? std::expected<Reply, std::string>(answer(*direct_, request)) : exchange(request);
    if (!reply) {
      lose_session();
      if (ends_transaction) transaction_lost_ = false;
      return std::unexpected(std::move(reply.error()));
    }
    in_transaction_ = reply->in_transaction;
    changes_ = reply->changes;
    if (reply->error) return std::unexpected(std::move(*reply->error));
    return reply;
  }

 private:
  std::expected<Reply, std::string> exchange(const Request& request) {
    const Deadline deadline = std::chrono::steady_clock::now() + patience_ + SLACK;
    if (auto sent = send_request(session_->socket(), request, deadline); !sent) return std::unexpected(sent.error());
    return receive_reply(session_->socket(), deadline);
  }

  // What the relay's session held is gone with it, an open transaction too.
  void lose_session() {
    session_.reset();
    if (in_transaction_) transaction_lost_ = true;
    in_transaction_ = false;
  }

  // Another relay, or else a connection of the run's own, with the busy timeout the run set.
  std::expected<void, std::string> replace() {
    if (auto hello = greet(directory_, key_)) {
      session_ = std::move(hello->session);
    } else {
      auto database = sql::open_postgres(conninfo_, static_cast<int>(patience_.count()));
      if (!database) return std::unexpected(std::move(database.error()));
      direct_.emplace(std::move(*database));
    }
    if (busy_timeout_) {
      auto reply = call({.call = Call::BusyTimeout, .text = {}, .number = *busy_timeout_, .parameters = {}});
      if (!reply) return std::unexpected(std::move(reply.error()));
    }
    return {};
  }

  std::filesystem::path directory_;
  std::string conninfo_;
  std::string key_;
  std::chrono::seconds patience_;
  std::unique_ptr<Session> session_;
  std::optional<sql::Database> direct_;
  std::optional<int> busy_timeout_;
  std::int64_t changes_ = 0;
  bool in_transaction_ = false;
  bool transaction_lost_ = false;
};

std::expected<bool, std::string> RelayedStatement::step() {
  if (!fetched_) {
    Request query{.call = Call::Query, .text = sql_, .number = 0, .parameters = {}};
    const int count = parameters_.empty() ? 0 : parameters_.rbegin()->first;
    for (int index = 1; index <= count; ++index) {
      const auto found = parameters_.find(index);
      query.parameters.push_back(found != parameters_.end() ? found->second : Parameter{});
    }
    auto reply = connection_.call(query);
    if (!reply) return std::unexpected(std::move(reply.error()));
    columns_ = reply->columns;
    cells_ = std::move(reply->cells);
    fetched_ = true;
    row_ = -1;
  }
  ++row_;
  return static_cast<std::size_t>(row_) < rows();
}

}  // namespace

std::optional<RelayedJournal> open_relayed(const std::filesystem::path& directory, const std::string& conninfo,
                                           int patience_seconds) {
  auto hello = greet(directory, journal_key(conninfo));
  if (!hello) return std::nullopt;
  std::string name = hello->name;
  auto engine = std::make_unique<RelayedConnection>(directory, conninfo, patience_seconds, std::move(*hello));
  return RelayedJournal{sql::Database(std::move(engine)), std::move(name)};
}

}  // namespace corvel_dingtalk::relay

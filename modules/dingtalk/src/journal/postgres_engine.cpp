#include "journal/postgres_engine.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "journal/libpq.hpp"

namespace corvel_dingtalk::sql {
namespace {

using Clock = std::chrono::steady_clock;

// PostgreSQL's type ids for the two kinds of parameter the journal binds.
constexpr Oid INT8_TYPE = 20;
constexpr Oid TEXT_TYPE = 25;
// How much longer than the server's statement_timeout the program waits for an answer: the
// server's own error comes first whenever the server is there to send it.
constexpr auto ANSWER_GRACE = std::chrono::seconds(5);
// libpq takes no connect timeout under 2 s.
constexpr int SHORTEST_CONNECT_TIMEOUT_S = 2;
// Keepalives on an idle connection (a waiting run's): a silent server is noticed after about a
// minute; data the server does not acknowledge fails the connection after as long.
constexpr const char* KEEPALIVES_IDLE_S = "30";
constexpr const char* KEEPALIVES_INTERVAL_S = "10";
constexpr const char* KEEPALIVES_COUNT = "3";
constexpr const char* TCP_USER_TIMEOUT_MS = "60000";

struct ClearResult {
  void operator()(PGresult* result) const { pq().PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

struct Finish {
  void operator()(PGconn* connection) const { pq().PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, Finish>;

// libpq's messages end in a newline and may run over several lines; the journal's errors are one line.
std::string one_line(std::string_view message) {
  std::string line;
  for (char c : message) {
    if (c == '\n' || c == '\t' || c == '\r') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// SQLite's "?N" parameters as PostgreSQL's "$N", outside quoted text and names.
std::string numbered_parameters(std::string_view sql) {
  std::string converted;
  converted.reserve(sql.size());
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?') {
      c = '$';
    }
    converted += c;
  }
  return converted;
}

// Whether the socket became ready for `events` before `deadline`.
// Whether an error's SQLSTATE says only that another session held a lock this one needed: the
// lock timeout ran out (lock_not_available), or the server ended a deadlock or a serialization
// conflict by failing this side.
bool lock_not_granted(const char* sqlstate) {
  if (sqlstate == nullptr) return false;
  const std::string_view state(sqlstate);
  return state == "55P03" || state == "40P01" || state == "40001";
}

bool ready_before(int socket, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{socket, events, 0};
    const int got = poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (got > 0) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

// Sends a statement without parameters.
auto query_of(const char* sql) {
  return [sql](PGconn* connection) { return pq().PQsendQuery(connection, sql); };
}

class PostgresConnection;

class PostgresStatement final : public StatementEngine {
 public:
  PostgresStatement(PostgresConnection& connection, std::string sql) : connection_(connection), sql_(std::move(sql)) {}

  std::expected<void, std::string> bind(int index, std::int64_t value) override {
    return set(index, std::to_string(value), INT8_TYPE);
  }
  std::expected<void, std::string> bind(int index, std::string_view value) override {
    return set(index, std::string(value), TEXT_TYPE);
  }
  std::expected<void, std::string> bind_null(int index) override { return set(index, std::nullopt, TEXT_TYPE); }

  std::expected<bool, std::string> step() override;

  void reset() override {
    result_.reset();
    parameters_.clear();
    row_ = -1;
  }

  std::int64_t column_int64(int column) const override { return int64_of_text(column_text(column)); }

  std::optional<std::string> column_text(int column) const override {
    if (!result_ || row_ < 0 || pq().PQgetisnull(result_.get(), row_, column)) return std::nullopt;
    return std::string(pq().PQgetvalue(result_.get(), row_, column),
                       static_cast<std::size_t>(pq().PQgetlength(result_.get(), row_, column)));
  }

 private:
  struct Parameter {
    std::optional<std::string> value;
    Oid type = TEXT_TYPE;
  };

  std::expected<void, std::string> set(int index, std::optional<std::string> value, Oid type) {
    if (index < 1) return std::unexpected("parameter index " + std::to_string(index) + " out of range");
    parameters_[index] = Parameter{std::move(value), type};
    return {};
  }

  PostgresConnection& connection_;
  std::string sql_;
  std::map<int, Parameter> parameters_;
  Result result_;
  int row_ = -1;
};

class PostgresConnection final : public ConnectionEngine {
 public:
  PostgresConnection(std::string conninfo, int patience_seconds)
      : conninfo_(std::move(conninfo)),
        mask_(conninfo_),
        hosts_(static_cast<int>(host_count(conninfo_))),
        patience_(patience_seconds) {}

  Backend backend() const override { return Backend::PostgreSQL; }

  // The first connection; an error says where to and why, never the password.
  std::expected<void, std::string> open() {
    if (auto made = connect(); !made) {
      return std::unexpected("connecting to " + describe_postgres(conninfo_) + ": " + made.error());
    }
    return {};
  }

  std::expected<void, std::string> execute(const char* sql) override {
    const std::string_view statement = sql;
    const bool ends_transaction = statement == "COMMIT" || statement == "ROLLBACK";
    if (ends_transaction && !connected()) {
      transaction_open_ = false;  // the server ended it with the connection
      lost_ = true;
      return std::unexpected("the database connection was lost");
    }
    auto result = run(query_of(sql));
    if (ends_transaction) transaction_open_ = false;
    if (!result) return std::unexpected(std::move(result.error()));
    // The server answers the COMMIT of a transaction that had failed with a rollback.
    if (statement == "COMMIT" && std::string_view(pq().PQcmdStatus(result->get())) == "ROLLBACK") {
      return std::unexpected("the transaction failed and was rolled back");
    }
    return {};
  }

  std::expected<std::unique_ptr<StatementEngine>, std::string> prepare(std::string_view sql) override {
    return std::make_unique<PostgresStatement>(*this, numbered_parameters(sql));
  }

  // PostgreSQL locks rows, not the database: writers of different rows never wait for each other,
  // so there is no write lock to take early.
  std::expected<void, std::string> begin(TransactionKind) override {
    auto begun = start_transaction();
    // A BEGIN that met a session the server had just ended did nothing: it is sent again, once,
    // on a new connection.
    if (!begun && lost_) begun = start_transaction();
    if (!begun) return std::unexpected(std::move(begun.error()));
    return {};
  }

  void set_busy_timeout(int milliseconds) override { lock_timeout_ms_ = milliseconds; }

  // Every transaction is read-only from now on, and so is each statement outside one, which then
  // runs in a read-only transaction of its own.
  std::expected<void, std::string> refuse_writes() override {
    read_only_ = true;
    return {};
  }

  void bound_waits_by(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }

  std::int64_t changes() const override { return changes_; }

  bool in_transaction() const override { return transaction_open_; }

  bool connection_lost() const override { return lost_; }
  bool lock_contended() const override { return contended_; }

  // Runs a statement with its parameters; the result, or the server's error on one line.
  std::expected<Result, std::string> run_with(const std::string& sql, const std::vector<const char*>& values,
                                              const std::vector<Oid>& types) {
    return run([&](PGconn* connection) {
      return pq().PQsendQueryParams(connection, sql.c_str(), static_cast<int>(values.size()), types.data(),
                                    values.data(), nullptr, nullptr, 0);
    });
  }

  std::expected<void, std::string> listen(std::string schema) {
    schema_ = std::move(schema);
    listening_ = true;
    return send_listen();
  }

  int socket() const { return connected() ? pq().PQsocket(connection_.get()) : -1; }

  Arrival arrivals() {
    bool stored = std::exchange(reconnected_, false);
    if (connected() && pq().PQconsumeInput(connection_.get()) == 0) lost_ = true;
    for (PGnotify* notice; connected() && (notice = pq().PQnotifies(connection_.get())) != nullptr;) {
      if (std::string_view(notice->relname) == STORED_CHANNEL && notice->extra == schema_) stored = true;
      pq().PQfreemem(notice);
    }
    if (!connected()) return Arrival::ConnectionLost;
    return stored ? Arrival::Stored : Arrival::Nothing;
  }

  std::expected<void, std::string> reconnect() {
    if (connected()) return {};
    return connect();
  }

 private:
  bool connected() const { return connection_ && pq().PQstatus(connection_.get()) == CONNECTION_OK; }

  // Until when a statement's answer is waited for.
  Clock::time_point answer_deadline() const {
    const auto waited = Clock::now() + std::chrono::seconds(patience_) + ANSWER_GRACE;
    return deadline_ ? std::min(waited, *deadline_) : waited;
  }

  // The connect timeout for each host, in seconds; none when the deadline leaves no time to try.
  std::optional<int> connect_timeout() const {
    if (!deadline_) return patience_;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*deadline_ - Clock::now()).count();
    const auto each = left / hosts_;
    if (each < SHORTEST_CONNECT_TIMEOUT_S) return std::nullopt;
    return static_cast<int>(std::min<std::int64_t>(each, patience_));
  }

  // A new connection in place of the one there was, with the session's settings and its LISTEN.
  std::expected<void, std::string> connect() {
    connection_.reset();
    const auto timeout_s = connect_timeout();
    if (!timeout_s) return std::unexpected(std::string("no time left to connect to the database"));
    const std::string timeout = std::to_string(*timeout_s);
    // Given before the string, whose own settings come later and so win; under a deadline the
    // connect timeout comes after it, so that the deadline holds.
    std::vector<const char*> keywords = {"connect_timeout", "fallback_application_name", "keepalives",
                                         "keepalives_idle", "keepalives_interval", "keepalives_count",
                                         "tcp_user_timeout", "dbname"};
    std::vector<const char*> values = {timeout.c_str(),      "corvel-dingtalk",     "1",
                                       KEEPALIVES_IDLE_S,    KEEPALIVES_INTERVAL_S, KEEPALIVES_COUNT,
                                       TCP_USER_TIMEOUT_MS,  conninfo_.c_str()};
    if (deadline_) {
      keywords.push_back("connect_timeout");
      values.push_back(timeout.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    connection_.reset(pq().PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/1));
    if (!connection_) return std::unexpected(std::string("out of memory"));
    if (pq().PQstatus(connection_.get()) != CONNECTION_OK) {
      std::string error = mask_.mask(one_line(pq().PQerrorMessage(connection_.get())));
      connection_.reset();
      return std::unexpected(std::move(error));
    }
    // The journal's messages are short; notices about them are not the caller's output.
    pq().PQsetNoticeProcessor(connection_.get(), [](void*, const char*) {}, nullptr);
    // Sends never block: every wait is on the socket, bounded by the answer's deadline.
    pq().PQsetnonblocking(connection_.get(), 1);
    transaction_open_ = false;
    if (listening_) {
      if (auto listened = send_listen(); !listened) return listened;
    }
    reconnected_ = std::exchange(ever_connected_, true);
    return {};
  }

  // A transaction's start with its settings. They are the transaction's own (SET LOCAL, READ
  // ONLY), never the session's: behind a pooler in transaction pooling the server session goes on
  // to other clients, which must meet the server's defaults. A statement outside a transaction
  // has no server-side timeout; the answer's deadline bounds it.
  std::string begin_statement() const {
    return std::string(read_only_ ? "BEGIN READ ONLY" : "BEGIN") +
           "; SET LOCAL statement_timeout = " + std::to_string(patience_ * 1000) +
           "; SET LOCAL lock_timeout = " + std::to_string(lock_timeout_ms_);
  }

  std::expected<Result, std::string> start_transaction() {
    if (auto ready = reconnect_if_lost(); !ready) return std::unexpected(std::move(ready.error()));
    const std::string begin = begin_statement();
    return exchange(query_of(begin.c_str()));
  }

  std::expected<void, std::string> send_listen() {
    const std::string listen = std::string("LISTEN ") + STORED_CHANNEL;
    auto result = exchange(query_of(listen.c_str()));
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  }

  // Outside a transaction a dropped connection is made again (bounded by the connect timeout):
  // one the server closed while it was idle (a restart, an idle timeout) is noticed here, from
  // what it sent before closing, rather than by the statement failing. Inside a transaction, what
  // it did is gone with the connection: every statement fails until the caller ends it, so
  // nothing after the loss can run on its own and be taken for committed.
  std::expected<void, std::string> reconnect_if_lost() {
    if (!transaction_open_) {
      for (pollfd pending{socket(), POLLIN, 0}; connected() && poll(&pending, 1, 0) > 0;) {
        if (pq().PQconsumeInput(connection_.get()) == 0) break;
        pending.fd = socket();
      }
    }
    if (connected()) return {};
    lost_ = true;
    contended_ = false;
    if (transaction_open_) return std::unexpected("the database connection was lost");
    if (auto made = connect(); !made) return std::unexpected("the database connection was lost: " + made.error());
    return {};
  }

  template <typename Send>
  std::expected<Result, std::string> run(Send send) {
    if (auto ready = reconnect_if_lost(); !ready) return std::unexpected(std::move(ready.error()));
    if (!read_only_ || transaction_open_) return exchange(send);
    if (auto begun = start_transaction(); !begun) return begun;
    auto result = exchange(send);
    // What the statement did is kept: the rollback ends a transaction that changed nothing.
    const bool lost = lost_;
    const std::int64_t changed = changes_;
    if (connected()) (void)exchange(query_of("ROLLBACK"));
    lost_ = lost;
    changes_ = changed;
    return result;
  }

  // Sends a query and collects its results, waiting on the socket until the answer's deadline;
  // the last result, or the first error. A connection that gives no answer in time is closed.
  template <typename Send>
  std::expected<Result, std::string> exchange(Send send) {
    lost_ = false;
    PGconn* connection = connection_.get();
    if (send(connection) == 0) return failed();
    const auto deadline = answer_deadline();
    const int socket = pq().PQsocket(connection);
    for (int flushed; (flushed = pq().PQflush(connection)) != 0;) {
      if (flushed < 0 || !ready_before(socket, POLLIN | POLLOUT, deadline)) return failed();
      if (pq().PQconsumeInput(connection) == 0) return failed();
    }
    Result last;
    std::optional<std::string> error;
    bool contended = false;
    bool ended = false;
    for (;;) {
      while (pq().PQisBusy(connection) != 0) {
        if (!ready_before(socket, POLLIN, deadline)) return silent();
        if (pq().PQconsumeInput(connection) == 0) break;  // lost: the next result says so
      }
      Result result(pq().PQgetResult(connection));
      if (!result) break;
      const auto status = pq().PQresultStatus(result.get());
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        last = std::move(result);
      } else if (!error) {
        // The server's own sentence, without the "ERROR:" and the statement it quotes back.
        const char* primary = pq().PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
        error = mask_.mask(one_line(primary != nullptr ? primary : pq().PQerrorMessage(connection)));
        contended = lock_not_granted(pq().PQresultErrorField(result.get(), PG_DIAG_SQLSTATE));
        // FATAL and PANIC end the session (a terminated backend, a server shutting down).
        const char* severity = pq().PQresultErrorField(result.get(), PG_DIAG_SEVERITY_NONLOCALIZED);
        ended = severity != nullptr && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC");
      }
      if (pq().PQstatus(connection) != CONNECTION_OK) break;
    }
    if (ended || pq().PQstatus(connection) != CONNECTION_OK) {
      lost_ = true;
      if (!error) error = mask_.mask(one_line(pq().PQerrorMessage(connection)));
      connection_.reset();
    } else {
      transaction_open_ = pq().PQtransactionStatus(connection) != PQTRANS_IDLE;
    }
    if (error) {
      contended_ = contended && !lost_;
      return std::unexpected(std::move(*error));
    }
    if (!last) {
      contended_ = false;
      return std::unexpected(std::string("the database sent no result"));
    }
    std::int64_t changed = 0;
    const std::string_view tuples = pq().PQcmdTuples(last.get());
    std::from_chars(tuples.data(), tuples.data() + tuples.size(), changed);
    changes_ = changed;
    return last;
  }

  std::unexpected<std::string> failed() {
    contended_ = false;
    lost_ = pq().PQstatus(connection_.get()) != CONNECTION_OK;
    return std::unexpected(mask_.mask(one_line(pq().PQerrorMessage(connection_.get()))));
  }

  // No answer before the deadline: the server, or the way to it, has gone silent. What the
  // statement did is not known, and the connection is of no more use.
  std::unexpected<std::string> silent() {
    contended_ = false;
    connection_.reset();
    lost_ = true;
    return std::unexpected(std::string("the database did not answer in time; the connection was closed"));
  }

  std::string conninfo_;
  PasswordMask mask_;
  int hosts_;
  int patience_;
  int lock_timeout_ms_ = 0;
  bool contended_ = false;  // set by each failure, so that a rollback after it leaves it
  bool read_only_ = false;
  std::optional<Clock::time_point> deadline_;
  Connection connection_;
  std::int64_t changes_ = 0;
  bool transaction_open_ = false;
  bool lost_ = false;
  bool listening_ = false;
  bool reconnected_ = false;     // since the last look at the arrivals
  bool ever_connected_ = false;
  std::string schema_;
};

std::expected<bool, std::string> PostgresStatement::step() {
  if (!result_) {
    std::vector<const char*> values;
    std::vector<Oid> types;
    const int count = parameters_.empty() ? 0 : parameters_.rbegin()->first;
    for (int index = 1; index <= count; ++index) {
      const auto found = parameters_.find(index);
      const bool bound = found != parameters_.end() && found->second.value;
      values.push_back(bound ? found->second.value->c_str() : nullptr);
      types.push_back(found != parameters_.end() ? found->second.type : TEXT_TYPE);
    }
    auto result = connection_.run_with(sql_, values, types);
    if (!result) return std::unexpected(std::move(result.error()));
    result_ = std::move(*result);
    row_ = -1;
  }
  ++row_;
  return row_ < pq().PQntuples(result_.get());
}

PostgresConnection* postgres_of(Database& database) {
  return dynamic_cast<PostgresConnection*>(&database.engine());
}

}  // namespace

std::expected<Database, std::string> open_postgres(const std::string& conninfo, int patience_seconds,
                                                   std::optional<Clock::time_point> deadline) {
  if (auto options = parsed_conninfo(conninfo); !options) return std::unexpected(std::move(options.error()));
  auto engine = std::make_unique<PostgresConnection>(conninfo, patience_seconds);
  engine->bound_waits_by(deadline);
  if (auto opened = engine->open(); !opened) return std::unexpected(std::move(opened.error()));
  return Database(std::move(engine));
}

std::expected<void, std::string> listen_for_stores(Database& database) {
  auto* connection = postgres_of(database);
  if (connection == nullptr) return std::unexpected(std::string("not a PostgreSQL journal"));
  auto schema = database.prepare("SELECT current_schema()");
  if (!schema) return std::unexpected(std::move(schema.error()));
  auto row = schema->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return connection->listen(schema->column_text(0).value_or(""));
}

int notification_socket(Database& database) {
  auto* connection = postgres_of(database);
  return connection != nullptr ? connection->socket() : -1;
}

Arrival take_arrivals(Database& database) {
  auto* connection = postgres_of(database);
  return connection != nullptr ? connection->arrivals() : Arrival::Stored;
}

std::expected<void, std::string> announce_store(Database& database) {
  auto statement = database.prepare(std::string("SELECT pg_notify('") + STORED_CHANNEL + "', current_schema())");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->run();
}

std::expected<void, std::string> reconnect(Database& database) {
  auto* connection = postgres_of(database);
  if (connection == nullptr) return {};
  return connection->reconnect();
}

}  // namespace corvel_dingtalk::sql

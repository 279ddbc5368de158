#include "journal/postgres_engine.hpp"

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

// PostgreSQL's type ids for the two kinds of parameter the journal binds.
constexpr Oid INT8_TYPE = 20;
constexpr Oid TEXT_TYPE = 25;

struct ClearResult {
  void operator()(PGresult* result) const { pq().PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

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
  PostgresConnection(PGconn* connection, int patience_seconds)
      : connection_(connection), patience_ms_(patience_seconds * 1000) {}

  Backend backend() const override { return Backend::PostgreSQL; }

  std::expected<void, std::string> execute(const char* sql) override {
    const std::string_view statement = sql;
    const bool ends_transaction = statement == "COMMIT" || statement == "ROLLBACK";
    if (ends_transaction && pq().PQstatus(connection_.get()) != CONNECTION_OK) {
      transaction_open_ = false;  // the server ended it with the connection
      return std::unexpected("the database connection was lost");
    }
    if (auto ready = reconnect_if_lost(); !ready) return ready;
    Result result(pq().PQexec(connection_.get(), sql));
    if (ends_transaction) transaction_open_ = false;
    auto done = finished(result);
    if (!done) return std::unexpected(std::move(done.error()));
    // The server answers the COMMIT of a transaction that had failed with a rollback.
    if (statement == "COMMIT" && std::string_view(pq().PQcmdStatus(*done)) == "ROLLBACK") {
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
    auto begun = execute("BEGIN");
    transaction_open_ = begun.has_value();
    return begun;
  }

  void set_busy_timeout(int milliseconds) override {
    lock_timeout_ms_ = milliseconds;
    (void)apply_timeouts();
  }

  std::int64_t changes() const override { return changes_; }

  bool in_transaction() const override { return pq().PQtransactionStatus(connection_.get()) != PQTRANS_IDLE; }

  // Runs a statement with its parameters; the result, or the server's error on one line.
  std::expected<Result, std::string> run(const std::string& sql, const std::vector<const char*>& values,
                                         const std::vector<Oid>& types) {
    if (auto ready = reconnect_if_lost(); !ready) return std::unexpected(std::move(ready.error()));
    Result result(pq().PQexecParams(connection_.get(), sql.c_str(), static_cast<int>(values.size()), types.data(),
                               values.data(), nullptr, nullptr, 0));
    if (auto done = finished(result); !done) return std::unexpected(std::move(done.error()));
    return result;
  }

  std::expected<void, std::string> apply_timeouts() {
    const std::string settings = "SET statement_timeout = " + std::to_string(patience_ms_) +
                                 "; SET lock_timeout = " + std::to_string(lock_timeout_ms_);
    Result result(pq().PQexec(connection_.get(), settings.c_str()));
    if (auto done = finished(result); !done) return std::unexpected(std::move(done.error()));
    return {};
  }

 private:
  struct Finish {
    void operator()(PGconn* connection) const { pq().PQfinish(connection); }
  };

  // The result, unless it is an error; keeps the count of rows it changed.
  std::expected<PGresult*, std::string> finished(const Result& result) {
    const auto status = pq().PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      // The server's own sentence, without the "ERROR:" and the statement it quotes back.
      const char* primary = result ? pq().PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
      return std::unexpected(one_line(primary != nullptr ? primary : pq().PQerrorMessage(connection_.get())));
    }
    std::int64_t changed = 0;
    const std::string_view tuples = pq().PQcmdTuples(result.get());
    std::from_chars(tuples.data(), tuples.data() + tuples.size(), changed);
    changes_ = changed;
    return result.get();
  }

  // Outside a transaction a dropped connection is made again (bounded by the connect timeout).
  // Inside one, what the transaction did is gone with the connection: every statement fails until
  // the caller ends it, so nothing after the loss can run on its own and be taken for committed.
  std::expected<void, std::string> reconnect_if_lost() {
    if (pq().PQstatus(connection_.get()) == CONNECTION_OK) return {};
    if (transaction_open_) return std::unexpected("the database connection was lost");
    pq().PQreset(connection_.get());
    if (pq().PQstatus(connection_.get()) != CONNECTION_OK) {
      return std::unexpected("the database connection was lost: " + one_line(pq().PQerrorMessage(connection_.get())));
    }
    return apply_timeouts();
  }

  std::unique_ptr<PGconn, Finish> connection_;
  int patience_ms_;
  int lock_timeout_ms_ = 0;
  std::int64_t changes_ = 0;
  bool transaction_open_ = false;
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
    auto result = connection_.run(sql_, values, types);
    if (!result) return std::unexpected(std::move(result.error()));
    result_ = std::move(*result);
    row_ = -1;
  }
  ++row_;
  return row_ < pq().PQntuples(result_.get());
}

struct FreeOptions {
  void operator()(PQconninfoOption* options) const { pq().PQconninfoFree(options); }
};

// The connection string's keywords that are set, or none when libpq cannot parse it (its error
// on one line).
// The connection string's keywords that are set. libpq's own complaint about a string it cannot
// parse quotes the string, password and all, so it is not passed on.
std::expected<std::map<std::string, std::string>, std::string> parsed(const std::string& conninfo) {
  if (auto library = load_libpq(); !library) return std::unexpected(std::move(library.error()));
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, FreeOptions> options(pq().PQconninfoParse(conninfo.c_str(), &error));
  pq().PQfreemem(error);
  if (!options) return std::unexpected("CORVEL_DINGTALK_JOURNAL cannot be parsed as a libpq connection string");
  std::map<std::string, std::string> set;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val != nullptr && *option->val != '\0') set.emplace(option->keyword, option->val);
  }
  return set;
}

}  // namespace

bool is_postgres_conninfo(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://") || text.contains('=');
}

std::string describe_postgres(const std::string& conninfo) {
  const auto options = parsed(conninfo);
  const auto value = [&](const char* keyword, const char* otherwise) {
    if (!options) return std::string(otherwise);
    const auto found = options->find(keyword);
    return found != options->end() ? found->second : std::string(otherwise);
  };
  return "postgresql://" + value("host", "localhost") + ":" + value("port", "5432") + "/" + value("dbname", "");
}

std::expected<Database, std::string> open_postgres(const std::string& conninfo, int patience_seconds) {
  auto options = parsed(conninfo);
  if (!options) return std::unexpected(std::move(options.error()));
  // Given before the string, whose own settings come later and so win.
  const std::string timeout = std::to_string(patience_seconds);
  const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "corvel-dingtalk", conninfo.c_str(), nullptr};
  PGconn* connection = pq().PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  auto engine = std::make_unique<PostgresConnection>(connection, patience_seconds);
  if (connection == nullptr || pq().PQstatus(connection) != CONNECTION_OK) {
    const std::string error = connection != nullptr ? one_line(pq().PQerrorMessage(connection)) : "out of memory";
    return std::unexpected("connecting to " + describe_postgres(conninfo) + ": " + error);
  }
  // The journal's messages are short; notices about them are not the caller's output.
  pq().PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);
  if (auto applied = engine->apply_timeouts(); !applied) {
    return std::unexpected("connecting to " + describe_postgres(conninfo) + ": " + applied.error());
  }
  return Database(std::move(engine));
}

}  // namespace corvel_dingtalk::sql

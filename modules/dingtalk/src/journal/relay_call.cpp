#include "journal/relay_call.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

extern char** environ;

namespace corvel_dingtalk::relay {
namespace {

std::expected<void, std::string> bind(sql::Statement& statement, int index, const Parameter& parameter) {
  switch (parameter.type) {
    case Parameter::Type::Integer: return statement.bind(index, parameter.integer);
    case Parameter::Type::Text: return statement.bind(index, std::string_view(parameter.text));
    case Parameter::Type::Null: break;
  }
  return statement.bind(index, std::optional<std::string>());
}

std::expected<void, std::string> query(sql::Database& database, const Request& request, Reply& reply) {
  auto statement = database.prepare(request.text);
  if (!statement) return std::unexpected(std::move(statement.error()));
  for (std::size_t i = 0; i < request.parameters.size(); ++i) {
    if (auto bound = bind(*statement, static_cast<int>(i) + 1, request.parameters[i]); !bound) return bound;
  }
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    reply.columns = statement->column_count();
    for (int column = 0; column < reply.columns; ++column) reply.cells.push_back(statement->column_text(column));
  }
}

std::expected<void, std::string> run(sql::Database& database, const Request& request, Reply& reply) {
  switch (request.call) {
    case Call::Execute: return database.execute(request.text.c_str());
    case Call::Begin:
      return database.engine().begin(request.number == 0 ? sql::TransactionKind::Deferred
                                                         : sql::TransactionKind::Immediate);
    case Call::BusyTimeout:
      database.set_busy_timeout(static_cast<int>(request.number));
      return {};
    case Call::Query: return query(database, request, reply);
    case Call::Hello: break;
  }
  return std::unexpected("not a journal call");
}

}  // namespace

Reply answer(sql::Database& database, const Request& request) {
  Reply reply;
  if (auto done = run(database, request, reply); !done) {
    reply.error = std::move(done.error());
    reply.columns = 0;
    reply.cells.clear();
  }
  reply.changes = database.changes();
  reply.in_transaction = database.in_transaction();
  return reply;
}

std::string journal_key(const std::string& conninfo) {
  std::vector<std::string_view> settings;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::string_view(*variable).starts_with("PG")) settings.emplace_back(*variable);
  }
  std::ranges::sort(settings);
  std::string input = conninfo;
  for (const std::string_view setting : settings) input.append(1, '\0').append(setting);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha256(), nullptr);
  constexpr std::string_view HEX = "0123456789abcdef";
  std::string key;
  for (unsigned int i = 0; i < size; ++i) key.append(1, HEX[digest[i] >> 4]).append(1, HEX[digest[i] & 0x0F]);
  return key;
}

}  // namespace corvel_dingtalk::relay

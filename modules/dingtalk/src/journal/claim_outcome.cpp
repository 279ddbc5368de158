#include "journal/claim_outcome.hpp"

#include <chrono>
#include <thread>

#include "journal/cursor.hpp"
#include "standard_output.hpp"

namespace corvel_dingtalk {
namespace {

// How long the run tries to ask, and how often.
constexpr auto OUTCOME_PATIENCE = std::chrono::seconds(5);
constexpr auto OUTCOME_RETRY = std::chrono::milliseconds(250);
constexpr const char* CLAIM_OF_ROW = "SELECT claim_id FROM messages WHERE rowid = ?1";

enum class Outcome { Committed, RolledBack, Unknown };

// Whether the claim committed: asked again (each time on a new connection, made within what is
// left of the patience) until the database answers or the patience is spent.
Outcome claim_outcome(sql::Database& database, std::int64_t rowid, const std::string& claim_id) {
  const auto deadline = std::chrono::steady_clock::now() + OUTCOME_PATIENCE;
  database.bound_waits_by(deadline);
  for (;;) {
    auto asked = database.prepare(CLAIM_OF_ROW);
    if (asked && asked->bind(1, rowid)) {
      if (auto row = asked->step(); row && *row) {
        return asked->column_text(0) == claim_id ? Outcome::Committed : Outcome::RolledBack;
      }
    }
    if (std::chrono::steady_clock::now() + OUTCOME_RETRY >= deadline) return Outcome::Unknown;
    std::this_thread::sleep_for(OUTCOME_RETRY);
  }
}

}  // namespace

std::expected<std::size_t, std::string> after_lost_commit(sql::Database& database, const std::string& error,
                                                          std::int64_t rowid, const std::string& claim_id,
                                                          std::size_t printed) {
  const Outcome outcome = claim_outcome(database, rowid, claim_id);
  database.bound_waits_by(std::nullopt);  // the asking's bound, not the connection's from now on
  switch (outcome) {
    case Outcome::Committed:
      warn(error + "; the claim committed all the same: the " + std::to_string(printed) +
           " message(s) just printed were handed out");
      return printed;
    case Outcome::RolledBack: return std::unexpected(not_handed_out(error, printed));
    case Outcome::Unknown: break;
  }
  return std::unexpected(error + " \u2014 the database could not be asked within " +
                         std::to_string(OUTCOME_PATIENCE.count()) + " s whether claim " + claim_id +
                         " committed: the " + std::to_string(printed) +
                         " message(s) just printed were handed out if \"SELECT count(*) FROM messages WHERE "
                         "claim_id = '" + claim_id + "'\" is not 0, and will come again if it is 0");
}

}  // namespace corvel_dingtalk

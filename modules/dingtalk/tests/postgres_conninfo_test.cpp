#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "postgres_journal_fixture.hpp"

// Hostile CORVEL_DINGTALK_JOURNAL values: no part of the password they hold is shown, whatever
// libpq or the program makes of them, and `status` still reports.
namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Tokens;
using Json = nlohmann::json;

// Each substring of `password` at least four bytes long that `text` holds.
std::vector<std::string> leaked_pieces(const std::string& text, const std::string& password) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at + 4 <= password.size(); ++at) {
    for (std::size_t length = 4; at + length <= password.size(); ++length) {
      if (text.contains(password.substr(at, length))) pieces.push_back(password.substr(at, length));
    }
  }
  return pieces;
}

constexpr const char* REFUSED =
    "corvel-dingtalk: CORVEL_DINGTALK_JOURNAL: the user name and password of a postgresql:// URI must be "
    "percent-encoded (a '/' as %2F, '@' as %40, ':' as %3A)\n";
constexpr const char* UNPARSED = "corvel-dingtalk: CORVEL_DINGTALK_JOURNAL cannot be parsed as a libpq connection string\n";

class PostgresConnectionStrings : public PostgresJournal {};

TEST_F(PostgresConnectionStrings, NoPartOfAPasswordIsShownWhateverTheStringHolds) {
  const std::string live = "127.0.0.1:" + std::to_string(server().port());
  struct Case {
    std::string password;
    std::string journal;
    std::string inbox_error;  // exact, when the case has one
  };
  const std::vector<Case> cases = {
      {"Pw7-xq9Z/k:Q9", "postgresql://corvel:Pw7-xq9Z/k:Q9@" + live + "/db", REFUSED},
      {"S3cr@t99vY", "postgresql://corvel:S3cr@t99vY@" + live + "/db", REFUSED},
      {"Mx4:Lr8:Bn2", "postgres://corvel:Mx4:Lr8:Bn2@" + live + "/db", REFUSED},
      {"Pw7-xq9Z/k:Q9", "postgresql://corvel:Pw7-xq9Z%2Fk%3AQ9@" + live + "/db", ""},
      {"Pw7-xq9Z/k:Q9", "postgresql://corvel:Pw7-xq9Z%2fk%3aQ9@127.0.0.1:1/db", ""},
      {"Kq2-Vb7Nw", "postgresql://corvel:Kq2-Vb7Nw@" + live + "/db?sslmode=Kq2-Vb7Nw", ""},
      {"Kq2-Vb7Nw", "postgresql://corvel:Kq2-Vb7Nw%zz@" + live + "/db", UNPARSED},
      {"Hd5 Wz!Rt", "host=127.0.0.1 port=" + std::to_string(server().port()) + " user=corvel password='Hd5 Wz!Rt' dbname=db", ""},
      {"Hd5-WzRt9", "host=127.0.0.1 port=Hd5-WzRt9 user=corvel password=Hd5-WzRt9 dbname=db", ""},
      {"Hd5-WzRt9", "host=127.0.0.1 user=corvel password='Hd5-WzRt9", UNPARSED},
      {"Jc8-Tp3Xs", "postgresql://corvel@" + live + "/db?password=Jc8-Tp3Xs&port=Jc8-Tp3Xs", ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.journal);
    program_.env["CORVEL_DINGTALK_JOURNAL"] = each.journal;
    const std::size_t first = program_.outcomes.size();
    const auto inbox = program_.run({"inbox"});
    EXPECT_EQ(inbox.status, 1);
    if (!each.inbox_error.empty()) {
      EXPECT_EQ(inbox.err, each.inbox_error);
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"status", "--json"}, {"recent"}}) {
      (void)program_.run(args);
    }
    for (std::size_t run = first; run < program_.outcomes.size(); ++run) {
      const auto& outcome = program_.outcomes[run];
      EXPECT_EQ(leaked_pieces(outcome.out + outcome.err, each.password), std::vector<std::string>{})
          << outcome.out << outcome.err;
    }
  }
}

// A journal on several hosts is named with each host beside its own port, as libpq pairs them.
TEST_F(PostgresConnectionStrings, EachHostIsNamedWithItsPort) {
  struct Case {
    std::string journal;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"postgresql://corvel:Kq2-Vb7Nw@127.0.0.1:1,127.0.0.2:2/db", "postgresql://127.0.0.1:1,127.0.0.2:2/db"},
      {"postgresql://corvel@127.0.0.1,127.0.0.2:2/db", "postgresql://127.0.0.1:5432,127.0.0.2:2/db"},
      {"host=127.0.0.1,127.0.0.2 port=1 user=corvel dbname=db", "postgresql://127.0.0.1:1,127.0.0.2:1/db"},
      {"postgresql://corvel@127.0.0.1:1/db", "postgresql://127.0.0.1:1/db"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.journal);
    program_.env["CORVEL_DINGTALK_JOURNAL"] = each.journal;
    const auto report = program_.run({"status"});
    EXPECT_TRUE(report.out.contains("journal        " + each.name + " (PostgreSQL; cannot be reached: connecting to " +
                                    each.name + ": "))
        << report.out;
  }
}

// A value that cannot be used is one line on the journal's line of the report, and the rest of
// the report is there.
TEST_F(PostgresConnectionStrings, StatusReportsAnUnusableJournalAndTheRest) {
  tokens_ = Tokens::issued;
  program_.env["CORVEL_DINGTALK_JOURNAL"] = "postgresql://corvel:S3cr@t99vY@127.0.0.1/db";
  const auto report = program_.run({"status"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_TRUE(report.out.contains("robot          robot ")) << report.out;
  EXPECT_TRUE(report.out.contains("allow          owner      staff-0001")) << report.out;
  EXPECT_TRUE(report.out.contains(std::string("journal        unusable: ") + (REFUSED + 17))) << report.out;
  const auto json = Json::parse(program_.run({"status", "--json"}).out);
  EXPECT_EQ(json["ready"], true);
  EXPECT_EQ(json["journal"]["reachable"], false);
  EXPECT_EQ(json["journal"]["error"], std::string(REFUSED + 17, std::string(REFUSED).size() - 18));
}

}  // namespace
}  // namespace corvel_dingtalk

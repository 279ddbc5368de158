#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "journal/database.hpp"
#include "journal/file_identity.hpp"

// Whether the SQLite journal holds received rows past the dispatch cursor, asked over one connection
// kept open (and opened again when the journal file is moved away or replaced): what `inbox --wait`
// asks when the journal changes, before it drains. Most changes bring
// nothing to hand out (a listener's heartbeat, a send, another run's cursor), and a drain opens the
// journal, reads the allowlist and takes the claim lock, which costs far more than one query.
namespace corvel_dingtalk {

class UnclaimedRows {
 public:
  // For the rows of `robot` ("" the unnamed one) past its cursor; with none, for every robot's
  // past the cursor of the runs for every robot.
  UnclaimedRows(std::filesystem::path journal, std::optional<std::string> robot)
      : journal_(std::move(journal)), robot_(std::move(robot)) {}

  // False only when the journal surely has nothing past the cursor; any doubt (no connection,
  // an error) says true, so that the drain decides and reports.
  bool maybe_some();

 private:
  std::filesystem::path journal_;
  std::optional<std::string> robot_;
  std::optional<sql::Database> database_;
  FileIdentity opened_;  // the SQLite file the connection was opened on
};

}  // namespace corvel_dingtalk

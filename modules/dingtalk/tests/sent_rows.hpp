#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "journal_fixture.hpp"
#include "sandbox_program.hpp"

// What a send leaves behind: the sandbox's record of the messages and the journal's rows.
namespace corvel_dingtalk_test {

using Json = nlohmann::json;

inline const std::string DISCLOSURE =
    "[This conversation includes an AI assistant operated by Halvorn; messages may be written or drafted by AI.]";
inline const std::string NOTICE = "disclosure prepended (first contact in 24h)\n";

struct Row {
  std::string platform_id, from_id;
  std::optional<std::string> display;
  std::int64_t is_group, from_me;
  std::string body;
};

inline std::vector<Row> journal_rows(const std::filesystem::path& path) {
  std::vector<Row> rows;
  if (!std::filesystem::exists(path)) return rows;
  auto journal = open_journal(path);
  auto select = journal.prepare("SELECT platform_id, from_id, display, is_group, from_me, body FROM messages ORDER BY rowid");
  while (select && select->step().value_or(false)) {
    rows.push_back({*select->column_text(0), *select->column_text(1), select->column_text(2), select->column_int64(3),
                    select->column_int64(4), *select->column_text(5)});
  }
  return rows;
}

// The values a sandbox card's status variable ("flowStatus") took, in order.
inline std::vector<std::string> statuses_of(const Json& card) {
  std::vector<std::string> statuses;
  for (const auto& change : card["variableHistory"]) {
    if (change.contains("flowStatus")) statuses.push_back(change["flowStatus"]);
  }
  return statuses;
}

inline Json sent_messages(const SandboxProgram& program) {
  return Json::parse(program.sandbox.get_control("messages").body)["messages"];
}

}  // namespace corvel_dingtalk_test

#include "verbs/recent.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "allowlist_file.hpp"
#include "args.hpp"
#include "journal/questions.hpp"
#include "json_output.hpp"
#include "journal/attachments.hpp"
#include "journal/message_extras.hpp"
#include "journal/messages.hpp"
#include "journal/references.hpp"
#include "pane_text.hpp"
#include "robot.hpp"
#include "sender_roles.hpp"
#include "standard_output.hpp"

namespace corvel_dingtalk {
namespace {

constexpr std::uint64_t DEFAULT_HOW_MANY = 20;

struct RecentRow {
  std::string platform_id;
  std::string from_id;
  std::optional<std::string> display;
  std::string body;
  std::int64_t at = 0;
  bool from_me = false;
  bool is_group = false;
  bool recalled = false;
  std::vector<StoredAttachment> attachments{};
  References references{};
  std::optional<Question> question{};  // what the send asked with `ask`
  std::string robot{};                 // "" for the unnamed robot
  bool from_outside = false;           // sent by someone of another organisation than the robot's
};

// What a recalled send shows after its text.
constexpr const char* RECALLED_MARK = " [recalled]";

std::string select_newest(bool include_sent) {
  return std::string(
             "SELECT from_id, display, body, messages.at, from_me, is_group, recalls.platform_id IS NOT NULL,\n"
             "       platform_id, COALESCE(robot, ''), COALESCE(sender_corp_id, ''), COALESCE(robot_corp_id, ''), ") +
         EXTRA_COLUMNS + "\n  FROM messages LEFT JOIN recalls USING (platform_id)\n         " +
         (include_sent ? "" : "WHERE from_me = 0") + " ORDER BY messages.at DESC, messages.rowid DESC LIMIT ?1";
}

// Newest first, all read before anything is printed, so a failure prints nothing.
std::expected<std::vector<RecentRow>, std::string> newest(sql::Database& database, std::uint64_t limit,
                                                    bool include_sent) {
  auto statement = database.prepare(select_newest(include_sent));
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Past INT64_MAX the limit wraps negative, which SQLite reads as no limit at all.
  if (auto bound = statement->bind(1, static_cast<std::int64_t>(limit)); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  std::vector<RecentRow> rows;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    RecentRow row{.platform_id = statement->column_text(7).value_or(""),
            .from_id = statement->column_text(0).value_or(""),
            .display = statement->column_text(1),
            .body = statement->column_text(2).value_or(""),
            .at = statement->column_int64(3),
            .from_me = statement->column_int64(4) != 0,
            .is_group = statement->column_int64(5) != 0,
            .recalled = statement->column_int64(6) != 0};
    row.robot = statement->column_text(8).value_or("");
    // A name no robot has was not written by this program; its row is shown as the unnamed robot's.
    if (!row.robot.empty() && !checked_robot_name(row.robot)) row.robot.clear();
    row.from_outside = !of_robots_organisation(statement->column_text(9).value_or(""),
                                               statement->column_text(10).value_or(""));
    auto extras = extras_of(database, *statement, 11, row.platform_id);
    if (!extras) return std::unexpected(std::move(extras.error()));
    row.attachments = std::move(extras->attachments);
    row.references = std::move(extras->references);
    if (row.from_me) {
      auto question = question_of_send(database, row.platform_id);
      if (!question) return std::unexpected(std::move(question.error()));
      row.question = std::move(*question);
    }
    rows.push_back(std::move(row));
  }
}

// With rows of more than one robot listed, each line names its robot before the arrow.
std::string text_line(const RecentRow& row, bool labelled) {
  const std::string quote = row.references.reply_to ? quote_line(*row.references.reply_to) : "";
  const std::string robot = labelled ? robot_label(row.robot) + " " : "";
  return quote + robot + (row.from_me ? "→ " : "← ") + pane_name(row.display.value_or(row.from_id)) + ": " +
         pane_body(row.body) + (row.recalled ? RECALLED_MARK : "") + "\n";
}

std::string json_record_line(const RecentRow& row, bool ids) {
  OrderedJson record;
  record["from"] = row.from_id;
  record["display"] = string_or_null(row.display);
  record["body"] = row.body;
  record["at"] = row.at;
  record["from_me"] = row.from_me;
  record["group"] = row.is_group;
  if (!row.attachments.empty()) {
    append_attachment_keys(record, row.platform_id, row.attachments);
  } else if (ids) {
    record["id"] = row.platform_id;
  }
  if (row.recalled) record["recalled"] = true;
  append_reference_keys(record, row.references);
  if (row.question) {
    const Question& question = *row.question;
    record["question"] = OrderedJson{{"card", question.card_id}, {"choices", question.choices}};
    if (question.answer) {
      record["answer"] = OrderedJson{{"choice", question.answer->choice},
                                     {"by", question.answer->by},
                                     {"role", question.answer->role},
                                     {"at", question.answer->at}};
    } else {
      record["answer"] = nullptr;
    }
  }
  if (!row.robot.empty()) record["robot"] = row.robot;
  return json_line(record);
}

}  // namespace

VerbResult recent(const Args& args) {
  const auto limit = count_argument(args, DEFAULT_HOW_MANY);
  if (!limit) return std::unexpected("how many? e.g. `recent 20`");
  const bool include_sent = has_flag(args, "--all");
  const bool json = has_flag(args, "--json");
  const bool ids = has_flag(args, "--ids");
  const bool only_allowed = has_flag(args, "--allowed");

  auto database = open_received_messages();
  if (!database) return std::unexpected(std::move(database.error()));
  auto rows = newest(*database, *limit, include_sent);
  if (!rows) return std::unexpected("reading: " + rows.error());

  // Each row by its own robot's list, read when first needed; an outsider is on no list, whatever their id.
  std::map<std::string, Allowlist, std::less<>> lists;
  const auto allowed = [&lists](const RecentRow& row) {
    auto list = lists.find(row.robot);
    if (list == lists.end()) list = lists.emplace(row.robot, allowlist_and_fault(row.robot).list).first;
    return !row.from_outside && list->second.role_of(row.from_id).has_value();
  };
  if (only_allowed) std::erase_if(*rows, [&allowed](const RecentRow& row) { return !allowed(row); });
  const bool labelled = std::ranges::any_of(*rows, [&](const RecentRow& row) { return row.robot != rows->front().robot; });
  std::string listing;
  for (const RecentRow& row : std::views::reverse(*rows)) {
    listing += json ? json_record_line(row, ids) : text_line(row, labelled);
  }
  if (auto written = write_standard_output(listing); !written) return std::unexpected(std::move(written.error()));
  return 0;
}

}  // namespace corvel_dingtalk

#include "verbs/completions.hpp"

#include <sqlite3.h>

#include <string>

#include "allowlist_file.hpp"
#include "args.hpp"
#include "completion/scripts.hpp"
#include "corvel_core/text.hpp"
#include "journal/messages.hpp"
#include "journal/sqlite_engine.hpp"
#include "pane_text.hpp"
#include "standard_output.hpp"
#include "verb_table.hpp"

namespace corvel_dingtalk {
namespace {

// Enough to choose from while typing, without reading a long journal.
constexpr int MESSAGE_IDS = 100;

// The scripts read one id a line and insert each as one word. Ids come off the wire: one that
// holds a line break would be offered as two made-up ids, and one that holds a control or a
// bidirectional character would not show on the command line as what runs, so neither is offered.
void add_offered(std::string& ids, std::string_view id) {
  if (id.empty() || !corvel_core::text::is_valid_utf8(id) || !shown_as_is(id)) return;
  ids.append(id).append("\n");
}

std::string staff_ids() {
  auto list = allowlist_checked();
  if (!list) return "";
  std::string ids;
  for (const auto& [id, entry] : list->entries()) add_offered(ids, id);
  return ids;
}

enum class Direction { received, sent };

// Read-only: completing a word must never create a journal. A PostgreSQL journal is not asked: a
// key press must not wait for a server, and a file left from before it is not the journal.
std::string message_ids(Direction direction) {
  if (const auto postgres = postgres_journal(); !postgres || *postgres) return "";
  auto path = messages_path();
  if (!path || !messages_exist(*path)) return "";
  auto database = sql::open_sqlite(*path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!database) return "";
  auto statement = database->prepare("SELECT platform_id FROM messages WHERE from_me = ?1 ORDER BY rowid DESC LIMIT ?2");
  if (!statement || !statement->bind(1, std::int64_t{direction == Direction::sent}) ||
      !statement->bind(2, std::int64_t{MESSAGE_IDS})) {
    return "";
  }
  std::string ids;
  for (auto row = statement->step(); row && *row; row = statement->step()) {
    auto id = statement->column_text(0).value_or("");
    // A send is stored as "{recipient}:{id}"; people know it by the id `send` printed.
    if (direction == Direction::sent) id.erase(0, id.find(':') + 1);
    add_offered(ids, id);
  }
  return ids;
}

VerbResult print(const std::string& text) {
  if (auto written = write_standard_output(text); !written) return std::unexpected(written.error());
  return 0;
}

}  // namespace

VerbResult completions(const Args& args) {
  if (auto kind = flag_value(args, "--ids")) {
    if (*kind == "staff") return print(staff_ids());
    if (*kind == "messages") return print(message_ids(Direction::received));
    if (*kind == "sent") return print(message_ids(Direction::sent));
    return 0;
  }
  auto words = positionals(args);
  if (words.empty()) return std::unexpected("usage: corvel-dingtalk completions bash|zsh|fish");
  const std::string& shell = words.front();
  if (shell == "bash") return print(completion::bash_script(verb_table()));
  if (shell == "zsh") return print(completion::zsh_script(verb_table()));
  if (shell == "fish") return print(completion::fish_script(verb_table()));
  return std::unexpected("unknown shell '" + shell + "' — expected bash, zsh or fish");
}

}  // namespace corvel_dingtalk

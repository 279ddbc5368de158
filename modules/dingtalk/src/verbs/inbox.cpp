#include "verbs/inbox.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "allowlist_file.hpp"
#include "args.hpp"
#include "comms_adapter/files.hpp"
#include "json_output.hpp"
#include "journal/attachments.hpp"
#include "journal/claim_outcome.hpp"
#include "journal/cursor.hpp"
#include "journal/journal_watch.hpp"
#include "journal/message_extras.hpp"
#include "journal/messages.hpp"
#include "journal/postgres_engine.hpp"
#include "journal/references.hpp"
#include "journal/store_wait.hpp"
#include "journal/unclaimed_rows.hpp"
#include "pane_text.hpp"
#include "random_id.hpp"
#include "sender_roles.hpp"
#include "robot.hpp"
#include "standard_output.hpp"
#include "verbs/inbox_reactions.hpp"
#include "verbs/reacting.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_core::config::senders::Role;

struct Row {
  std::int64_t rowid = 0;
  std::string robot;  // "" for the unnamed robot
  std::string sender_organisation;  // "" when not known
  std::string robot_organisation;
  std::string platform_id;
  std::string from_id;
  std::optional<std::string> display;
  std::string body;
  std::int64_t at = 0;
  bool is_group = false;
  std::vector<StoredAttachment> attachments{};
  References references{};
};

// How long a claim waits for another run's; a run whose reader has stopped reading can hold it.
constexpr auto CLAIM_PATIENCE = std::chrono::seconds(5);
// `--wait` without a number, and the longest wait it takes.
constexpr auto DEFAULT_WAIT = std::chrono::seconds(60);
constexpr auto MAX_WAIT = std::chrono::seconds(86'400);
// Lines go out in pieces of about this size as they are made, and a PostgreSQL claim fetches its
// rows this many at a time, so that a run's memory stays the same whatever the backlog.
constexpr std::size_t OUTPUT_PIECE = 64 * 1024;
constexpr const char* FETCH_ROWS = "FETCH FORWARD 1000 FROM claimable";

// SQLite: what arrived after the cursor. PostgreSQL: what no run has claimed, each row locked for
// this run until it ends, and what another run holds skipped (that run hands it out).
constexpr const char* AFTER_CURSOR = "rowid > ?1";
constexpr const char* UNCLAIMED = "claimed = 0";
constexpr const char* CLAIM_UNCLAIMED = " FOR UPDATE SKIP LOCKED";
constexpr const char* MARK_CLAIMED =
    "UPDATE messages SET claimed = 1, claim_id = ?2 WHERE rowid = ANY(CAST(?1 AS BIGINT[]))";

// Whose rows a run hands out: one robot's, or every robot's.
struct RobotsDrained {
  std::string robot;  // "" for the unnamed robot
  bool every = false;
};

// The received rows that `which` (AFTER_CURSOR or UNCLAIMED) picks, in order of arrival: those of
// the robot bound at parameter `robot_parameter`, or with `every`, of every robot.
std::string received_rows(const char* which, const RobotsDrained& robots, int robot_parameter) {
  std::string select = std::string("SELECT rowid, from_id, display, body, at, is_group, platform_id, COALESCE(robot, ''),\n"
                       "       COALESCE(sender_corp_id, ''), COALESCE(robot_corp_id, ''),\n       ") +
                       EXTRA_COLUMNS + "\n  FROM messages WHERE " + which + " AND from_me = 0";
  if (!robots.every) select += " AND COALESCE(robot, '') = ?" + std::to_string(robot_parameter);
  return select + " ORDER BY rowid ASC";
}

// The staff id inside a sender id: a group sender is "{conversation}:{staff id}".
std::string_view staff_id(std::string_view from_id) {
  const auto colon = from_id.rfind(':');
  return colon == std::string_view::npos ? from_id : from_id.substr(colon + 1);
}

// Beside the journal, hidden like the allowlist's lock file.
std::filesystem::path inbox_lock_file(const std::filesystem::path& journal) {
  return journal.parent_path() / ".inbox.lock";
}

std::string claim_failure(const std::string& error) {
  if (error == comms_adapter::files::ExclusiveLock::LOCK_TIMED_OUT) {
    return "another inbox run is still handing out messages (waited " + std::to_string(CLAIM_PATIENCE.count()) +
           " s); try again";
  }
  return "locking the inbox: " + error;
}

std::string json_record_line(const Row& row, Role role, bool ids) {
  OrderedJson record = received_record(row.from_id, row.display, row.body, row.at, row.is_group);
  record["role"] = role.name();
  record["may_inject"] = role.may_inject();
  record["may_command_fleet"] = role.may_command_fleet();
  record["provenance"] = corvel_core::config::senders::banner(role, "dingtalk", staff_id(row.from_id), row.display);
  if (!row.attachments.empty()) {
    append_attachment_keys(record, row.platform_id, row.attachments);
  } else if (ids) {
    record["id"] = row.platform_id;
  }
  append_reference_keys(record, row.references);
  if (!row.robot.empty()) record["robot"] = row.robot;
  return json_line(record);
}

// With every robot's rows, each line begins with the robot that received it.
std::string text_line(const Row& row, Role role, bool labelled) {
  std::string line = row.references.reply_to ? quote_line(*row.references.reply_to) : "";
  if (labelled) line.append(robot_label(row.robot)).append(" ");
  line += "[";
  line.append(role.name()).append("] ").append(pane_name(row.display.value_or(row.from_id))).append(": ");
  return line.append(pane_body(row.body)).append("\n");
}

// The choices of one run.
struct Options {
  bool json = false;
  bool peek = false;
  bool all_roles = false;
  bool ids = false;  // every JSON record carries its message's id
  RobotsDrained robots{};
  // With --react (and no --peek): the messages printed, to react to once they are handed out.
  std::vector<ReceivedRef>* picked_up = nullptr;
};

// The allowlist of each robot whose rows a run hands out, each read when it is first needed.
class SenderLists {
 public:
  std::expected<const Allowlist*, std::string> of(const std::string& robot) {
    auto found = lists_.find(robot);
    if (found == lists_.end()) {
      // A list that exists but cannot be read would consume every new row unseen, like one that
      // does not parse; a missing list is empty, and every row is consumed and none emitted.
      auto list = allowlist_for_update(robot);
      if (!list) return std::unexpected(list.error() + " \u2014 refusing to drain; fix the file and re-poll");
      found = lists_.emplace(robot, std::move(*list)).first;
    }
    return &found->second;
  }

 private:
  std::map<std::string, Allowlist, std::less<>> lists_;
};

// The lines for the rows the allowlists let through, written to standard output as they are made,
// a piece at a time. Until a claim commits, every line written counts as printed and not handed out.
class Lines {
 public:
  Lines(SenderLists& senders, const Options& options) : senders_(senders), options_(options) {}

  std::expected<void, std::string> add(const Row& row) {
    // A robot's name that is none this program writes: another writer's row, shown to nobody.
    if (!row.robot.empty() && !checked_robot_name(row.robot)) return {};
    auto list = senders_.of(row.robot);
    if (!list) return std::unexpected(not_handed_out(std::move(list.error()), printed_));
    const auto role = sender_role(**list, row.from_id, row.sender_organisation, row.robot_organisation);
    if (!role || !(options_.all_roles || role->may_inject())) return {};
    pending_starts_.push_back(pending_.size());
    pending_ += options_.json ? json_record_line(row, *role, options_.ids) : text_line(row, *role, options_.robots.every);
    if (options_.picked_up != nullptr) {
      options_.picked_up->push_back(
          {.platform_id = row.platform_id, .from_id = row.from_id, .is_group = row.is_group, .robot = row.robot});
    }
    return pending_.size() >= OUTPUT_PIECE ? flush() : std::expected<void, std::string>();
  }

  // Writes what is pending. A failure part-way says how many messages were printed (wholly or in
  // part): none of them is marked handed out yet, so they come again.
  std::expected<void, std::string> flush() {
    if (auto written = write_all_standard_output(pending_); !written) {
      const auto begun = std::ranges::count_if(pending_starts_,
                                               [&](std::size_t start) { return start < written.error().written; });
      return std::unexpected(
          not_handed_out(std::move(written.error().error), printed_ + static_cast<std::size_t>(begun)));
    }
    printed_ += pending_starts_.size();
    pending_starts_.clear();
    pending_.clear();
    return {};
  }

  std::size_t printed() const { return printed_; }

 private:
  SenderLists& senders_;
  const Options& options_;
  std::string pending_;
  std::vector<std::size_t> pending_starts_;  // where each pending message's line begins
  std::size_t printed_ = 0;
};

// The next row of a SELECT of received_rows(), with what it refers to, or none at its end. A
// failure says what was printed before it.
std::expected<std::optional<Row>, std::string> next_row(sql::Database& database, sql::Statement& statement,
                                                        const Lines& lines) {
  auto more = statement.step();
  if (!more) return std::unexpected(not_handed_out("reading: " + more.error(), lines.printed()));
  if (!*more) return std::nullopt;
  Row row{.rowid = statement.column_int64(0),
          .robot = statement.column_text(7).value_or(""),
          .sender_organisation = statement.column_text(8).value_or(""),
          .robot_organisation = statement.column_text(9).value_or(""),
          .platform_id = statement.column_text(6).value_or(""),
          .from_id = statement.column_text(1).value_or(""),
          .display = statement.column_text(2),
          .body = statement.column_text(3).value_or(""),
          .at = statement.column_int64(4),
          .is_group = statement.column_int64(5) != 0};
  auto extras = extras_of(database, statement, 10, row.platform_id);
  if (!extras) return std::unexpected(not_handed_out("reading: " + extras.error(), lines.printed()));
  row.attachments = std::move(extras->attachments);
  row.references = std::move(extras->references);
  return row;
}

// The rowid of the last received row (0 when there is none), read backwards from the end.
std::expected<std::int64_t, std::string> last_received(sql::Database& database) {
  auto statement = database.prepare("SELECT rowid FROM messages WHERE from_me = 0 ORDER BY rowid DESC LIMIT 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? statement->column_int64(0) : 0;
}

// SQLite: where each robot's rows were handed out up to, and how far a run moves them. A run for
// one robot reads its robot's rows past that robot's cursor; a run for every robot reads past the
// cursor of such runs (EVERY_ROBOT), and hands out of each row only what lies past its own robot's
// cursor. Either way the run has then read, of the robots whose cursors it keeps, everything up to
// the last received row its snapshot holds, of whichever robot, and moves their cursors there (a
// row committed later has a higher rowid): so a robot that is seldom written to does not read the
// others' rows past its last message again at every run.
class RobotCursors {
 public:
  RobotCursors(sql::Database& database, const RobotsDrained& robots) : robots_(robots) {
    if (robots.every) {
      cursors_ = read_cursors(database);
      if (const auto every = cursors_.find(EVERY_ROBOT); every != cursors_.end()) {
        start_ = every->second;
        cursors_.erase(every);
      }
    } else {
      start_ = read_cursor(database, robots.robot);
      cursors_[robots.robot] = start_;
    }
    stored_ = cursors_;
  }

  std::int64_t start() const { return start_; }

  // Whether the row `rowid` of `robot` is still to be handed out; notes that it is read.
  bool past(const std::string& robot, std::int64_t rowid) {
    // A row whose robot is no robot's name was not written by this program: nobody's to hand out.
    if (!robot.empty() && !checked_robot_name(robot)) return false;
    auto [cursor, added] = cursors_.try_emplace(robot, 0);
    if (rowid <= cursor->second) return false;
    cursor->second = rowid;
    return true;
  }

  // Notes the last received row of the run's snapshot, of whichever robot.
  void read_up_to(std::int64_t last_received) { last_read_ = std::max(last_read_, last_received); }

  bool moved() const { return !advanced().empty(); }

  // The cursors this run moves, at their new places.
  std::map<std::string, std::int64_t, std::less<>> advanced() const {
    std::map<std::string, std::int64_t, std::less<>> moved;
    for (const auto& [robot, cursor] : cursors_) {
      const auto before = stored_.find(robot);
      const std::int64_t after = std::max(cursor, last_read_);
      if (before == stored_.end() ? after > 0 : before->second < after) moved.emplace(robot, after);
    }
    if (robots_.every && last_read_ > start_) moved[std::string(EVERY_ROBOT)] = last_read_;
    return moved;
  }

 private:
  const RobotsDrained& robots_;
  std::map<std::string, std::int64_t, std::less<>> cursors_;
  std::map<std::string, std::int64_t, std::less<>> stored_;
  std::int64_t start_ = 0;
  std::int64_t last_read_ = 0;
};

// SQLite: a claim serialises with other claims only: held from reading the cursor to advancing it,
// a lock file (not the journal's write lock) keeps overlapping runs from handing out a row twice,
// so a reader that is slow to take the output holds up no writer. The rows are printed as they are
// read, in one read transaction, and the cursor moves only after the last line was written. A
// peek claims nothing.
std::expected<std::size_t, std::string> drain_past_cursor(const std::filesystem::path& path, sql::Database& database,
                                                          SenderLists& senders,
                                                          const Options& options) {
  std::optional<comms_adapter::files::ExclusiveLock> claim;
  if (!options.peek) {
    auto lock = comms_adapter::files::ExclusiveLock::acquire_within(inbox_lock_file(path), CLAIM_PATIENCE);
    if (!lock) return std::unexpected(claim_failure(lock.error()));
    claim.emplace(std::move(*lock));
  }

  auto reading = sql::Transaction::begin(database, sql::Transaction::Kind::Deferred);
  if (!reading) return std::unexpected("reading: " + reading.error());
  RobotCursors cursors(database, options.robots);
  auto statement = database.prepare(received_rows(AFTER_CURSOR, options.robots, 2));
  if (!statement) return std::unexpected("reading: " + statement.error());
  auto bound = statement->bind(1, cursors.start());
  if (bound && !options.robots.every) bound = statement->bind(2, std::string_view(options.robots.robot));
  if (!bound) return std::unexpected("reading: " + bound.error());
  Lines lines(senders, options);
  for (;;) {
    auto row = next_row(database, *statement, lines);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    if (!cursors.past((*row)->robot, (*row)->rowid)) continue;
    if (auto added = lines.add(**row); !added) return std::unexpected(std::move(added.error()));
  }
  // Undelivered lines must not count as handed out: the cursor moves only after the flush.
  if (auto written = lines.flush(); !written) return std::unexpected(std::move(written.error()));
  statement->reset();
  auto last = last_received(database);
  if (!last) return std::unexpected(not_handed_out("reading: " + last.error(), lines.printed()));
  cursors.read_up_to(*last);
  if (auto ended = reading->commit(); !ended) return std::unexpected("reading: " + ended.error());
  if (!options.peek && cursors.moved()) {
    if (auto advanced = advance_cursors(database, cursors.advanced(), lines.printed()); !advanced) {
      return std::unexpected(std::move(advanced.error()));
    }
  }
  return lines.printed();
}

// "{a,b,c}": the rowids as one PostgreSQL array parameter.
std::string rowid_array(const std::vector<std::int64_t>& rowids) {
  std::string array = "{";
  for (const std::int64_t rowid : rowids) array.append(array.size() > 1 ? "," : "").append(std::to_string(rowid));
  return array + "}";
}

std::expected<void, std::string> mark_claimed(sql::Database& database, const std::vector<std::int64_t>& rowids,
                                              const std::string& claim_id) {
  auto mark = database.prepare(MARK_CLAIMED);
  if (!mark) return std::unexpected(std::move(mark.error()));
  if (auto bound = mark->bind(1, std::string_view(rowid_array(rowids))); !bound) return bound;
  if (auto bound = mark->bind(2, std::string_view(claim_id)); !bound) return bound;
  return mark->run();
}

// PostgreSQL: listeners on several hosts commit out of rowid order, so a position would skip a row
// committed late; each run claims rows instead, under a claim id of its own. A cursor gives the
// rows a piece at a time, each row locked for this run as it comes (a concurrent run skips it);
// each piece is printed, then marked with the claim, and the claim commits after the last line
// was written. `locked` says whether any row was locked (and, on failure, freed again).
std::expected<std::size_t, std::string> claim_unclaimed(sql::Database& database, SenderLists& senders,
                                                        const Options& options, bool& locked) {
  auto transaction = sql::Transaction::begin(database, sql::Transaction::Kind::Deferred);
  if (!transaction) return std::unexpected("reading: " + transaction.error());
  const std::string declare = "DECLARE claimable NO SCROLL CURSOR FOR " + received_rows(UNCLAIMED, options.robots, 1) +
                              (options.peek ? "" : CLAIM_UNCLAIMED);
  auto declaring = database.prepare(declare);
  if (!declaring) return std::unexpected("reading: " + declaring.error());
  auto declared = options.robots.every ? std::expected<void, std::string>()
                                       : declaring->bind(1, std::string_view(options.robots.robot));
  if (declared) declared = declaring->run();
  if (!declared) return std::unexpected("reading: " + declared.error());
  const std::string claim_id = random_hex(16);
  std::optional<std::int64_t> first_rowid;
  Lines lines(senders, options);
  auto fetch = database.prepare(FETCH_ROWS);
  if (!fetch) return std::unexpected("reading: " + fetch.error());
  for (;;) {
    std::vector<std::int64_t> rowids;
    fetch->reset();
    for (;;) {
      auto row = next_row(database, *fetch, lines);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      rowids.push_back((*row)->rowid);
      if (auto added = lines.add(**row); !added) return std::unexpected(std::move(added.error()));
    }
    if (rowids.empty()) break;
    locked = !options.peek;
    if (!first_rowid) first_rowid = rowids.front();
    if (auto written = lines.flush(); !written) return std::unexpected(std::move(written.error()));
    if (options.peek) continue;
    if (auto marked = mark_claimed(database, rowids, claim_id); !marked) {
      return std::unexpected(not_handed_out("marking messages handed out: " + marked.error(), lines.printed()));
    }
  }
  if (options.peek || !first_rowid) return lines.printed();
  auto committed = transaction->commit();
  if (committed) return lines.printed();
  if (!database.connection_lost()) {
    return std::unexpected(not_handed_out("marking messages handed out: " + committed.error(), lines.printed()));
  }
  return after_lost_commit(database, "marking messages handed out: " + committed.error(), *first_rowid, claim_id,
                           lines.printed());
}

// A claim that failed after locking rows frees them when it rolls back, but no store announces
// them: the runs waiting beside it that skipped them are told here, once the rollback is done.
std::expected<std::size_t, std::string> drain_unclaimed(sql::Database& database, SenderLists& senders,
                                                        const Options& options) {
  bool locked = false;
  auto drained = claim_unclaimed(database, senders, options, locked);
  // A connection lost meanwhile is not made again for this: the rows come to the next drain.
  if (!drained && locked && !database.connection_lost()) (void)sql::announce_store(database);
  return drained;
}

// Hands out what is new once, on `database`; how many lines it printed.
std::expected<std::size_t, std::string> drain_on(const std::filesystem::path& path, sql::Database& database,
                                                 const Options& options) {
  SenderLists senders;
  if (auto first = senders.of(options.robots.robot); !first) return std::unexpected(std::move(first.error()));
  if (database.backend() == sql::Backend::PostgreSQL) return drain_unclaimed(database, senders, options);
  return drain_past_cursor(path, database, senders, options);
}

JournalAccess access_of(const Options& options) { return options.peek ? JournalAccess::Read : JournalAccess::Write; }

// Hands out what is new once; how many lines it printed.
std::expected<std::size_t, std::string> drain(const std::filesystem::path& path, const Options& options) {
  if (!messages_exist(path)) return 0;
  auto database = open_messages(path, access_of(options));
  if (!database) return std::unexpected(std::move(database.error()));
  return drain_on(path, *database, options);
}

// `--wait [SECONDS]`: how long a run with nothing to hand out waits for more; none without it.
std::expected<std::optional<std::chrono::seconds>, std::string> wait_of(const Args& args) {
  if (!has_flag(args, "--wait")) return std::nullopt;
  const auto given = flag_value(args, "--wait");
  if (!given) return DEFAULT_WAIT;
  const auto seconds = whole_number(*given, 0, MAX_WAIT.count());
  if (!seconds) {
    return std::unexpected("inbox: --wait takes a number of seconds from 0 to " + std::to_string(MAX_WAIT.count()));
  }
  return std::chrono::seconds(*seconds);
}

// PostgreSQL: one connection for the whole wait, which LISTENs for the listeners' stores (their
// commits may be on any host, and write no file here) and drains again at each, and once after a
// reconnection. Nothing is asked of the database while nothing comes.
VerbResult wait_for_stores(const std::filesystem::path& path, const Options& options, JournalWatch& watch,
                           std::chrono::steady_clock::time_point deadline) {
  auto database = open_messages(path, access_of(options));
  if (!database) return std::unexpected(std::move(database.error()));
  if (auto listening = sql::listen_for_stores(*database); !listening) {
    return std::unexpected("listening for new messages: " + listening.error());
  }
  for (;;) {
    auto printed = drain_on(path, *database, options);
    if (!printed) return std::unexpected(std::move(printed.error()));
    if (*printed > 0) return 0;
    auto waited = wait_for_announced_store(*database, watch, deadline);
    if (!waited) return std::unexpected(std::move(waited.error()));
    if (*waited != StoreWait::Look) return 0;
  }
}

// Drains, and while that printed nothing, sleeps until the journal changes and drains again, for
// at most `wait`. A stop request ends the wait with nothing claimed.
VerbResult drain_or_wait(const std::filesystem::path& path, const Options& options, std::chrono::seconds wait) {
  // The journal's directory is watched, so it must be there before `listen` first makes the journal.
  if (auto created = comms_adapter::files::create_private_directory(path.parent_path()); !created) {
    return std::unexpected("creating " + path.parent_path().string() + ": " + created.error());
  }
  // Opened before the first read, so that what is committed between a read and the wait wakes it.
  auto watch = JournalWatch::open(path);
  if (!watch) return std::unexpected(watch.error());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const auto postgres = postgres_journal();
  if (!postgres) return std::unexpected(postgres.error());
  if (*postgres) return wait_for_stores(path, options, *watch, deadline);
  UnclaimedRows unclaimed(path, options.robots.every ? std::nullopt : std::optional<std::string>(options.robots.robot));
  for (;;) {
    auto printed = drain(path, options);
    if (!printed) return std::unexpected(std::move(printed.error()));
    if (*printed > 0) return 0;
    do {
      const auto woken = watch->wait_until(deadline);
      if (woken == JournalWatch::Woken::Stopped) return 0;
      // A last look at the deadline, for anything the watch could not see (a journal moved meanwhile).
      if (woken == JournalWatch::Woken::TimedOut) {
        auto last = drain(path, options);
        if (!last) return std::unexpected(std::move(last.error()));
        return 0;
      }
    } while (!unclaimed.maybe_some());
  }
}

}  // namespace

VerbResult inbox_verb(const Args& args) {
  std::vector<ReceivedRef> picked_up;
  const bool peek = has_flag(args, "--peek");
  Options options{.json = has_flag(args, "--json"),
                  .peek = peek,
                  .all_roles = has_flag(args, "--all-roles"),
                  .ids = has_flag(args, "--ids")};
  auto robot = robot_from_environment();
  if (!robot) return std::unexpected(robot.error());
  options.robots = {.robot = std::move(*robot), .every = has_flag(args, "--all-robots")};
  options.picked_up = has_flag(args, "--react") && !peek ? &picked_up : nullptr;
  const auto wait = wait_of(args);
  if (!wait) return std::unexpected(wait.error());
  auto path = messages_path();
  if (!path) return std::unexpected(std::move(path.error()));
  VerbResult drained = 0;
  if (*wait) {
    drained = drain_or_wait(*path, options, **wait);
  } else if (auto printed = drain(*path, options); !printed) {
    drained = std::unexpected(std::move(printed.error()));
  }
  // Only what was handed out is picked up; the reactions change nothing of the drain.
  if (drained && !picked_up.empty()) {
    end_standard_output();
    react_to_picked_up(*path, picked_up);
  }
  return drained;
}

}  // namespace corvel_dingtalk

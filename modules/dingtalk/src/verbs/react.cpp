/*
 * Checks the arguments and the reaction settings first, then finds the message in the journal, and
 * only then connects as the robot stored with it, so a bad argument or an unknown id ends the verb
 * before a client is made. The work itself goes to a Reactions object, which puts one reaction or,
 * with `--done`, takes back what is on the message. A failure comes back as text in the result;
 * stdout is written only after the work has succeeded.
 */
#include "verbs/react.hpp"

#include <iostream>

#include "args.hpp"
#include "clock.hpp"
#include "corvel_core/text.hpp"
#include "journal/messages.hpp"
#include "journal/received_message.hpp"
#include "json_output.hpp"
#include "verbs/delivery.hpp"
#include "verbs/reacting.hpp"

namespace corvel_dingtalk {
namespace {

constexpr std::string_view REACT_USAGE = "usage: dingtalk react [--done] <message-id>";
// Longer than any id DingTalk gives; what is longer is no message id, and is not looked up.
constexpr std::size_t LONGEST_ID = 512;

// The received message `id`, refused with a line that quotes the id as given.
std::expected<ReceivedRef, std::string> reacted_message(sql::Database& journal, const std::string& id) {
  // Built before the lookup because two refusals share it: an id that is too long and one the
  // journal does not hold read the same to the caller.
  const std::string unknown =
      "react: the journal has no received message " + corvel_core::text::quoted(id) + " (see `recent --ids`)";
  if (id.size() > LONGEST_ID) return std::unexpected(unknown);
  auto found = received_message(journal, id);
  // The lookup answers in two layers: an error when the read failed, and an empty value when it
  // worked but found no row.
  if (!found) return std::unexpected("reading the journal: " + found.error());
  if (!*found) return std::unexpected(unknown);
  auto robot = (*found)->receiving_robot();  // read with the message's row
  if (!robot) return std::unexpected("react: " + robot.error());
  return ReceivedRef{.platform_id = (*found)->platform_id,
                     .from_id = (*found)->from_id,
                     .is_group = (*found)->is_group,
                     .robot = std::move(*robot)};
}

}  // namespace

VerbResult react(const Args& args) {
  const bool done = has_flag(args, "--done");
  const bool json = has_flag(args, "--json");
  Args words = positionals(args);
  if (words.size() != 1 || words[0].empty()) return std::unexpected(std::string(REACT_USAGE));
  const std::string& id = words[0];
  auto settings = ReactionSettings::from_environment();
  if (!settings) return std::unexpected("react: " + settings.error());
  // `--done` passes even with reactions off, so what was put while they were on can still be taken
  // back.
  if (!done && !settings->used) return std::unexpected("react: reactions are off (CORVEL_DINGTALK_REACTIONS=off)");

  auto journal = open_received_messages(JournalAccess::Write);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto message = reacted_message(*journal, id);
  if (!message) return std::unexpected(std::move(message.error()));
  // The robot that received the message reacts to it, whatever CORVEL_DINGTALK_ROBOT says.
  auto api = connect_robot(message->robot);
  if (!api) return std::unexpected(std::move(api.error()));
  // The settings are moved away here; code below reads them through `reactions.settings()`.
  Reactions reactions(*journal, **api, std::move(*settings), WhenThrottled::TryAgain);

  if (done) {
    auto taken = reactions.take_back(message->platform_id, now_secs(), "react --done");
    if (!taken) return std::unexpected("react: " + taken.error());
    // Zero is a success for `take_back` but an error here, so a second `--done` on the same
    // message fails.
    if (*taken == 0) {
      return std::unexpected("react: no reaction of the robot's is on " + corvel_core::text::quoted(id) +
                             " (none was put, or it was taken back)");
    }
    std::cout << (json ? json_line(OrderedJson{{"taken_back", id}}) : "took back " + id + "\n") << std::flush;
    return 0;
  }
  if (auto put = reactions.put(*message, now_secs()); !put) return std::unexpected("react: " + put.error());
  std::cout << (json ? json_line(OrderedJson{{"reacted", id}, {"reaction", reactions.settings().name}})
                     : "reacted " + id + "\n")
            << std::flush;
  return 0;
}

}  // namespace corvel_dingtalk

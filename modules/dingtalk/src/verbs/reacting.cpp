/*
 * Pairs each reaction call to DingTalk with a journal entry, so that the journal still lists a
 * reaction that may be on a message. A put notes the reaction, makes the call, and forgets the
 * note if the call surely did nothing. Both take-backs claim entries first and hand them to one
 * shared loop, which makes the calls and releases the claims that a later try should pick up. What
 * happens to an entry after a failed call depends on which of three kinds of failure `call`
 * reports.
 */
#include "verbs/reacting.hpp"

#include <optional>
#include <utility>

#include "comms_adapter/dingtalk/cards.hpp"
#include "comms_adapter/dingtalk/reactions.hpp"
#include "journal/conversations.hpp"
#include "journal/reactions.hpp"
#include "pane_text.hpp"
#include "runtime.hpp"
#include "throttled_retry.hpp"

namespace corvel_dingtalk {

using comms_adapter::dingtalk::MessageReaction;

std::expected<void, std::pair<CallFailure, std::string>> Reactions::call(const std::string& path,
                                                                        const MessageReaction& reaction) {
  // A lambda, so that each retry starts a new call.
  const auto once = [&] { return block_on(comms_adapter::dingtalk::call_reaction(api_, path, reaction)); };
  auto done = throttled_ == WhenThrottled::TryAgain ? retried_while_throttled("reacting", once) : once();
  if (done) return {};
  // DingTalk's server errors count as unanswered too: nothing says they did nothing.
  auto failure = CallFailure::Refused;
  // Throttling is tested before the error's kind, so it is told apart whatever kind the error
  // carries; what matches neither test stays Refused.
  if (comms_adapter::dingtalk::is_throttled(done.error())) {
    failure = CallFailure::Throttled;
  } else if (done.error().kind() == comms_adapter::Error::Kind::Transport) {
    failure = CallFailure::Unanswered;
  }
  return std::unexpected(std::pair(failure, done.error().render()));
}

std::expected<void, std::string> Reactions::put(const ReceivedRef& message, std::int64_t now) {
  auto conversation = conversation_of(journal_, message.platform_id, message.from_id, message.is_group);
  if (!conversation) return std::unexpected("reading the journal: " + conversation.error());
  // Without a conversation id the reaction cannot be addressed, so the put ends here with nothing
  // noted and nothing called.
  if (!*conversation) {
    return std::unexpected("the journal does not know the conversation of " + pane_name(message.platform_id) +
                           " (stored by an older corvel-dingtalk)");
  }
  const MessageReaction reaction{
      .message_id = message.platform_id, .conversation_id = **conversation, .name = settings_.name};
  // If the note fails there is no call, so no reaction goes up that the journal has no entry for.
  if (auto noted = note_reaction(journal_, reaction, now); !noted) return std::unexpected(std::move(noted.error()));
  auto done = call(settings_.put_path, reaction);
  if (done) return {};
  // A put without an answer may have been done: it stays journaled, for the listeners.
  if (done.error().first != CallFailure::Unanswered) (void)forget_reaction(journal_, reaction);
  return std::unexpected("putting the reaction on " + pane_name(message.platform_id) + ": " + done.error().second);
}

// With three claimed reactions where the first is taken back and the second is throttled, the
// third is released without a call, and the caller gets the second's error. The first stays taken
// back, though the count of 1 is not returned. Failures other than throttling do not stop the
// loop.
std::expected<std::size_t, std::string> Reactions::take_back_each(
    std::expected<std::vector<MessageReaction>, std::string> claimed) {
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  std::size_t taken = 0;
  std::optional<std::string> failure;
  bool throttled = false;
  for (const MessageReaction& reaction : *claimed) {
    if (throttled) {
      (void)release_reaction(journal_, reaction);
      continue;
    }
    auto done = call(settings_.take_path, reaction);
    if (done) {
      ++taken;
      continue;
    }
    // Unanswered or throttled: on again, for a listener to take back. Refused: DingTalk holds
    // none to take.
    throttled = done.error().first == CallFailure::Throttled;
    if (done.error().first != CallFailure::Refused) (void)release_reaction(journal_, reaction);
    // Later failures are dropped; only the first one's text is kept.
    if (!failure) failure = "taking back the reaction on " + pane_name(reaction.message_id) + ": " + done.error().second;
  }
  if (failure) return std::unexpected(std::move(*failure));
  return taken;
}

std::expected<std::size_t, std::string> Reactions::take_back(std::string_view platform_id, std::int64_t now,
                                                             std::string_view by) {
  return take_back_each(claim_reactions_on(journal_, platform_id, now, by));
}

std::expected<std::size_t, std::string> Reactions::take_back_overdue(std::int64_t now, std::int64_t limit,
                                                                     std::string_view by, std::string_view robot) {
  // The age is subtracted as a bare number, so it must be in the same unit as `now`: with `now`
  // 1000 and an age of 300, the cutoff is 700.
  return take_back_each(claim_overdue_reactions(journal_, now - settings_.max_age.count(), limit, now, by, robot));
}

}  // namespace corvel_dingtalk

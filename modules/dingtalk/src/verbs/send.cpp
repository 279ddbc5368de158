#include "verbs/send.hpp"

#include <algorithm>

#include "args.hpp"
#include "comms_adapter/dingtalk/media.hpp"
#include "comms_adapter/dingtalk/robot_message.hpp"
#include "corvel_core/text.hpp"
#include "message_input.hpp"
#include "runtime.hpp"
#include "verbs/delivery.hpp"
#include "verbs/send_stream.hpp"

namespace corvel_dingtalk {
namespace {

namespace dingtalk = comms_adapter::dingtalk;
using dingtalk::RobotMessage;

constexpr std::string_view MARKDOWN_USAGE =
    "usage: dingtalk send --markdown <staff-id|cid…> \"<text>\" [--title \"<title>\"]";
constexpr std::string_view MEDIA_USAGE = "usage: dingtalk send --image|--file <path> <staff-id|cid…>";

// An option before any "--": after it, "--image" is a text like any other, as it always was.
bool option_given(const Args& args, std::string_view option) {
  return has_flag(Args(args.begin(), std::ranges::find(args, "--")), option);
}

// A text in as many parts of `form` as its size needs, to `target`.
VerbResult send_text(const std::string& target, const std::string& text, const MessageForm& form,
                     dingtalk::Markup markup, AcceptedLines lines) {
  auto to = recipient(target);
  if (!to) return std::unexpected(to.error());
  std::vector<Outgoing> parts = text_parts(*to, text, form, markup);
  auto api = connect_robot(*to);
  if (!api) return std::unexpected(api.error());
  return deliver(**api, *to, parts, lines);
}

// The title comes from what the author wrote, not from the disclosure in front of it.
VerbResult send_markdown_text(const std::string& target, const std::string& text, std::optional<std::string> title,
                              AcceptedLines lines) {
  if (!title) title = dingtalk::markdown_title(text);
  auto form = [&title](std::string_view part) { return dingtalk::markdown_message(*title, part); };
  return send_text(target, text, form, dingtalk::Markup::Markdown, lines);
}

// The arguments without `option` and its value, which is no positional; `usage` when the value
// is missing.
std::expected<Args, std::string> without_option(const Args& args, std::string_view option, std::string_view usage) {
  Args rest;
  for (auto arg = args.begin(); arg != args.end(); ++arg) {
    if (*arg == "--") {
      rest.insert(rest.end(), arg, args.end());
      break;
    }
    if (*arg == option) {
      if (std::next(arg) == args.end()) return std::unexpected(std::string(usage));
      ++arg;
      continue;
    }
    rest.push_back(*arg);
  }
  return rest;
}

std::expected<Args, std::string> without_title(const Args& args) { return without_option(args, "--title", MARKDOWN_USAGE); }
std::expected<Args, std::string> without_asker(const Args& args) { return without_option(args, "--asker", STREAM_USAGE); }

VerbResult send_markdown(const Args& args, AcceptedLines lines) {
  auto rest = without_title(args);
  if (!rest) return std::unexpected(rest.error());
  Args words = positionals(*rest);
  if (words.size() < 2) return std::unexpected(std::string(MARKDOWN_USAGE));
  const std::optional<std::string> given = flag_value(args, "--title");
  auto text = message_text(words[1]);
  if (!text) return std::unexpected(text.error());
  return send_markdown_text(words[0], *text, given, lines);
}

// What would be lost is refused before anything is read or sent: the words of a text that was
// not quoted, a caption beside a picture, a title without the markdown it titles (whose value
// would otherwise become the recipient).
std::optional<std::string> lost_words(const Args& args) {
  const bool media = option_given(args, "--image") || option_given(args, "--file");
  const bool markdown = !media && !option_given(args, "--stream") && option_given(args, "--markdown");
  if (option_given(args, "--title") && !markdown) {
    return "send: --title names a markdown message — add --markdown, or leave --title out";
  }
  if (option_given(args, "--asker") && !option_given(args, "--stream")) {
    return "send: --asker names who may stop a streamed answer — add --stream, or leave --asker out";
  }
  auto rest = markdown ? without_title(args) : option_given(args, "--stream") ? without_asker(args) : Args(args);
  if (!rest) return std::nullopt;  // the form's own usage text says it
  const Args words = positionals(*rest);
  if (words.size() <= 2) return std::nullopt;
  if (!media) return unquoted_text_refusal("send", words);
  const std::string caption = joined_words(words.begin() + 2, words.end());
  return "send: a picture or file goes without text — send " + corvel_core::text::quoted(caption) +
         " as a message of its own";
}

VerbResult send_media(const Args& args, dingtalk::MediaKind kind, AcceptedLines lines) {
  Args words = positionals(args);
  if (words.size() < 2) return std::unexpected(std::string(MEDIA_USAGE));
  auto file = dingtalk::read_media_file(words[0], kind);
  if (!file) return std::unexpected(file.error());
  const auto oapi = dingtalk::oapi_client_from_environment();
  if (!oapi) return std::unexpected(oapi.error());
  auto to = recipient(words[1]);
  if (!to) return std::unexpected(to.error());
  const bool disclosure_due = disclosed(*to, "").disclosed;
  auto api = connect_robot(*to);
  if (!api) return std::unexpected(api.error());
  auto media_id = block_on(dingtalk::upload_media(**api, *oapi, *file));
  if (!media_id) return std::unexpected(media_id.error().render());

  std::vector<Outgoing> parts;
  if (disclosure_due) parts.push_back(disclosure_message());
  if (kind == dingtalk::MediaKind::Image) {
    parts.push_back({dingtalk::image_message(*media_id), "[picture: " + file->name + "]"});
  } else {
    parts.push_back({dingtalk::file_message(*media_id, file->name, file->type), "[file: " + file->name + "]"});
  }
  return deliver(**api, *to, parts, lines);
}

}  // namespace

VerbResult send(const Args& args) {
  if (auto lost = lost_words(args)) return std::unexpected(std::move(*lost));
  const auto lines = option_given(args, "--json") ? AcceptedLines::json : AcceptedLines::text;
  if (option_given(args, "--stream")) {
    auto rest = without_asker(args);
    if (!rest) return std::unexpected(rest.error());
    return send_stream(*rest, flag_value(args, "--asker"), [lines](const std::string& target, const std::string& text) {
      return send_markdown_text(target, text, std::nullopt, lines);
    });
  }
  if (option_given(args, "--image")) return send_media(args, dingtalk::MediaKind::Image, lines);
  if (option_given(args, "--file")) return send_media(args, dingtalk::MediaKind::File, lines);
  if (option_given(args, "--markdown")) return send_markdown(args, lines);
  Args words = positionals(args);
  if (words.size() < 2) return std::unexpected("usage: dingtalk send <staff-id|cid…> \"<text>\"");
  auto text = message_text(words[1]);
  if (!text) return std::unexpected(text.error());
  return send_text(words[0], *text, dingtalk::text_message, dingtalk::Markup::Plain, lines);
}

}  // namespace corvel_dingtalk

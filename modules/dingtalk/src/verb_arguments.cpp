#include "verb_arguments.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "usage.hpp"

namespace corvel_dingtalk {
namespace {

bool is_option(std::string_view arg) { return arg.size() >= 3 && arg.starts_with("--"); }

// Every flag of every form of the verb, each once; with `unlisted`, also those it reads without
// offering them (which help does not name).
enum class Unlisted { included, left_out };
std::vector<const Flag*> known_flags(const VerbRow& row, Unlisted unlisted = Unlisted::included) {
  std::vector<const Flag*> flags;
  auto add = [&flags](const Flag& flag) {
    if (std::ranges::none_of(flags, [&flag](const Flag* known) { return known->name == flag.name; })) {
      flags.push_back(&flag);
    }
  };
  for (const Form& form : row.forms) std::ranges::for_each(form.flags, add);
  if (unlisted == Unlisted::included) std::ranges::for_each(row.unlisted_flags, add);
  return flags;
}

const Flag* find_flag(const std::vector<const Flag*>& flags, std::string_view name) {
  auto found = std::ranges::find_if(flags, [name](const Flag* flag) { return flag->name == name; });
  return found == flags.end() ? nullptr : *found;
}

bool takes_value(const Flag* flag) { return flag && flag->value.kind != Completes::nothing; }

std::string listed(const std::vector<const Flag*>& flags) {
  std::string names;
  for (const Flag* flag : flags) {
    if (!names.empty()) names += ", ";
    names += flag->name;
    if (takes_value(flag)) names += " …";
  }
  return names;
}

// The verb words an entry line of the usage text is about: "version | completions bash" is about
// both.
bool entry_is_about(std::string_view line, std::string_view verb) {
  std::string_view left = line.substr(2, std::min<std::size_t>(line.size(), 38) - 2);
  for (std::size_t at = 0; at < left.size();) {
    std::size_t end = left.find(" | ", at);
    std::string_view part = left.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    std::string_view word = part.substr(0, part.find(' '));
    if (word == verb) return true;
    if (end == std::string_view::npos) break;
    at = end + 3;
  }
  return false;
}

}  // namespace

std::expected<VerbArguments, std::string> verb_arguments(const VerbRow& row, const Args& args, UnknownOptions unknown) {
  const std::vector<const Flag*> flags = known_flags(row);
  VerbArguments prepared;
  std::vector<std::string> strangers;
  for (auto arg = args.begin(); arg != args.end(); ++arg) {
    if (*arg == "--") {
      prepared.args.insert(prepared.args.end(), arg, args.end());
      break;
    }
    if (*arg == "--help" || *arg == "-h") {
      prepared.help = true;
      continue;
    }
    std::string name = *arg;
    std::optional<std::string> joined_value;
    if (const auto equals = arg->find('='); is_option(*arg) && equals != std::string::npos) {
      if (takes_value(find_flag(flags, arg->substr(0, equals)))) {
        name = arg->substr(0, equals);
        joined_value = arg->substr(equals + 1);
      }
    }
    prepared.args.push_back(name);
    if (joined_value) {
      prepared.args.push_back(std::move(*joined_value));
      continue;
    }
    if (!is_option(name)) continue;
    const Flag* flag = find_flag(flags, name);
    if (!flag) {
      strangers.push_back(name);
    } else if (takes_value(flag) && std::next(arg) != args.end() && !std::next(arg)->starts_with("--")) {
      // The value is the flag's, whatever it says ("--title -h").
      prepared.args.push_back(*++arg);
    }
  }
  if (prepared.help || strangers.empty()) return prepared;
  const std::string verb(row.name);
  const std::string options = option_names(row);
  const std::string choices = options.empty() ? verb + " takes no options" : "its options: " + options;
  if (unknown == UnknownOptions::refused) {
    return std::unexpected(verb + ": unknown option " + strangers.front() + " — " + choices +
                           " (`corvel-dingtalk " + verb + " --help` shows them)");
  }
  if (unknown == UnknownOptions::reported) {
    for (const std::string& stranger : strangers) {
      std::fprintf(stderr, "corvel-dingtalk: %s: ignoring %s, which is not one of its options (%s)\n", verb.c_str(),
                   stranger.c_str(), choices.c_str());
    }
  }
  return prepared;
}

UnknownOptions unknown_options_of(const VerbRow& row, bool error_is_terminal) {
  if (row.name == "inbox") return UnknownOptions::refused;
  return error_is_terminal ? UnknownOptions::reported : UnknownOptions::ignored;
}

std::string option_names(const VerbRow& row) { return listed(known_flags(row, Unlisted::left_out)); }

std::string verb_usage(const VerbRow& row) {
  std::string lines;
  bool in_entry = false;
  std::string_view usage = USAGE;
  while (!usage.empty()) {
    const std::size_t end = std::min(usage.find('\n'), usage.size());
    const std::string_view line = usage.substr(0, end);
    usage.remove_prefix(std::min(end + 1, usage.size()));
    const bool entry = line.size() > 2 && line.starts_with("  ") && line[2] != ' ';
    const bool continuation = line.starts_with("   ");
    if (entry) in_entry = entry_is_about(line, row.name);
    if (!entry && !continuation) in_entry = false;
    if (in_entry) lines.append(line).append("\n");
  }
  const std::string options = option_names(row);
  lines += "  options: " + (options.empty() ? std::string("none") : options) + "; -h, --help: this text";
  return lines;
}

}  // namespace corvel_dingtalk

#include "verbs/allow.hpp"

#include <algorithm>
#include <iostream>
#include <string>

#include "allowlist_file.hpp"
#include "args.hpp"
#include "corvel_core/text.hpp"
#include "json_output.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_core::config::senders::Role;
namespace text = corvel_core::text;

VerbResult list(const Allowlist& entries, bool json) {
  if (json) {
    // One line per entry, as status's "allowed" has them; an empty list prints nothing.
    for (const auto& [id, entry] : entries.entries()) {
      std::cout << json_line(
          OrderedJson{{"id", id}, {"role", entry.role.name()}, {"name", string_or_null(entry.name)}});
    }
    return 0;
  }
  if (entries.empty()) {
    std::cout << "(empty — nobody may command the fleet over DingTalk)\n"
              << "add someone: corvel dingtalk allow add <staff id>\n";
    return 0;
  }
  for (const auto& [id, entry] : entries.entries()) {
    std::cout << text::padded(entry.role.name(), 9) << ' ' << text::padded(id, 16) << ' ' << entry.name.value_or("—") << '\n'
              << "          " << entry.role.description() << '\n';
  }
  return 0;
}

std::string role_choices() {
  std::string choices = "--role is required. Choose one:";
  for (Role role : Role::all()) {
    choices += "\n  " + text::padded(role.name(), 9) + " " + std::string(role.description());
  }
  return choices;
}

// "owner, trusted, contact or external".
std::string role_names() {
  std::string names;
  const auto roles = Role::all();
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (i > 0) names += i + 1 == roles.size() ? " or " : ", ";
    names += Role(roles[i]).name();
  }
  return names;
}

std::string shown_name(const std::optional<std::string>& name) { return name ? text::quoted(*name) : "(none)"; }

// Read under the lock, and strictly: rewriting a file that could not be read would drop its entries.
std::expected<Allowlist, std::string> entries_to_update() {
  auto entries = allowlist_for_update();
  if (!entries) warn_refusing_everybody(entries.error());
  return entries;
}

VerbResult add(const std::filesystem::path& path, const Args& args, const Args& words) {
  if (words.size() < 2) return std::unexpected("usage: dingtalk allow add <staff id> --role <role> [--name X]");
  const std::string& id = words[1];
  if (!valid_sender_id(id)) {
    return std::unexpected(text::quoted(id) +
                           " does not look like a staff id — nicknames are changeable display strings, so only "
                           "ids are allowed. `corvel dingtalk recent --all` shows each sender's id");
  }
  auto role_word = flag_value(args, "--role");
  if (!role_word) return std::unexpected(role_choices());
  auto role = Role::parse(*role_word);
  if (!role) return std::unexpected("unknown role " + text::quoted(*role_word) + " — choose " + role_names());

  auto lock = lock_allowlist(path);
  if (!lock) return std::unexpected(lock.error());
  auto entries = entries_to_update();
  if (!entries) return std::unexpected(entries.error());

  const auto* before = entries->get(id);
  std::optional<Role> old_role = before ? std::optional(before->role) : std::nullopt;
  std::optional<std::string> old_name = before ? before->name : std::nullopt;
  // The stored name stays unless --name is given; an empty one removes it.
  std::optional<std::string> name = has_flag(args, "--name") ? flag_value(args, "--name") : old_name;
  if (name && name->empty()) name.reset();
  entries->insert(id, *role, name);
  if (auto written = write_allowlist(path, *entries); !written) return std::unexpected(written.error());

  const bool renamed = old_role && name != old_name;
  if (!old_role) {
    std::cout << "allowed " << id << " as " << role->name() << '\n';
  } else if (*old_role != *role) {
    std::cout << id << ": " << old_role->name() << " -> " << role->name() << '\n';
  } else if (!renamed) {
    std::cout << id << " unchanged (" << role->name() << ")\n";
  }
  if (renamed) std::cout << id << ": name " << shown_name(old_name) << " -> " << shown_name(name) << '\n';
  if (!role->may_inject()) {
    std::cout << "  note: " << role->name() << " senders never reach a pane — their text is data.\n";
  }
  return 0;
}

VerbResult remove(const std::filesystem::path& path, const Args& words) {
  if (words.size() < 2) return std::unexpected("usage: dingtalk allow rm <id>");
  // The id's form is not checked here, so an entry that `add` would refuse can still be removed.
  const std::string& id = words[1];
  auto lock = lock_allowlist(path);
  if (!lock) return std::unexpected(lock.error());
  auto entries = entries_to_update();
  if (!entries) return std::unexpected(entries.error());
  // Returns before the write, so an id that is not listed leaves the file as it was.
  if (!entries->remove(id)) return std::unexpected(id + " was not on the list");
  if (auto written = write_allowlist(path, *entries); !written) return std::unexpected(written.error());
  std::cout << "removed " << id << '\n';
  return 0;
}

}  // namespace

bool valid_sender_id(std::string_view id) {
  auto refused = [](char c) {
    // The cast matters where char is signed: a byte such as 0xE9 would be negative there and slip
    // past the 0x80 test. The range from '\t' to '\r' is 9 to 13: tab, line feed, vertical tab,
    // form feed and carriage return.
    return static_cast<unsigned char>(c) >= 0x80 || c == ':' || c == ' ' || (c >= '\t' && c <= '\r');
  };
  return !id.empty() && std::ranges::none_of(id, refused);
}

VerbResult allow(const Args& args) {
  Args words = positionals(args);
  auto path = allowlist_path();
  if (!path) return std::unexpected(path.error());

  // add and rm read the list themselves, under the write lock.
  std::string_view action = words.empty() ? "list" : std::string_view(words.front());
  if (action == "add") return add(*path, args, words);
  if (action == "rm" || action == "remove") return remove(*path, words);
  Allowlist entries = allowlist();
  if (action == "list") return list(entries, has_flag(args, "--json"));
  return std::unexpected("unknown: allow " + std::string(action) + " (expected list, add, rm)");
}

}  // namespace corvel_dingtalk


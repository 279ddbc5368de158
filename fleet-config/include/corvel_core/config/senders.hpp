#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Who may reach the fleet, by staff id, and at which tier.
//
// The allowlist file is JSON. The program writes {"version": 2, "senders": {id: {"role", "name"?}}},
// pretty-printed with two spaces, ids in byte order; it also reads a bare array of ids, each an
// owner. Entries are keyed by staff id, never by a display name: names are strings anyone can wear.
namespace corvel_core::config::senders {

// A sender's tier. A role that grants more comes first.
class Role {
 public:
  enum Value : std::uint8_t { Owner, Trusted, Contact, External };

  constexpr Role(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  // Every role, in declaration order.
  static constexpr std::array<Value, 4> all() { return {Owner, Trusted, Contact, External}; }

  // A role spelling, trimmed and ASCII-case-folded: owner, trusted, contact, external
  // (also guest and unknown). Anything else gives none.
  static std::optional<Role> parse(std::string_view text);

  // The written form: "owner", "trusted", "contact", "external".
  std::string_view name() const;
  // One line for people, as `allow` lists it.
  std::string_view description() const;
  // Whether the sender's text may be injected into an agent's pane (owner, trusted).
  bool may_inject() const;
  // Whether the sender may command the fleet (owner only).
  bool may_command_fleet() const;

 private:
  Value value_;
};

struct Entry {
  Role role;
  std::optional<std::string> name;  // trimmed and never blank when present

  friend bool operator==(const Entry&, const Entry&) = default;
};

class Allowlist {
 public:
  using Entries = std::map<std::string, Entry, std::less<>>;

  // Either file shape; the error is one line ("not valid JSON: …", "sender X has no role", …).
  static std::expected<Allowlist, std::string> parse(std::string_view text);

  // The file's text in the written shape, without a final line feed.
  std::string to_json() const;

  const Entry* get(std::string_view staff_id) const;
  void insert(std::string staff_id, Role role, std::optional<std::string> name);
  bool remove(std::string_view staff_id);

  // The role of a message's sender id: the part after its last ':' (a group sender is
  // "{conversation}:{staff id}"), matched exactly. An empty part has no role.
  std::optional<Role> role_of(std::string_view sender_id) const;

  // Entries in ascending byte order of staff id.
  const Entries& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const Allowlist&, const Allowlist&) = default;

 private:
  Entries entries_;
};

// The banner put in front of a message for the agents, by the sender's role; empty for an owner.
// `platform` is the platform's name ("dingtalk"), `sender` the staff id.
std::string banner(Role role, std::string_view platform, std::string_view sender,
                   std::optional<std::string_view> name);

// A display name made safe to show inside a banner: control characters become spaces,
// whitespace runs collapse to one space, and more than 64 characters are cut with "…".
std::string safe_display(std::string_view name);

}  // namespace corvel_core::config::senders

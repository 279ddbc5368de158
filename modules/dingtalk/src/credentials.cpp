#include "credentials.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "comms_adapter/dingtalk/api.hpp"
#include "corvel_core/text.hpp"
#include "subprocess.hpp"

namespace corvel_dingtalk {
namespace {

namespace text = corvel_core::text;

std::optional<std::string> nonblank(std::string_view value) {
  auto trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> from_environment(std::string_view variable) {
  const char* value = std::getenv(std::string(variable).c_str());
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return nonblank(value);
}

// The secrets command may prompt (a fingerprint, a password), so it is given time, but not forever.
constexpr std::chrono::seconds SECRETS_LIMIT{30};
constexpr std::chrono::seconds SECRETS_NOTICE_AFTER{1};

// For the whole run: the wait is announced once, and a command that hung is not asked again.
bool waiting_announced = false;
bool secrets_command_hung = false;

// What one call of the secrets command gave: the value, or why it failed (none when it is not
// there at all, which only means the fleet keeps no secrets store).
struct Asked {
  std::optional<std::string> value;
  std::optional<std::string> failure;
};

Asked from_secrets_command(std::string_view key) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !text::is_valid_utf8(home)) return {};
  const std::string call = "`get " + std::string(key) + "`";
  if (secrets_command_hung) return {std::nullopt, "not asked " + call + ": it did not answer before"};
  // Appended as text, not normalised: a HOME ending in "/" gives "//", which is fine.
  const std::string program = std::string(home) + "/.local/bin/secrets";
  const Patience patience{SECRETS_LIMIT, SECRETS_NOTICE_AFTER, [&program] {
                            if (waiting_announced) return;
                            waiting_announced = true;
                            std::fprintf(stderr,
                                         "corvel-dingtalk: waiting for the secrets command (%s) — it may be asking "
                                         "for a fingerprint or a password\n",
                                         program.c_str());
                          }};
  auto output = capture_output(program, {"get", std::string(key)}, patience);
  if (!output) {
    if (!output.error().started) return {};
    if (output.error().timed_out) secrets_command_hung = true;
    return {std::nullopt, call + " " + output.error().reason};
  }
  return {nonblank(text::to_valid_utf8(*output)), std::nullopt};
}

// The credential from the store, or why the store gave none: the first key's failure, which names
// the key people know.
std::expected<Credential, std::optional<std::string>> from_secrets_store(const CredentialLookup& lookup) {
  std::optional<std::string> failure;
  for (std::string_view key : {lookup.first_key, lookup.second_key}) {
    auto asked = from_secrets_command(key);
    if (asked.value) return Credential{std::move(*asked.value), "secrets:" + std::string(key)};
    if (!failure) failure = std::move(asked.failure);
  }
  return std::unexpected(std::move(failure));
}

// The unnamed robot's `unnamed`, or for a named robot the same names with the robot in them:
// DINGTALK_{ROBOT}_{what}, and the first key followed by "/{robot}".
CredentialLookup robot_lookup(const CredentialLookup& unnamed, std::string_view what, std::string_view robot) {
  if (robot.empty()) return unnamed;
  std::string upper(robot);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::string variable = "DINGTALK_" + upper + "_" + std::string(what);
  return CredentialLookup{variable, unnamed.first_key + "/" + std::string(robot), variable};
}

}  // namespace

std::expected<Credential, std::string> credential(const CredentialLookup& lookup) {
  if (auto value = from_environment(lookup.variable)) {
    return Credential{std::move(*value), "env:" + std::string(lookup.variable)};
  }
  auto stored = from_secrets_store(lookup);
  if (stored) return *std::move(stored);
  const std::string why = stored.error() ? " (the secrets command, " + *stored.error() + ")" : "";
  return std::unexpected("no credential — set " + std::string(lookup.variable) + " or store `" +
                         std::string(lookup.first_key) + "` (from your app on " +
                         std::string(comms_adapter::dingtalk::CONSOLE_HOST) + ")" + why);
}

bool in_secrets_command(const CredentialLookup& lookup) { return from_secrets_store(lookup).has_value(); }

CredentialLookup client_id_of(std::string_view robot) { return robot_lookup(CLIENT_ID, "CLIENT_ID", robot); }

CredentialLookup client_secret_of(std::string_view robot) {
  return robot_lookup(CLIENT_SECRET, "CLIENT_SECRET", robot);
}

std::expected<Credentials, std::string> credentials(std::string_view robot) {
  auto id = credential(client_id_of(robot));
  if (!id) return std::unexpected(id.error());
  auto secret = credential(client_secret_of(robot));
  if (!secret) return std::unexpected(secret.error());
  return Credentials{std::move(id->value), std::move(secret->value)};
}

}  // namespace corvel_dingtalk

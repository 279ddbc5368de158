#include "credentials.hpp"

#include <cstdlib>
#include <optional>

#include "comms_adapter/dingtalk/api.hpp"
#include "corvel_core/text.hpp"
#include "logging.hpp"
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

std::optional<std::string> from_secrets_command(std::string_view key) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !text::is_valid_utf8(home)) return std::nullopt;
  // Appended as text, not normalised: a HOME ending in "/" gives "//", which is fine.
  auto output = capture_output(std::string(home) + "/.local/bin/secrets", {"get", std::string(key)});
  if (!output) {
    // A failing command is the store's way of saying "not here"; a flood is worth a word.
    if (output.error() == TOO_MUCH_OUTPUT) log().warn("secrets command, get {}: {}; ignored", key, output.error());
    return std::nullopt;
  }
  return nonblank(text::to_valid_utf8(*output));
}

std::optional<Credential> from_secrets_store(const CredentialLookup& lookup) {
  for (std::string_view key : {lookup.first_key, lookup.second_key}) {
    if (auto value = from_secrets_command(key)) return Credential{std::move(*value), "secrets:" + std::string(key)};
  }
  return std::nullopt;
}

}  // namespace

std::expected<Credential, std::string> credential(const CredentialLookup& lookup) {
  if (auto value = from_environment(lookup.variable)) {
    return Credential{std::move(*value), "env:" + std::string(lookup.variable)};
  }
  if (auto stored = from_secrets_store(lookup)) return *std::move(stored);
  return std::unexpected("no credential — set " + std::string(lookup.variable) + " or store `" +
                         std::string(lookup.first_key) + "` (from your app on " +
                         std::string(comms_adapter::dingtalk::CONSOLE_HOST) + ")");
}

bool in_secrets_command(const CredentialLookup& lookup) { return from_secrets_store(lookup).has_value(); }

std::expected<Credentials, std::string> credentials() {
  auto id = credential(CLIENT_ID);
  if (!id) return std::unexpected(id.error());
  auto secret = credential(CLIENT_SECRET);
  if (!secret) return std::unexpected(secret.error());
  return Credentials{std::move(id->value), std::move(secret->value)};
}

}  // namespace corvel_dingtalk

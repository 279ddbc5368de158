#include "service/environment.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "comms_adapter/dingtalk/proxy.hpp"
#include "comms_adapter/files.hpp"
#include "corvel_core/config/secrets.hpp"
#include "corvel_core/text.hpp"
#include "credentials.hpp"
#include "robot.hpp"

namespace corvel_dingtalk::service {
namespace {

namespace secrets = corvel_core::config::secrets;
namespace text = corvel_core::text;

using Assignments = std::map<std::string, std::string, std::less<>>;

// The variables whose values are URLs, which may carry a password in their user information.
constexpr std::array<std::string_view, 8> URL_VARIABLES = {
    "https_proxy",          "HTTPS_PROXY",          "http_proxy", "all_proxy", "ALL_PROXY", "CORVEL_DINGTALK_API_BASE",
    "CORVEL_DINGTALK_OAPI_BASE", "CORVEL_DINGTALK_JOURNAL"};

// The variables whose values are paths: the service runs in another working directory, so a
// relative one is written as the absolute path it names here.
constexpr std::array<std::string_view, 3> PATH_VARIABLES = {"CORVEL_HOME", "CORVEL_SECRETS_CONFIG",
                                                            "CORVEL_DINGTALK_CA_FILE"};

// What a variable's name says it holds a secret: any of these, in any case, anywhere in it
// (DINGTALK_CLIENT_SECRET, PGPASSWORD, GITHUB_TOKEN, AWS_ACCESS_KEY_ID, …).
constexpr std::array<std::string_view, 5> SECRET_NAME_PARTS = {"SECRET", "PASS", "TOKEN", "KEY", "CREDENTIAL"};

bool names_a_secret(std::string_view name) {
  std::string upper(name);
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return std::ranges::any_of(SECRET_NAME_PARTS, [&](std::string_view part) { return upper.contains(part); });
}

// The fleet's secrets env file, the first value of each key as `listen` applies it at start;
// empty when there is none.
Assignments env_file() {
  Assignments values;
  const auto path = secrets::load();
  if (!path) return values;
  const auto content = comms_adapter::files::read(*path);
  if (!content || !text::is_valid_utf8(*content)) return values;
  for (auto& [key, value] : secrets::parse_env_file(*content)) values.emplace(std::move(key), std::move(value));
  return values;
}

// Where what the service needs but its definition must not hold belongs.
std::string env_file_advice() {
  const auto config = secrets::config_path();
  return "the fleet's secrets env file (named by \"env_file\" in " +
         (config ? config->string() : std::string("config/secrets.json")) + "; the service applies it at every start)";
}

// Where a credential the service needs goes, with the env file's path and its line: the file the
// secrets configuration names, or one it could name.
std::string credential_advice(const CredentialLookup& lookup) {
  const auto config = secrets::config_path();
  const std::string config_name = config ? config->string() : std::string("config/secrets.json");
  std::string advice;
  if (const auto named = secrets::load()) {
    advice.append("add the line `").append(lookup.variable).append("=…` to the fleet's env file ");
    advice.append(named->string()).append(" (named by ").append(config_name);
    advice.append("; the service applies it at every start)");
  } else {
    const auto beside = config ? config->parent_path() / "dingtalk.env" : std::filesystem::path("config/dingtalk.env");
    advice.append("put the line `").append(lookup.variable).append("=…` in an env file such as ");
    advice.append(beside.string()).append(" (mode 600) and name it in ").append(config_name);
    advice.append(" as {\"env_file\": \"").append(beside.string()).append("\"}; the service applies it at every start");
  }
  advice.append(", or store `").append(lookup.first_key).append("` with $HOME/.local/bin/secrets");
  return advice;
}

std::optional<std::string> set_here(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool blank(std::string_view value) { return text::trim(value).empty(); }

// The service starts without this shell's variables: a credential it would find nowhere else is
// refused here rather than missed by the service at its first start.
std::expected<void, std::string> credentials_reach_service(const Assignments& file) {
  auto robot = robot_from_environment();
  if (!robot) return std::unexpected(robot.error());
  for (const CredentialLookup& lookup : {client_id_of(*robot), client_secret_of(*robot)}) {
    const auto here = set_here(lookup.variable);
    if (!here || blank(*here)) continue;
    if (auto given = file.find(lookup.variable); given != file.end() && !blank(given->second)) continue;
    if (in_secrets_command(lookup)) continue;
    return std::unexpected(std::string(lookup.variable) +
                           " is set only in this shell, and the service would not have it — " +
                           credential_advice(lookup));
  }
  return {};
}

// `value` with the password it carries replaced by "***"; a connection string's "password=" has
// no user information to cut it from, so such a string is hidden whole.
std::string without_password(std::string_view name, const std::string& value) {
  if (std::ranges::find(URL_VARIABLES, name) == URL_VARIABLES.end()) return value;
  std::string lower = value;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "CORVEL_DINGTALK_JOURNAL" && lower.contains("password")) return "***";
  return comms_adapter::dingtalk::redacted_proxy_url(value);
}

// The variable `name` as the definition sets it, if it does.
std::expected<std::optional<Variable>, std::string> carried(std::string_view name, const Assignments& file) {
  const std::string variable(name);
  const auto value = set_here(name);
  if (!value) {
    if (name == "CORVEL_DINGTALK_LOG") return Variable{variable, std::string(SERVICE_LOG_LEVEL)};
    return std::nullopt;
  }
  // The env file gives the service the same value, and keeps it in one place.
  if (auto given = file.find(name); given != file.end() && given->second == *value) return std::nullopt;
  if (!one_line_of_text(*value)) {
    return std::unexpected(variable + " is not one line of UTF-8 text, which a service definition cannot carry");
  }
  if (without_password(name, *value) != *value) {
    return std::unexpected(variable + " carries a password, which the service definition must not hold — put it in " +
                           env_file_advice());
  }
  if (std::ranges::find(PATH_VARIABLES, name) != PATH_VARIABLES.end()) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(*value, error);
    if (error) return std::unexpected(variable + " names a path that cannot be made absolute: " + error.message());
    return Variable{variable, absolute.string()};
  }
  return Variable{variable, *value};
}

}  // namespace

std::expected<std::vector<Variable>, std::string> service_environment() {
  const auto file = env_file();
  if (auto reached = credentials_reach_service(file); !reached) return std::unexpected(reached.error());
  std::vector<std::string_view> names(CONFIGURATION_VARIABLES.begin(), CONFIGURATION_VARIABLES.end());
  names.insert(names.end(), comms_adapter::dingtalk::PROXY_VARIABLES.begin(),
               comms_adapter::dingtalk::PROXY_VARIABLES.end());
  std::vector<Variable> environment;
  for (std::string_view name : names) {
    auto variable = carried(name, file);
    if (!variable) return std::unexpected(variable.error());
    if (*variable) environment.push_back(std::move(**variable));
  }
  return environment;
}

bool one_line_of_text(std::string_view value) {
  return text::is_valid_utf8(value) && std::ranges::none_of(value, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string shown(const Variable& variable) {
  if (names_a_secret(variable.name)) return variable.name + "=***";
  return variable.name + "=" + without_password(variable.name, variable.value);
}

}  // namespace corvel_dingtalk::service

#include "journal/postgres_conninfo.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <ranges>
#include <utility>

#include "journal/libpq.hpp"

namespace corvel_dingtalk::sql {
namespace {

constexpr std::string_view SCHEMES[] = {"postgresql://", "postgres://"};
constexpr const char* DEFAULT_PORT = "5432";

struct FreeOptions {
  void operator()(PQconninfoOption* options) const { pq().PQconninfoFree(options); }
};

// The text after a URI's scheme, or none for key=value pairs.
std::optional<std::string_view> after_scheme(std::string_view text) {
  for (const std::string_view scheme : SCHEMES) {
    if (text.starts_with(scheme)) return text.substr(scheme.size());
  }
  return std::nullopt;
}

// The user information of a URI as written: everything before the last '@' of the authority. The
// last, not the first as libpq takes, so that a password holding '@' is seen whole.
std::optional<std::string_view> user_information(std::string_view text) {
  const auto rest = after_scheme(text);
  if (!rest) return std::nullopt;
  const auto at = rest->rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return rest->substr(0, at);
}

std::vector<std::string> comma_separated(std::string_view list) {
  std::vector<std::string> items;
  for (auto item : std::views::split(list, ',')) items.emplace_back(item.begin(), item.end());
  return items;
}

std::string percent_encoded(std::string_view text, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string encoded;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded.append(1, '%').append(1, hex[c >> 4]).append(1, hex[c & 15]);
    }
  }
  return encoded;
}

}  // namespace

bool is_postgres_conninfo(std::string_view text) {
  return after_scheme(text).has_value() || text.contains('=');
}

std::expected<void, std::string> check_user_information(std::string_view text, std::string_view variable) {
  const auto information = user_information(text);
  if (!information) return {};
  const auto colon = information->find(':');
  const bool misread = information->find_first_of("/@") != std::string_view::npos ||
                       (colon != std::string_view::npos && information->find(':', colon + 1) != std::string_view::npos);
  if (!misread) return {};
  return std::unexpected(std::string(variable) +
                         ": the user name and password of a postgresql:// URI must be percent-encoded "
                         "(a '/' as %2F, '@' as %40, ':' as %3A)");
}

std::expected<std::map<std::string, std::string>, std::string> parsed_conninfo(const std::string& conninfo) {
  if (auto library = load_libpq(); !library) return std::unexpected(std::move(library.error()));
  // libpq's complaint about a string it cannot parse quotes the string, password and all.
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, FreeOptions> options(pq().PQconninfoParse(conninfo.c_str(), &error));
  pq().PQfreemem(error);
  if (!options) return std::unexpected("CORVEL_DINGTALK_JOURNAL cannot be parsed as a libpq connection string");
  std::map<std::string, std::string> set;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val != nullptr && *option->val != '\0') set.emplace(option->keyword, option->val);
  }
  return set;
}

std::string describe_postgres(const std::string& conninfo) {
  const auto options = parsed_conninfo(conninfo);
  const auto value = [&](const char* keyword, const char* otherwise) {
    if (!options) return std::string(otherwise);
    const auto found = options->find(keyword);
    return found != options->end() ? found->second : std::string(otherwise);
  };
  // libpq pairs the lists of hosts and ports by position; one port serves every host, and an empty
  // entry is the default.
  const auto hosts = comma_separated(value("host", "localhost"));
  const auto ports = comma_separated(value("port", DEFAULT_PORT));
  std::string name = "postgresql://";
  for (std::size_t at = 0; at < hosts.size(); ++at) {
    const std::string& port = ports.size() == 1 ? ports.front() : at < ports.size() ? ports[at] : "";
    if (at > 0) name += ',';
    name.append(hosts[at].empty() ? "localhost" : hosts[at]).append(":").append(port.empty() ? DEFAULT_PORT : port);
  }
  name.append("/").append(value("dbname", ""));
  return PasswordMask(conninfo).mask(name);
}

std::size_t host_count(const std::string& conninfo) {
  const auto options = parsed_conninfo(conninfo);
  if (!options) return 1;
  std::size_t hosts = 1;
  for (const char* keyword : {"host", "hostaddr"}) {
    if (const auto found = options->find(keyword); found != options->end()) {
      hosts = std::max(hosts, static_cast<std::size_t>(std::ranges::count(found->second, ',')) + 1);
    }
  }
  return hosts;
}

PasswordMask::PasswordMask(const std::string& conninfo) {
  std::vector<std::string> forms;
  if (const auto options = parsed_conninfo(conninfo)) {
    if (const auto found = options->find("password"); found != options->end()) {
      forms.push_back(found->second);
      forms.push_back(percent_encoded(found->second, true));
      forms.push_back(percent_encoded(found->second, false));
    }
  }
  if (const auto information = user_information(conninfo)) {
    if (const auto colon = information->find(':'); colon != std::string_view::npos) {
      forms.emplace_back(information->substr(colon + 1));
    }
  }
  // The longest first, so that a form inside another is not masked piecemeal.
  std::erase_if(forms, [](const std::string& form) { return form.empty(); });
  std::ranges::sort(forms, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  forms_ = std::move(forms);
}

std::string PasswordMask::mask(std::string text) const {
  for (const std::string& form : forms_) {
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + 3)) text.replace(at, form.size(), "***");
  }
  return text;
}

}  // namespace corvel_dingtalk::sql

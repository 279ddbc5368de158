#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A PostgreSQL connection string (a postgresql:// URI or key=value pairs) as the journal reads it:
// checked before libpq sees it, and with every text that could quote its password masked.
namespace corvel_dingtalk::sql {

// Whether `text` names a PostgreSQL database: a postgresql:// or postgres:// URI, or key=value pairs.
bool is_postgres_conninfo(std::string_view text);

// libpq reads a URI's user information up to the first '/' or '@': a password holding an
// unencoded '/', '@' or ':' is misread, and the rest of it taken for a host or a port, which
// libpq's errors then quote. Such a URI is refused, the error naming `variable`, never the value.
std::expected<void, std::string> check_user_information(std::string_view text, std::string_view variable);

// The keywords libpq parses out of the string that are set; an error (never quoting the string)
// when it cannot parse it.
std::expected<std::map<std::string, std::string>, std::string> parsed_conninfo(const std::string& conninfo);

// The server and database a connection string names, as "postgresql://{host}:{port}/{dbname}",
// with no user or password: what may be shown.
std::string describe_postgres(const std::string& conninfo);

// How many hosts the string names (host=a,b or a URI's a:1,b:2): each gets its own connect timeout.
std::size_t host_count(const std::string& conninfo);

// The forms in which the string's password could appear in a text: as libpq read it, as written
// (percent-encoded or not), and percent-encoded. `mask` replaces each with "***".
class PasswordMask {
 public:
  explicit PasswordMask(const std::string& conninfo);
  std::string mask(std::string text) const;

 private:
  std::vector<std::string> forms_;
};

}  // namespace corvel_dingtalk::sql

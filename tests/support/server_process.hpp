#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the throw-away servers of the tests (PostgreSQL, PgBouncer) share: finding their programs,
// running them as a user they accept, a free port, and bounded waits on their processes.
namespace corvel_test::server_process {

using Clock = std::chrono::steady_clock;

// Every wait on a server is checked this often.
inline constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);
// A free port can be taken by someone else between finding it and the server binding it.
inline constexpr int START_ATTEMPTS = 5;
// The one user of the test servers, PostgreSQL's superuser.
inline constexpr char SUPERUSER[] = "corvel";
// The servers' PATH: nothing from the test's environment.
inline constexpr std::string_view CHILD_PATH = "/usr/bin:/bin";

// The lines of `text` joined by spaces, blank lines and trailing blanks dropped.
std::string collapse_lines(std::string_view text);

std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The server programs run through setpriv: as `nobody` when the tests run as root (PostgreSQL and
// PgBouncer refuse root), as the current user otherwise.
struct ServerUser {
  std::filesystem::path setpriv;
  std::optional<std::pair<uid_t, gid_t>> switch_to;

  // setpriv's arguments for running `options` (a "--" and the program, or more setpriv options).
  std::vector<std::string> command(std::vector<std::string> options) const;
  // Gives `path` to that user (nothing to do when it is the current one).
  std::expected<void, std::string> give(const std::filesystem::path& path) const;
};

std::expected<ServerUser, std::string> server_user();

// 32 hexadecimal digits from the kernel's random source.
std::string random_password();

// A port of 127.0.0.1 that was free a moment ago: bound and released, for a server to bind next.
std::expected<int, std::string> free_port();

// The server's own reason for failing: the last FATAL or PANIC line of its log, else its last line.
std::string last_words(const std::filesystem::path& log);

// Waits until `ready()` holds for the server `pid` just started (`what`: "pgbouncer on port 6432"),
// at most `limit`. The error says it exited, or that it was killed at the limit, with its last words.
std::expected<void, std::string> await_ready(pid_t pid, const std::function<bool()>& ready, std::chrono::seconds limit,
                                             const std::filesystem::path& log, const std::string& what);

// Reaps `pid` if it exits before the deadline.
bool reaped_by(pid_t pid, Clock::time_point deadline);
void kill_and_reap(pid_t pid);

// Runs `program` with standard input /dev/null, its output going to `log`, PATH = CHILD_PATH and
// nothing else in its environment; returns at once.
std::expected<pid_t, std::string> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                        const std::filesystem::path& log);

// Each byte but the unreserved ones of a URI as %XX.
std::string percent_encoded(std::string_view text);

}  // namespace corvel_test::server_process

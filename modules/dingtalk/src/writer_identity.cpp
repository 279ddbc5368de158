#include "writer_identity.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <optional>
#include <string_view>

#if defined(CORVEL_HAVE_PROC_PID_STAT)
#include <fstream>
#include <iterator>
#elif defined(CORVEL_HAVE_KERN_PROC_PID)
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace corvel_dingtalk {
namespace {

// Pids beyond this are no process's on any system this runs on (Linux's limit is 2^22).
constexpr std::int64_t LARGEST_PID = 1 << 30;

std::string host_name() {
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return host.data();
}

#if defined(CORVEL_HAVE_PROC_PID_STAT)
std::optional<std::string> file_text(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file.eof() && file.fail()) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The boot, and the pid namespace the pids count in.
std::optional<std::string> this_machine() {
  auto boot = file_text("/proc/sys/kernel/random/boot_id");
  if (!boot || boot->empty()) return std::nullopt;
  std::array<char, 128> space{};
  const ssize_t length = readlink("/proc/self/ns/pid", space.data(), space.size() - 1);
  return *boot + "/" + (length > 0 ? std::string(space.data(), static_cast<std::size_t>(length)) : std::string("-"));
}

// Field 22 of /proc/{pid}/stat, the start in clock ticks after the boot, of a process that has
// not ended: one that has (a zombie its parent has not reaped yet, state Z or X) counts as none.
// The command name (field 2) is in parentheses and may hold any character, so the fields are
// counted after its last ')'.
std::optional<std::string> start_of(std::int64_t pid) {
  auto stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(name_end + 1);
  for (int field = 3; field <= 22; ++field) {
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    const auto end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (field == 3 && (value == "Z" || value == "X" || value == "x")) return std::nullopt;
    if (field == 22) return std::string(value);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}
#elif defined(CORVEL_HAVE_KERN_PROC_PID)
std::optional<std::string> this_machine() {
  timeval boot{};
  std::size_t size = sizeof boot;
  int name[] = {CTL_KERN, KERN_BOOTTIME};
  if (sysctl(name, 2, &boot, &size, nullptr, 0) != 0) return std::nullopt;
  return std::to_string(boot.tv_sec) + "." + std::to_string(boot.tv_usec);
}

std::optional<std::string> start_of(std::int64_t pid) {
  kinfo_proc process{};
  std::size_t size = sizeof process;
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  if (sysctl(name, 4, &process, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  if (process.kp_proc.p_stat == SZOMB) return std::nullopt;  // ended, not yet reaped
  const timeval started = process.kp_proc.p_starttime;
  return std::to_string(started.tv_sec) + "." + std::to_string(started.tv_usec);
}
#else
std::optional<std::string> this_machine() { return std::nullopt; }
std::optional<std::string> start_of(std::int64_t) { return std::nullopt; }
#endif

}  // namespace

CardWriter this_writer() {
  const std::int64_t pid = getpid();
  const auto machine = this_machine();
  const auto start = start_of(pid);
  return CardWriter{host_name(), pid, machine && start ? *machine + " " + *start : std::string()};
}

WriterState writer_state(const CardWriter& writer) {
  if (writer.host != host_name() || writer.pid <= 0 || writer.pid > LARGEST_PID) return WriterState::Unknown;
  const auto machine = this_machine();
  if (!machine || !writer.start.starts_with(*machine + " ")) return WriterState::Unknown;
  const auto start = start_of(writer.pid);
  if (!start) return WriterState::Gone;  // no such process here now
  return writer.start == *machine + " " + *start ? WriterState::Running : WriterState::Gone;
}

}  // namespace corvel_dingtalk

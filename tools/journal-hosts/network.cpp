#include "network.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <utility>

#include "corvel_test/process.hpp"
#include "corvel_platform/descriptors.hpp"

namespace journal_hosts {
namespace {

namespace fs = std::filesystem;

constexpr const char* NAMESPACES = "/run/netns";
constexpr const char* BRIDGE = "br0";
constexpr const char* TABLE = "journal_hosts";

std::optional<fs::path> system_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Runs `program args...`; the error is the command and what it said.
std::expected<std::string, std::string> command(const std::string& program, const std::vector<std::string>& args,
                                                std::optional<std::string> input = std::nullopt) {
  auto path = system_program(program);
  if (!path) return std::unexpected(program + " is not installed");
  auto outcome = corvel_test::run({.program = *path, .args = args, .env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}},
                                   .input = std::move(input)});
  if (outcome.status != 0) {
    std::string text = program;
    for (const auto& arg : args) text += " " + arg;
    return std::unexpected(text + ": " + one_line(outcome.err + outcome.out));
  }
  return outcome.out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Everything running in the namespace is killed, then the namespace is removed.
void remove_namespace(const std::string& name) {
  if (auto pids = command("ip", {"netns", "pids", name})) {
    for (const auto& line : lines_of(*pids)) {
      pid_t pid = 0;
      if (std::from_chars(line.data(), line.data() + line.size(), pid).ec == std::errc{} && pid > 1) kill(pid, SIGKILL);
    }
  }
  (void)command("ip", {"netns", "delete", name});
}

// Namespaces of this tool ("jh{pid}-…"), with the pid in their name.
std::vector<std::pair<std::string, pid_t>> our_namespaces() {
  std::vector<std::pair<std::string, pid_t>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(NAMESPACES, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("jh")) continue;
    const auto dash = name.find('-');
    pid_t pid = 0;
    if (dash == std::string::npos ||
        std::from_chars(name.data() + 2, name.data() + dash, pid).ec != std::errc{}) {
      continue;
    }
    found.emplace_back(name, pid);
  }
  return found;
}

void sweep(const std::string& prefix) {
  for (const auto& [name, pid] : our_namespaces()) {
    if (name.starts_with(prefix)) remove_namespace(name);
  }
}

// Those left by runs that are gone (killed before their janitor could act, or the janitor killed).
void sweep_stale() {
  for (const auto& [name, pid] : our_namespaces()) {
    if (kill(pid, 0) != 0 && errno == ESRCH) remove_namespace(name);
  }
}

// A process of its own session that waits for the end of this one (its pipe closes however this
// process ends, SIGKILL included), then removes the run's namespaces and what runs in them.
std::expected<int, std::string> start_janitor(const std::string& prefix) {
  int ends[2];
  if (corvel_platform::open_pipe(ends) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    close(ends[1]);
    setsid();
    // Parted from the parent's process group, so that whoever stops the run does not stop this too.
    if (fork() != 0) _exit(0);
    char byte = 0;
    while (read(ends[0], &byte, 1) != 0 && errno == EINTR) {
    }
    sweep(prefix);
    _exit(0);
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ends[1];
}

}  // namespace

std::expected<TestNetwork, TestNetwork::Refusal> TestNetwork::make(const std::string& tag,
                                                                   const std::vector<std::string>& hosts) {
  const auto cannot = [](const std::string& why) {
    return std::unexpected(Refusal{.cannot_make_namespaces = true, .why = why});
  };
  const auto failed = [](const std::string& why) { return std::unexpected(Refusal{.why = why}); };
  if (!system_program("ip")) return cannot("`ip` (iproute2) is not installed");
  if (geteuid() != 0) return cannot("not root: making network namespaces needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN)");
  if (!system_program("nft")) return failed("`nft` (nftables) is not installed: scripts/install-deps installs it");
  sweep_stale();

  TestNetwork network;
  network.prefix_ = "jh" + std::to_string(getpid()) + "-" + tag + "-";
  auto janitor = start_janitor(network.prefix_);
  if (!janitor) return failed(janitor.error());
  network.janitor_pipe_ = *janitor;
  network.owner_ = true;

  const std::string net = network.prefix_ + "net";
  if (auto made = command("ip", {"netns", "add", net}); !made) return cannot(made.error());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-n", net, "link", "add", BRIDGE, "type", "bridge"},
           {"-n", net, "link", "set", BRIDGE, "up"},
       }) {
    if (auto done = command("ip", args); !done) return failed(done.error());
  }
  int number = 10;
  for (const auto& name : hosts) {
    Host host{.name = name, .namespace_name = network.prefix_ + name,
              .address = "198.18.0." + std::to_string(++number)};
    const std::string link = "v-" + name;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"netns", "add", host.namespace_name},
             {"-n", net, "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", host.namespace_name},
             {"-n", net, "link", "set", link, "master", BRIDGE, "up"},
             {"-n", host.namespace_name, "address", "add", host.address + "/24", "dev", "eth0"},
             {"-n", host.namespace_name, "link", "set", "eth0", "up"},
             {"-n", host.namespace_name, "link", "set", "lo", "up"},
         }) {
      if (auto done = command("ip", args); !done) return failed(done.error());
    }
    network.hosts_.emplace(name, std::move(host));
  }
  return network;
}

TestNetwork::TestNetwork(TestNetwork&& other) noexcept
    : prefix_(std::move(other.prefix_)),
      hosts_(std::move(other.hosts_)),
      janitor_pipe_(std::exchange(other.janitor_pipe_, -1)),
      owner_(std::exchange(other.owner_, false)) {}

TestNetwork::~TestNetwork() { remove(); }

void TestNetwork::remove() {
  if (!owner_) return;
  sweep(prefix_);
  close(janitor_pipe_);  // the janitor finds nothing left
  owner_ = false;
}

std::vector<std::string> TestNetwork::launcher(const std::string& host) const {
  return {system_program("ip").value_or("/usr/sbin/ip").string(), "netns", "exec", hosts_.at(host).namespace_name};
}

std::expected<void, std::string> TestNetwork::enter(const std::string& host) const {
  const fs::path path = fs::path(NAMESPACES) / hosts_.at(host).namespace_name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("opening " + path.string() + ": " + std::strerror(errno));
  const int entered = setns(fd, CLONE_NEWNET);
  const int error = errno;
  close(fd);
  if (entered != 0) return std::unexpected("entering " + path.string() + ": " + std::strerror(error));
  return {};
}

std::expected<void, std::string> TestNetwork::filter(const std::string& host, const std::string& incoming,
                                                    const std::string& outgoing) const {
  (void)heal(host);
  const std::string table = std::string("table inet ") + TABLE + " {\n" +
                            "  chain in { type filter hook input priority 0; policy accept; " + incoming + " }\n" +
                            "  chain out { type filter hook output priority 0; policy accept; " + outgoing + " }\n}\n";
  std::vector<std::string> args = launcher(host);
  args.erase(args.begin());
  for (const char* arg : {"nft", "-f", "-"}) args.emplace_back(arg);
  if (auto done = command("ip", args, table); !done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> TestNetwork::drop_between(const std::string& host, const std::string& peer) const {
  const std::string& address = hosts_.at(peer).address;
  return filter(host, "ip saddr " + address + " drop;", "ip daddr " + address + " drop;");
}

std::expected<void, std::string> TestNetwork::cut_off(const std::string& host) const {
  return filter(host, "iifname \"eth0\" drop;", "oifname \"eth0\" drop;");
}

std::expected<void, std::string> TestNetwork::heal(const std::string& host) const {
  std::vector<std::string> args = launcher(host);
  args.erase(args.begin());
  for (const char* arg : {"nft", "delete", "table", "inet", TABLE}) args.emplace_back(arg);
  auto done = command("ip", args);
  if (!done && !done.error().contains("No such file")) return std::unexpected(done.error());
  return {};
}

}  // namespace journal_hosts

// Two `listen` processes on one SQLite journal against the local DingTalk stand-in, which gives
// each push to one of the open connections at random: robot messages pushed at a given rate, one
// listener killed with SIGKILL half-way and started again at once. Reports how many pushes were
// acknowledged and journaled, how many found no listener connected (the gap), how many delivered
// pushes are missing from the journal (0 once acknowledgements wait for the commit: what the killed
// listener had not stored, it had not acknowledged, and the stand-in pushes it again), and how two `inbox` runs at once hand the journal out: every message once, none twice.
//
//   build/bin/two_listeners_bench [--count N] [--rate MSG_PER_S]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "journal_ids.hpp"
#include "postgres_ids.hpp"
#include "sandbox_process.hpp"

namespace {

using dingtalk_sandbox::testing::SandboxProcess;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Settings {
  int count = 10'000;
  int rate = 2'000;
  std::string journal;  // a PostgreSQL connection string; empty: the fleet home's SQLite file
};

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--count" && i + 1 < argc) {
      settings.count = std::atoi(argv[++i]);
    } else if (arg == "--rate" && i + 1 < argc) {
      settings.rate = std::atoi(argv[++i]);
    } else if (arg == "--journal" && i + 1 < argc) {
      settings.journal = argv[++i];
    } else {
      std::fprintf(stderr, "usage: two_listeners_bench [--count N] [--rate MSG_PER_S] [--journal POSTGRESQL_URI]\n");
      std::exit(2);
    }
  }
  return settings;
}

// Runs the program in the shared throw-away HOME and fleet home, standard error to `log` (appended).
class World {
 public:
  World(const std::filesystem::path& work, const SandboxProcess& sandbox, const std::string& journal)
      : work_(work), postgres_(journal) {
    std::filesystem::create_directories(work / "home");
    env_text_ = {"HOME=" + (work / "home").string(), "CORVEL_HOME=" + (work / "fleet").string(),
                 "CORVEL_DINGTALK_API_BASE=" + sandbox.base_url(),
                 "DINGTALK_CLIENT_ID=" + sandbox.options().client_id,
                 "DINGTALK_CLIENT_SECRET=" + sandbox.options().client_secret, "PATH=/usr/bin:/bin"};
    if (!journal.empty()) env_text_.push_back("CORVEL_DINGTALK_JOURNAL=" + journal);
  }

  pid_t spawn(std::vector<std::string> args, const std::string& out, const std::string& log) const {
    const auto program = std::filesystem::path(CORVEL_BIN_DIR) / "corvel-dingtalk";
    args.insert(args.begin(), program.string());
    std::vector<char*> argv, env;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto env_text = env_text_;
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (work_ / out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (work_ / log).c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, args.front().c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
      std::perror("starting corvel-dingtalk");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  int wait(pid_t pid) const {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string read(const std::string& name) const {
    std::ifstream file(work_ / name);
    return {std::istreambuf_iterator<char>(file), {}};
  }

  std::set<std::string> stored_ids() const {
    if (!postgres_.empty()) return journaled_in_postgres(postgres_);
    return journaled(work_ / "fleet" / "var" / "dingtalk" / "messages.db");
  }

 private:
  std::filesystem::path work_;
  std::string postgres_;
  std::vector<std::string> env_text_;
};

// Pushes acknowledged more than once, from the stand-in's records (its newest 10,000).
std::size_t acknowledged_twice(const SandboxProcess& sandbox) {
  std::map<std::string, int> acks;
  const Json records = Json::parse(sandbox.get_control("stream/acks").body);
  for (const auto& ack : records.at("acks")) {
    if (ack.contains("messageId") && ack.at("messageId").is_string()) ++acks[ack.at("messageId")];
  }
  std::size_t twice = 0;
  for (const auto& [id, times] : acks) twice += times > 1 ? 1 : 0;
  return twice;
}

std::size_t acknowledged(const SandboxProcess& sandbox) {
  std::size_t count = 0;
  const Json connections = Json::parse(sandbox.get_control("stream/connections").body);
  for (const auto& connection : connections.at("connections")) count += connection.at("texts").get<std::size_t>();
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  const auto work = std::filesystem::temp_directory_path() / ("two-listeners-bench-" + std::to_string(getpid()));
  SandboxProcess sandbox;
  const World world(work, sandbox, settings.journal);
  if (world.wait(world.spawn({"allow", "add", "staff-0001", "--role", "owner"}, "allow.out", "allow.log")) != 0) {
    std::fprintf(stderr, "allow add failed: %s\n", world.read("allow.log").c_str());
    return 1;
  }
  pid_t first = world.spawn({"listen", "--quiet"}, "first.out", "first.log");
  const pid_t second = world.spawn({"listen", "--quiet"}, "second.out", "second.log");
  if (!sandbox.wait_for_connections(2)) {
    std::fprintf(stderr, "the listeners never connected; see %s\n", work.c_str());
    return 1;
  }

  // Pushes at the rate; half-way, the first listener is killed and started again.
  std::vector<int> delivered(static_cast<std::size_t>(settings.count), 0);
  std::size_t gap = 0;
  const auto step = std::chrono::nanoseconds(1'000'000'000 / settings.rate);
  const auto started = Clock::now();
  auto next = started;
  for (int i = 0; i < settings.count; ++i) {
    if (i == settings.count / 2) {
      kill(first, SIGKILL);
      world.wait(first);
      first = world.spawn({"listen", "--quiet"}, "first.out", "first.log");
    }
    std::this_thread::sleep_until(next);
    next += step;
    const std::string n = std::to_string(i);
    auto reply = sandbox.post_control("stream/message", R"({"msgId":"two-)" + n + R"(","text":"two )" + n + R"("})");
    const bool taken = !Json::parse(reply.body).at("delivered").empty();
    delivered[static_cast<std::size_t>(i)] = taken ? 1 : 0;
    gap += taken ? 0 : 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::size_t taken = static_cast<std::size_t>(settings.count) - gap;
  sandbox.wait_for("stream/connections", [&](const std::string&) { return acknowledged(sandbox) >= taken; },
                   std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last batches' commits
  const std::size_t acks = acknowledged(sandbox);
  const std::size_t duplicated = acknowledged_twice(sandbox);
  kill(first, SIGTERM);
  kill(second, SIGTERM);
  const int first_status = world.wait(first), second_status = world.wait(second);

  const auto stored = world.stored_ids();
  std::size_t missing = 0;
  for (int i = 0; i < settings.count; ++i) {
    if (delivered[static_cast<std::size_t>(i)] && !stored.contains("two-" + std::to_string(i))) ++missing;
  }
  // Two inbox runs at once hand out the journal: each message exactly once between them.
  const pid_t inbox_a = world.spawn({"inbox"}, "inbox-a.out", "inbox.log");
  const pid_t inbox_b = world.spawn({"inbox"}, "inbox-b.out", "inbox.log");
  world.wait(inbox_a);
  world.wait(inbox_b);
  std::map<std::string, int> handed;
  for (const auto* name : {"inbox-a.out", "inbox-b.out"}) {
    std::istringstream lines(world.read(name));
    for (std::string line; std::getline(lines, line);) ++handed[line];
  }
  std::size_t twice = 0;
  for (const auto& [line, times] : handed) twice += times > 1 ? 1 : 0;

  std::printf("pushed %d at %d msg/s in %.2f s to two listeners on one %s journal; one SIGKILLed and "
              "restarted after %d\n",
              settings.count, settings.rate, seconds, settings.journal.empty() ? "SQLite" : "PostgreSQL",
              settings.count / 2);
  std::printf("gap (pushes with no listener connected) %zu\n", gap);
  std::printf("acknowledged %zu, journaled %zu, duplicated (acknowledged twice) %zu, delivered but missing %zu\n",
              acks, stored.size(), duplicated, missing);
  std::printf("inbox: two runs at once handed out %zu messages, %zu of them twice\n", handed.size(), twice);
  std::size_t store_failures = 0;
  for (const auto* log : {"first.log", "second.log"}) {
    std::istringstream lines(world.read(log));
    for (std::string line; std::getline(lines, line);) store_failures += line.contains("store failed") ? 1 : 0;
  }
  std::printf("listeners: exit statuses %d and %d after SIGTERM, %zu failed store(s) logged (another's lock)\n",
              first_status, second_status, store_failures);
  std::filesystem::remove_all(work);
  return gap == 0 && twice == 0 ? 0 : 1;
}

// The whole of `listen` against the local DingTalk stand-in: pushes robot messages at a given rate,
// back to back from several threads, or all at once as a burst that leaves the stand-in at the
// speed of the socket, and reports how many were acknowledged, how many reached the journal, the
// acknowledgement latency, and listen's CPU time and memory.
//
//   build/bin/listen_bench [--count N] [--rate MSG_PER_S | --back-to-back | --burst] [--slow-echo]
//                          [--journal POSTGRESQL_URI] [--stop-after MS] [--tls-port PORT]
//                          [--node-sdk DIR] [--robots 2 [--own-homes]]
//
// --robots 2 runs a second listen beside the first, for a second robot (the sandbox's second app,
// "ops"), each pushed its own messages at the rate given (so twice that in all), and reports each
// listener's figures on lines that begin with "[first] " and "[second] ". The second is robot "ops"
// of the same fleet home (CORVEL_DINGTALK_ROBOT=ops, DINGTALK_OPS_CLIENT_ID/_SECRET), both storing
// into one journal; with --own-homes it is the unnamed robot of a fleet home of its own instead.
// Only with --rate.
//
// --warm-up has each robot's listen store one message first, and measures from the next: without
// the first store, which creates the journal (and, with two listeners on one journal, races the
// other's).
//
// --tls-port serves the stand-in over TLS on that port (0: a free one), with a fresh test CA that
// listen trusts (CORVEL_DINGTALK_CA_FILE) and a certificate that also names DingTalk's hosts, for a
// run inside a network namespace whose hosts file maps them to its loopback (bench/node_sdk.sh).
//
// --node-sdk runs DIR/client.mjs with node in listen's place: a client of DingTalk's Node Stream
// SDK, installed in DIR, that trusts the test CA through NODE_EXTRA_CA_CERTS. It stores nothing, so
// "missing" is then what it never acknowledged.
//
// --stop-after stops listen (SIGTERM) that many milliseconds after the pushes, whatever it still
// holds, and reports how long the stop took and where each acknowledged message went: the journal,
// or standard error for `import` once the final store's time is up.
//
// --slow-echo runs listen with its echo lines on, into a pipe that the bench reads slowly (4 KiB
// every 10 ms), as a terminal or a log collector that falls behind would.
//
// Latencies come from the stand-in's own records, in microseconds: from queueing a push on the
// socket to reading its acknowledgement. CPU and peak RSS are the listen process's own, from
// wait4; idle and final RSS are read from /proc while it runs.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "journal_ids.hpp"
#include "postgres_ids.hpp"
#include "sandbox_process.hpp"

extern char** environ;

namespace {

using dingtalk_sandbox::testing::SandboxOptions;
using dingtalk_sandbox::testing::SandboxProcess;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Settings {
  enum class Pace { Rate, BackToBack, Burst };
  int count = 10'000;
  Pace pace = Pace::Rate;
  int rate = 2'000;
  bool slow_echo = false;
  std::string journal;  // a PostgreSQL connection string; empty: the fleet home's SQLite file
  int stop_after_ms = -1;  // negative: once everything is acknowledged
  int tls_port = -1;       // negative: plain HTTP on a free port
  std::string node_sdk;    // the folder of the Node SDK's client; empty: listen
  int robots = 1;          // 2: a second robot's listen beside the first
  bool own_homes = false;  // the second robot in a fleet home of its own
  bool warm_up = false;    // one message stored by each listener before the measured ones
};

// The second robot's app in the sandbox, and its name in the fleet.
constexpr const char* SECOND_CLIENT_ID = "ops-client-id";
constexpr const char* SECOND_CLIENT_SECRET = "ops-client-secret";
constexpr const char* SECOND_PREFIX = "ops-bench-";  // its messages' msgIds

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--count" && i + 1 < argc) settings.count = std::atoi(argv[++i]);
    else if (arg == "--rate" && i + 1 < argc) settings.rate = std::atoi(argv[++i]);
    else if (arg == "--back-to-back") settings.pace = Settings::Pace::BackToBack;
    else if (arg == "--burst") settings.pace = Settings::Pace::Burst;
    else if (arg == "--slow-echo") settings.slow_echo = true;
    else if (arg == "--journal" && i + 1 < argc) settings.journal = argv[++i];
    else if (arg == "--stop-after" && i + 1 < argc) settings.stop_after_ms = std::atoi(argv[++i]);
    else if (arg == "--tls-port" && i + 1 < argc) settings.tls_port = std::atoi(argv[++i]);
    else if (arg == "--node-sdk" && i + 1 < argc) settings.node_sdk = argv[++i];
    else if (arg == "--robots" && i + 1 < argc) settings.robots = std::atoi(argv[++i]);
    else if (arg == "--own-homes") settings.own_homes = true;
    else if (arg == "--warm-up") settings.warm_up = true;
    else {
      std::fprintf(stderr, "usage: listen_bench [--count N] [--rate MSG_PER_S | --back-to-back | --burst] "
                           "[--slow-echo] [--journal POSTGRESQL_URI] [--stop-after MS] [--tls-port PORT] "
                           "[--node-sdk DIR] [--robots 2 [--own-homes]] [--warm-up]\n");
      std::exit(2);
    }
  }
  const bool plain = settings.pace == Settings::Pace::Rate && !settings.slow_echo && settings.stop_after_ms < 0 &&
                     settings.node_sdk.empty();
  if (settings.robots != 1 && (settings.robots != 2 || !plain)) {
    std::fprintf(stderr, "listen_bench: --robots 2 goes with --rate only (no --slow-echo, --stop-after, --node-sdk)\n");
    std::exit(2);
  }
  return settings;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The stand-in: plain HTTP on a free port, or TLS on `tls_port` with a certificate from `ca_dir`
// that also names DingTalk's hosts.
SandboxOptions sandbox_options(const Settings& settings, const std::filesystem::path& ca_dir) {
  SandboxOptions options;
  if (settings.robots == 2) {
    options.extra_args = {"--app", std::string(SECOND_CLIENT_ID) + ":" + SECOND_CLIENT_SECRET + ":dingsandboxcorp"};
  }
  if (settings.tls_port < 0) return options;
  std::filesystem::create_directories(ca_dir);
  const auto files = dingtalk_sandbox::testing::make_test_certificate(ca_dir, {"api.dingtalk.com", "oapi.dingtalk.com"});
  options.tls_cert = files.cert;
  options.tls_key = files.key;
  options.extra_args.insert(options.extra_args.end(), {"--port", std::to_string(settings.tls_port)});
  return options;
}

// User and system CPU time of a running process (or one of its threads) so far, in seconds (clock ticks of /proc/PID/stat).
double cpu_seconds(pid_t pid, pid_t thread = 0) {
  std::ifstream stat("/proc/" + std::to_string(pid) + (thread != 0 ? "/task/" + std::to_string(thread) : "") + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return -1;
  std::istringstream fields(text.substr(after_name + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;  // state (3) … cmajflt (13)
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The fleet home of a listener: the first's, or the second robot's own with --own-homes.
std::filesystem::path fleet_of(const std::filesystem::path& work, const Settings& settings, bool second) {
  return work / (second && settings.own_homes ? "fleet-ops" : "fleet");
}

std::filesystem::path log_of(const std::filesystem::path& work, bool second) {
  return work / (second ? "listen-ops.log" : "listen.log");
}

// The CPU time of each of a process's threads so far, in seconds.
std::map<pid_t, double> thread_seconds(pid_t pid) {
  std::map<pid_t, double> seconds;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const auto tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
    seconds[tid] = cpu_seconds(pid, tid);
  }
  return seconds;
}

// The most CPU time one thread took since `before`: a listener whose store thread took a whole
// core was at its limit, whatever its other threads used.
double busiest_thread_since(pid_t pid, const std::map<pid_t, double>& before) {
  double busiest = 0;
  for (const auto& [tid, seconds] : thread_seconds(pid)) {
    const auto earlier = before.find(tid);
    busiest = std::max(busiest, seconds - (earlier != before.end() ? earlier->second : 0.0));
  }
  return busiest;
}

// listen in a throw-away HOME and fleet home, its log in a file there, or with its echo lines on
// into `echo_pipe` when that is a descriptor; or the Node SDK's client, logging into the same file.
// `second`: the listener of the second robot (--robots 2).
pid_t start_listen(const std::filesystem::path& work, const SandboxProcess& sandbox, int echo_pipe,
                   const Settings& settings, bool second = false) {
  const auto program = std::filesystem::path(CORVEL_BIN_DIR) / "corvel-dingtalk";
  std::filesystem::create_directories(work / "home");
  std::vector<std::string> env_text{
      "HOME=" + (work / "home").string(), "CORVEL_HOME=" + fleet_of(work, settings, second).string(),
      "CORVEL_DINGTALK_API_BASE=" + sandbox.base_url(), "PATH=/usr/bin:/bin"};
  if (!second || !settings.own_homes) {
    env_text.push_back("DINGTALK_CLIENT_ID=" + sandbox.options().client_id);
    env_text.push_back("DINGTALK_CLIENT_SECRET=" + sandbox.options().client_secret);
  }
  if (second && settings.own_homes) {
    env_text.push_back(std::string("DINGTALK_CLIENT_ID=") + SECOND_CLIENT_ID);
    env_text.push_back(std::string("DINGTALK_CLIENT_SECRET=") + SECOND_CLIENT_SECRET);
  } else if (second) {
    env_text.push_back("CORVEL_DINGTALK_ROBOT=ops");
    env_text.push_back(std::string("DINGTALK_OPS_CLIENT_ID=") + SECOND_CLIENT_ID);
    env_text.push_back(std::string("DINGTALK_OPS_CLIENT_SECRET=") + SECOND_CLIENT_SECRET);
  }
  if (!settings.journal.empty()) env_text.push_back("CORVEL_DINGTALK_JOURNAL=" + settings.journal);
  if (settings.tls_port >= 0) {
    const auto ca = (work / "ca" / "ca.pem").string();
    env_text.push_back("CORVEL_DINGTALK_CA_FILE=" + ca);
    env_text.push_back("NODE_EXTRA_CA_CERTS=" + ca);
  }
  // The store's pause between commits, when the bench is run with one (bench/ack_curve.sh).
  if (const char* delay = std::getenv("CORVEL_DINGTALK_COMMIT_DELAY_US")) {
    env_text.push_back(std::string("CORVEL_DINGTALK_COMMIT_DELAY_US=") + delay);
  }
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string program_text = program.string(), verb = "listen", quiet = "--quiet";
  std::vector<char*> argv{program_text.data(), verb.data(), echo_pipe < 0 ? quiet.data() : nullptr, nullptr};
  std::string script = (std::filesystem::path(settings.node_sdk) / "client.mjs").string();
  if (!settings.node_sdk.empty()) {
    program_text = "node";  // found on this bench's PATH
    argv = {program_text.data(), script.data(), nullptr};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (echo_pipe < 0) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_of(work, second).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    posix_spawn_file_actions_adddup2(&actions, echo_pipe, STDERR_FILENO);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, program_text.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
    std::perror("starting the client");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string robot_message(int index, bool second = false) {
  const std::string id = std::to_string(index);
  if (second) {
    return R"({"robot":")" + std::string(SECOND_CLIENT_ID) + R"(","msgId":")" + SECOND_PREFIX + id +
           R"(","text":"bench message )" + id + R"("})";
  }
  return R"({"msgId":"bench-)" + id + R"(","text":"bench message )" + id + R"("})";
}

// Reads the pipe slowly until it ends; how many lines came through.
std::size_t read_slowly(int pipe) {
  std::size_t lines = 0;
  char chunk[4096];
  for (ssize_t got; (got = read(pipe, chunk, sizeof chunk)) > 0;) {
    lines += static_cast<std::size_t>(std::count(chunk, chunk + got, '\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

// A burst is built in full, held, before the clock starts: building its frames costs the stand-in
// more than storing them costs listen, and the figure is listen's.
void prepare_burst(const SandboxProcess& sandbox, const Settings& settings) {
  sandbox.post_control("stream/burst", R"({"count":)" + std::to_string(settings.count) +
                                           R"(,"prefix":"bench-","text":"bench message","hold":true})");
}

void push(const SandboxProcess& sandbox, const Settings& settings) {
  if (settings.pace == Settings::Pace::Burst) {
    sandbox.post_control("stream/release", "{}");
    return;
  }
  if (settings.pace == Settings::Pace::Rate) {
    const auto step = std::chrono::nanoseconds(1'000'000'000 / settings.rate);
    auto next = Clock::now();
    for (int i = 0; i < settings.count; ++i) {
      std::this_thread::sleep_until(next);
      sandbox.post_control("stream/message", robot_message(i));
      if (settings.robots == 2) sandbox.post_control("stream/message", robot_message(i, true));
      next += step;
    }
    return;
  }
  constexpr int PUSHERS = 4;
  std::vector<std::thread> pushers;
  for (int p = 0; p < PUSHERS; ++p) {
    pushers.emplace_back([&sandbox, &settings, p] {
      for (int i = p; i < settings.count; i += PUSHERS) sandbox.post_control("stream/message", robot_message(i));
    });
  }
  for (auto& pusher : pushers) pusher.join();
}

// Acknowledgements as the stand-in counts them: every text a client sent (all are acknowledgements
// here), and the delays of those it still keeps records of (its newest 10,000).
struct Acknowledged {
  std::size_t count = 0;
  std::vector<long long> delays_us;
};

// Every text the clients sent, from the stand-in's stream/connections.
std::size_t texts_sent(const Json& connections) {
  std::size_t texts = 0;
  for (const auto& connection : connections.at("connections")) texts += connection.at("texts").get<std::size_t>();
  return texts;
}

// Every text the connections of one app sent (`client_id`; empty: every app).
std::size_t texts_sent(const Json& connections, const std::string& client_id) {
  std::size_t texts = 0;
  for (const auto& connection : connections.at("connections")) {
    if (connection.value("clientId", std::string()) == client_id) texts += connection.at("texts").get<std::size_t>();
  }
  return texts;
}

// The acknowledgements of one app's listener (`client_id`), or of every listener (empty).
Acknowledged acknowledged(const SandboxProcess& sandbox, const std::string& client_id = "") {
  Acknowledged result;
  const Json connections = Json::parse(sandbox.get_control("stream/connections").body);
  result.count = client_id.empty() ? texts_sent(connections) : texts_sent(connections, client_id);
  const Json pushes = Json::parse(sandbox.get_control("stream/pushes").body);
  const Json acks = Json::parse(sandbox.get_control("stream/acks").body);
  std::map<std::string, long long> pushed;  // messageId -> micros
  for (const auto& push : pushes.at("pushes")) {
    if (push.at("messageId").is_string()) pushed[push.at("messageId")] = push.at("micros");
  }
  for (const auto& ack : acks.at("acks")) {
    if (!ack.contains("messageId") || !ack.at("messageId").is_string()) continue;
    if (!client_id.empty() && ack.value("clientId", std::string()) != client_id) continue;
    if (auto found = pushed.find(ack.at("messageId")); found != pushed.end()) {
      result.delays_us.push_back(ack.at("micros").get<long long>() - found->second);
    }
  }
  std::sort(result.delays_us.begin(), result.delays_us.end());
  return result;
}

// The lines listen wrote to standard error for `import`: one JSON object each.
std::size_t spilled_lines(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.starts_with("{") ? 1 : 0;
  return count;
}

// What the client kept: the journal's messages; for the Node SDK's client, which keeps nothing, none.
std::set<std::string> stored_ids(const Settings& settings, const std::filesystem::path& work) {
  if (!settings.node_sdk.empty()) return {};
  return settings.journal.empty() ? journaled(work / "fleet" / "var" / "dingtalk" / "messages.db")
                                  : journaled_in_postgres(settings.journal);
}

// Stops listen `stop_after_ms` after the pushes and reports the stop; whether every acknowledged
// message is in the journal or on standard error.
bool stop_early(const Settings& settings, const SandboxProcess& sandbox, pid_t listen,
                const std::filesystem::path& work) {
  std::this_thread::sleep_for(std::chrono::milliseconds(settings.stop_after_ms));
  const auto stopping = Clock::now();
  kill(listen, SIGTERM);
  int status = 0;
  waitpid(listen, &status, 0);
  const double stop_seconds = std::chrono::duration<double>(Clock::now() - stopping).count();
  const std::size_t acks = acknowledged(sandbox).count;
  const std::size_t stored = stored_ids(settings, work).size();
  const std::size_t spilled = spilled_lines(work / "listen.log");
  std::printf("stopped %d ms after the pushes: listen took %.2f s to end (exit status %d)\n", settings.stop_after_ms,
              stop_seconds, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  std::printf("acknowledged %zu: journaled %zu, on standard error for import %zu, unaccounted %zd\n", acks, stored,
              spilled, static_cast<std::ptrdiff_t>(acks) - static_cast<std::ptrdiff_t>(stored + spilled));
  return acks <= stored + spilled;
}

// With --warm-up: one message to each robot, acknowledged, then the sandbox's records cleared, so
// that the latencies are the measured messages' only. Gives the texts the clients sent so far.
std::size_t warm_up(const SandboxProcess& sandbox, const Settings& settings) {
  if (settings.warm_up) {
    sandbox.post_control("stream/message", R"({"msgId":"warm-up","text":"warm up"})");
    if (settings.robots == 2) {
      sandbox.post_control("stream/message", R"({"robot":")" + std::string(SECOND_CLIENT_ID) +
                                                 R"(","msgId":"warm-up-ops","text":"warm up"})");
    }
    sandbox.wait_for("stream/connections", [&](const std::string& body) {
      return texts_sent(Json::parse(body)) >= static_cast<std::size_t>(settings.robots);
    });
    sandbox.post_control("reset");
  }
  return texts_sent(Json::parse(sandbox.get_control("stream/connections").body));
}

// A listener's figures: its acknowledgements, what reached its journal, its CPU and memory.
struct Figures {
  Acknowledged acks;
  std::size_t journaled = 0;
  std::size_t missing = 0;  // pushed and not journaled
  int status = 0;           // its exit status
  double cpu = 0;           // in all, from wait4
  double cpu_of_pushes = 0;  // from the first push to half a second after the last acknowledgement
  long idle_kib = 0, loaded_kib = 0, peak_kib = 0;
};

// The lines of a listener's figures, each after `label` ("" with one listener).
void print_figures(const std::string& label, const char* client, const Figures& figures, int count) {
  const auto& delays = figures.acks.delays_us;
  auto percentile = [&delays](double p) {
    return delays.empty() ? -1 : delays[static_cast<std::size_t>(p * (delays.size() - 1))];
  };
  std::printf("%sacknowledged %zu, journaled %zu, pushed but missing %zu\n", label.c_str(), figures.acks.count,
              figures.journaled, figures.missing);
  // A burst is one push record, so its acknowledgements have no push time to be measured from.
  if (!delays.empty()) {
    std::printf("%sack latency over the newest %zu: p50 %lld us, p99 %lld us\n", label.c_str(), delays.size(),
                percentile(0.50), percentile(0.99));
  }
  // Per 10,000: from the first push to half a second after the last acknowledgement, without the
  // start, the connection and the stop.
  std::printf("%s%s: exit status %d, CPU %.3f s in all (%.3f s per 10,000 messages while pushed), RSS idle %ld KiB, after %ld KiB, "
              "peak %ld KiB\n",
              label.c_str(), client, figures.status, figures.cpu, figures.cpu_of_pushes * 10'000 / count, figures.idle_kib,
              figures.loaded_kib, figures.peak_kib);
}

// Stops a listener (SIGTERM) and waits for it: its exit status, its CPU time in all and its peak RSS.
void stop_listener(pid_t pid, Figures& figures) {
  kill(pid, SIGTERM);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  figures.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  figures.peak_kib = usage.ru_maxrss;
}

std::size_t missing_of(const std::set<std::string>& stored, const std::string& prefix, int count) {
  std::size_t missing = 0;
  for (int i = 0; i < count; ++i) missing += stored.count(prefix + std::to_string(i)) == 0 ? 1 : 0;
  return missing;
}

// Two robots' listeners at once (--robots 2): the first the sandbox's default app's, the second its
// second app's, each pushed `count` messages at `rate`; the figures of each.
int two_robots(const Settings& settings, const SandboxProcess& sandbox, const std::filesystem::path& work) {
  const pid_t listeners[2] = {start_listen(work, sandbox, -1, settings), start_listen(work, sandbox, -1, settings, true)};
  const std::string client_ids[2] = {sandbox.options().client_id, SECOND_CLIENT_ID};
  const std::string prefixes[2] = {"bench-", SECOND_PREFIX};
  const std::string labels[2] = {"[first] ", "[second] "};
  // One connection of each app: a program that does not know robots by name would connect the
  // second listener as the first robot.
  const bool connected = sandbox.wait_for("stream/connections", [&](const std::string& body) {
    const Json connections = Json::parse(body);
    std::set<std::string> apps;
    for (const auto& connection : connections.at("connections")) {
      if (connection.at("state") == "open") apps.insert(connection.value("clientId", std::string()));
    }
    return apps.contains(client_ids[0]) && apps.contains(client_ids[1]);
  });
  if (!connected) {
    std::fprintf(stderr, "the two listeners did not connect as the two robots; see %s and %s\n",
                 log_of(work, false).c_str(), log_of(work, true).c_str());
    for (const pid_t pid : listeners) kill(pid, SIGTERM);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t texts_before = warm_up(sandbox, settings);
  Figures figures[2];
  double cpu_before[2];
  for (int r = 0; r < 2; ++r) {
    figures[r].idle_kib = resident_kib(listeners[r]);
    cpu_before[r] = cpu_seconds(listeners[r]);
  }
  const auto started = Clock::now();
  push(sandbox, settings);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  sandbox.wait_for("stream/connections", [&](const std::string& body) {
    return texts_sent(Json::parse(body)) >= texts_before + 2 * static_cast<std::size_t>(settings.count);
  }, std::chrono::seconds(300));
  const double acked_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int r = 0; r < 2; ++r) {
    figures[r].loaded_kib = resident_kib(listeners[r]);
    figures[r].cpu_of_pushes = cpu_seconds(listeners[r]) - cpu_before[r];
    figures[r].acks = acknowledged(sandbox, client_ids[r]);
  }
  for (int r = 0; r < 2; ++r) stop_listener(listeners[r], figures[r]);

  std::printf("pushed %d at %d msg/s to each of two robots (%s) in %.2f s\n", settings.count, settings.rate,
              settings.own_homes ? "two fleet homes" : "one fleet home, one journal", seconds);
  std::printf("all acknowledged within %.2f s of the first push (%.0f msg/s)\n", acked_seconds,
              2 * settings.count / acked_seconds);
  bool complete = true;
  for (int r = 0; r < 2; ++r) {
    const auto journal = fleet_of(work, settings, r == 1) / "var" / "dingtalk" / "messages.db";
    const auto stored = settings.journal.empty() ? journaled(journal) : journaled_in_postgres(settings.journal);
    std::size_t own = 0;
    for (const auto& id : stored) own += id.starts_with(prefixes[r]) ? 1 : 0;
    figures[r].journaled = own;
    figures[r].missing = missing_of(stored, prefixes[r], settings.count);
    complete = complete && figures[r].missing == 0;
    print_figures(labels[r], "listen", figures[r], settings.count);
  }
  return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  const auto work = std::filesystem::temp_directory_path() / ("listen-bench-" + std::to_string(getpid()));
  SandboxProcess sandbox(sandbox_options(settings, work / "ca"));
  int echo[2] = {-1, -1};
  if (settings.slow_echo && pipe(echo) != 0) {
    std::perror("pipe");
    return 1;
  }
  if (settings.robots == 2) {
    const int status = two_robots(settings, sandbox, work);
    std::filesystem::remove_all(work);
    return status;
  }
  const pid_t listen = start_listen(work, sandbox, echo[1], settings);
  std::size_t echoed = 0;
  std::thread echo_reader;
  if (settings.slow_echo) {
    close(echo[1]);
    echo_reader = std::thread([&echoed, &echo] { echoed = read_slowly(echo[0]); });
  }
  if (!sandbox.wait_for_connections(1)) {
    std::fprintf(stderr, "the client never connected; see %s\n", (work / "listen.log").c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t texts_before = warm_up(sandbox, settings);
  const long idle_kib = resident_kib(listen);
  if (settings.pace == Settings::Pace::Burst) prepare_burst(sandbox, settings);
  const double cpu_before = cpu_seconds(listen);
  const double sandbox_cpu_before = cpu_seconds(sandbox.pid());
  const auto threads_before = thread_seconds(listen);

  const auto started = Clock::now();
  push(sandbox, settings);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (settings.stop_after_ms >= 0) {
    const bool accounted = stop_early(settings, sandbox, listen, work);
    std::filesystem::remove_all(work);
    return accounted ? 0 : 1;
  }
  // Polls only the connections' counts: the records of every push and acknowledgement are costly
  // for the stand-in to write out, and it would write them while it pushes.
  sandbox.wait_for("stream/connections", [&](const std::string& body) {
    return texts_sent(Json::parse(body)) >= texts_before + static_cast<std::size_t>(settings.count);
  }, std::chrono::seconds(300));
  const double acked_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // The share of a core each side used from the first push to the last acknowledgement: the side
  // near 1.0 is the limit.
  const double listen_busy = (cpu_seconds(listen) - cpu_before) / acked_seconds;
  const double sandbox_busy = (cpu_seconds(sandbox.pid()) - sandbox_cpu_before) / acked_seconds;
  const double busiest_busy = busiest_thread_since(listen, threads_before) / acked_seconds;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long loaded_kib = resident_kib(listen);
  const double cpu_of_pushes = cpu_seconds(listen) - cpu_before;
  const auto acks = acknowledged(sandbox);

  Figures figures;
  figures.idle_kib = idle_kib;
  figures.loaded_kib = loaded_kib;
  figures.cpu_of_pushes = cpu_of_pushes;
  figures.acks = acks;
  stop_listener(listen, figures);
  if (echo_reader.joinable()) echo_reader.join();

  const auto stored = stored_ids(settings, work);
  figures.journaled = stored.size();
  // Every push was acknowledged (or the count says otherwise), so whatever was pushed and is not
  // in the journal was acknowledged and lost.
  figures.missing = missing_of(stored, "bench-", settings.count);
  if (!settings.node_sdk.empty()) {
    figures.missing = acks.count >= static_cast<std::size_t>(settings.count) ? 0 : settings.count - acks.count;
  }

  const std::string pace =
      settings.pace == Settings::Pace::Rate ? "at " + std::to_string(settings.rate) + " msg/s" : "back to back";
  if (settings.pace == Settings::Pace::Burst) {
    std::printf("pushed %d in one burst, built and held by the stand-in before the clock started\n", settings.count);
  } else {
    std::printf("pushed %d %s%s in %.2f s (%.0f msg/s)\n", settings.count, pace.c_str(),
                settings.slow_echo ? ", echo lines into a slow pipe" : "", seconds, settings.count / seconds);
  }
  std::printf("all acknowledged within %.2f s of the first push (%.0f msg/s)\n", acked_seconds,
              settings.count / acked_seconds);
  std::printf("cores busy until the last acknowledgement: %s %.2f (its busiest thread %.2f), sandbox %.2f\n",
              settings.node_sdk.empty() ? "listen" : "node sdk", listen_busy, busiest_busy, sandbox_busy);
  if (settings.slow_echo) std::printf("echo lines read: %zu\n", echoed);
  print_figures("", settings.node_sdk.empty() ? "listen" : "node sdk", figures, settings.count);
  std::filesystem::remove_all(work);
  return figures.missing == 0 ? 0 : 1;
}

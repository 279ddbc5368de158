// The whole of `listen` against the local DingTalk stand-in: pushes robot messages at a given rate,
// back to back from several threads, or all at once as a burst that leaves the stand-in at the
// speed of the socket, and reports how many were acknowledged, how many reached the journal, the
// acknowledgement latency, and listen's CPU time and memory.
//
//   build/bin/listen_bench [--count N] [--rate MSG_PER_S | --back-to-back | --burst] [--slow-echo]
//                          [--journal POSTGRESQL_URI] [--stop-after MS] [--tls-port PORT]
//                          [--node-sdk DIR]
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
};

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
    else {
      std::fprintf(stderr, "usage: listen_bench [--count N] [--rate MSG_PER_S | --back-to-back | --burst] "
                           "[--slow-echo] [--journal POSTGRESQL_URI] [--stop-after MS] [--tls-port PORT] "
                           "[--node-sdk DIR]\n");
      std::exit(2);
    }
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
  if (settings.tls_port < 0) return options;
  std::filesystem::create_directories(ca_dir);
  const auto files = dingtalk_sandbox::testing::make_test_certificate(ca_dir, {"api.dingtalk.com", "oapi.dingtalk.com"});
  options.tls_cert = files.cert;
  options.tls_key = files.key;
  options.extra_args = {"--port", std::to_string(settings.tls_port)};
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
pid_t start_listen(const std::filesystem::path& work, const SandboxProcess& sandbox, int echo_pipe,
                   const Settings& settings) {
  const auto program = std::filesystem::path(CORVEL_BIN_DIR) / "corvel-dingtalk";
  std::filesystem::create_directories(work / "home");
  std::vector<std::string> env_text{
      "HOME=" + (work / "home").string(), "CORVEL_HOME=" + (work / "fleet").string(),
      "CORVEL_DINGTALK_API_BASE=" + sandbox.base_url(), "DINGTALK_CLIENT_ID=" + sandbox.options().client_id,
      "DINGTALK_CLIENT_SECRET=" + sandbox.options().client_secret, "PATH=/usr/bin:/bin"};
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
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (work / "listen.log").c_str(),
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

std::string robot_message(int index) {
  return R"({"msgId":"bench-)" + std::to_string(index) + R"(","text":"bench message )" + std::to_string(index) + R"("})";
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

Acknowledged acknowledged(const SandboxProcess& sandbox) {
  Acknowledged result;
  result.count = texts_sent(Json::parse(sandbox.get_control("stream/connections").body));
  const Json pushes = Json::parse(sandbox.get_control("stream/pushes").body);
  const Json acks = Json::parse(sandbox.get_control("stream/acks").body);
  std::map<std::string, long long> pushed;  // messageId -> micros
  for (const auto& push : pushes.at("pushes")) {
    if (push.at("messageId").is_string()) pushed[push.at("messageId")] = push.at("micros");
  }
  for (const auto& ack : acks.at("acks")) {
    if (!ack.contains("messageId") || !ack.at("messageId").is_string()) continue;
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
    return texts_sent(Json::parse(body)) >= static_cast<std::size_t>(settings.count);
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

  kill(listen, SIGTERM);
  int status = 0;
  rusage usage{};
  wait4(listen, &status, 0, &usage);
  if (echo_reader.joinable()) echo_reader.join();
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

  const auto stored = stored_ids(settings, work);
  // Every push was acknowledged (or the count says otherwise), so whatever was pushed and is not
  // in the journal was acknowledged and lost.
  std::size_t missing = 0;
  for (int i = 0; i < settings.count; ++i) missing += stored.count("bench-" + std::to_string(i)) == 0 ? 1 : 0;
  if (!settings.node_sdk.empty()) missing = acks.count >= static_cast<std::size_t>(settings.count) ? 0 : settings.count - acks.count;
  auto percentile = [&acks](double p) {
    return acks.delays_us.empty() ? -1 : acks.delays_us[static_cast<std::size_t>(p * (acks.delays_us.size() - 1))];
  };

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
  std::printf("acknowledged %zu, journaled %zu, pushed but missing %zu\n", acks.count, stored.size(), missing);
  // A burst is one push record, so its acknowledgements have no push time to be measured from.
  if (!acks.delays_us.empty()) {
    std::printf("ack latency over the newest %zu: p50 %lld us, p99 %lld us\n", acks.delays_us.size(),
                percentile(0.50), percentile(0.99));
  }
  // Per 10,000: from the first push to half a second after the last acknowledgement, without the
  // start, the connection and the stop.
  std::printf("%s: exit status %d, CPU %.3f s in all (%.3f s per 10,000 messages while pushed), RSS idle %ld KiB, after %ld KiB, "
              "peak %ld KiB\n",
              settings.node_sdk.empty() ? "listen" : "node sdk",
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), cpu, cpu_of_pushes * 10'000 / settings.count,
              idle_kib, loaded_kib, usage.ru_maxrss);
  std::filesystem::remove_all(work);
  return missing == 0 ? 0 : 1;
}

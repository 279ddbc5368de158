#include "fleet.hpp"

#include <libpq-fe.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bounded_run.hpp"

namespace journal_hosts {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* OWNER = "staff-0001";  // the sandbox's sender of stream messages
constexpr const char* DATABASE = "journal";
constexpr int PORT = 5432;
// A service manager's TimeoutStopSec: a listener that has not exited by then is killed.
constexpr auto STOP_LIMIT = 30s;
// `status` on a host cut off from everything waits for DingTalk (a 30-s step of the access-token
// call) while its journal probe's 10 s run beside it. One that has not answered well after that is
// not bounded.
constexpr auto STATUS_LIMIT = 45s;
// After traffic stops, what listeners hold is stored and acknowledged within this.
constexpr auto SETTLE = 5s;
// A listener that exited by itself is started again after this, as the unit's RestartSec.
constexpr auto RESTART_AFTER = 1s;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

corvel_test::PostgresOptions database_host(const TestNetwork& network, const std::string& host) {
  return {.address = network.host(host).address,
          .port = PORT,
          .launcher = network.launcher(host),
          .clients = TestNetwork::NETWORK};
}

template <typename T>
T must(std::expected<T, std::string> value) {
  if (!value) throw std::runtime_error(value.error());
  return std::move(*value);
}

}  // namespace

Fleet::Fleet(const TestNetwork& network, std::string name, bool with_standby)
    : network_(network), start_(Clock::now()) {
  findings_.name = std::move(name);
  primary_ = must(corvel_test::PostgresServer::start(database_host(network, "db1")));
  const std::string uri = must(primary_->create_database(DATABASE));
  password_ = primary_->password();
  journal_uri_ = uri;
  if (with_standby) {
    standby_ = must(corvel_test::PostgresServer::start_standby(*primary_, database_host(network, "db2")));
    // Both hosts, as a fleet configures a failover pair: libpq takes the first that takes writes.
    journal_uri_ = "postgresql://corvel:" + password_ + "@" + primary_->address() + ":" + std::to_string(PORT) + "," +
                   standby_->address() + ":" + std::to_string(PORT) + "/" + DATABASE +
                   "?target_session_attrs=read-write";
  }
  const std::string sandbox_address = network.host("dingtalk").address;
  auto certificate = dingtalk_sandbox::testing::make_test_certificate(dir_.path(), {sandbox_address});
  ca_file_ = certificate.ca_cert;
  dingtalk_sandbox::testing::SandboxOptions sandbox;
  sandbox.tls_cert = certificate.cert;
  sandbox.tls_key = certificate.key;
  sandbox.extra_args = {"--address", sandbox_address};
  sandbox_ = std::make_unique<dingtalk_sandbox::testing::SandboxProcess>(std::move(sandbox));
  for (const char* host : {"l1", "l2", "runs"}) {
    fs::create_directories(dir_ / host / "home");
    auto allowed = run_bounded(on_host(host, {"allow", "add", OWNER, "--role", "owner"}), STATUS_LIMIT);
    if (allowed.outcome.status != 0) throw std::runtime_error("allow add on " + std::string(host) + ": " + allowed.outcome.err);
  }
  note(std::string("fleet up: the journal on db1") + (with_standby ? " and its standby on db2" : "") + ", the sandbox at " +
       sandbox_->base_url());
}

Fleet::~Fleet() {
  statuses_.clear();  // joined: they write to what follows
  if (pusher_) pusher_->stop();
  drainers_.clear();
  listeners_.clear();  // SIGKILL for any still running
}

void Fleet::note(const std::string& what) {
  std::lock_guard lock(findings_mutex_);
  events_.note(what);
}

void Fleet::problem(const std::string& what) {
  note("PROBLEM: " + what);
  std::lock_guard lock(findings_mutex_);
  findings_.problems.push_back(what);
}

// The last lines of a listener's log, with the secrets it was given masked; its spilled messages
// are counted apart, so that they are only named here.
std::string Fleet::log_tail(std::string text) const {
  constexpr std::size_t TAIL_LINES = 40;
  for (const std::string& secret : {password_, sandbox_->options().client_secret}) {
    for (auto at = text.find(secret); !secret.empty() && at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
    }
  }
  std::vector<std::string> lines;
  std::size_t spilled = 0;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (is_spilled_line(line)) {
      ++spilled;
    } else {
      lines.push_back(std::move(line));
    }
  }
  std::string tail;
  if (spilled > 0) tail = "(" + std::to_string(spilled) + " spilled message line(s) left out)\n";
  for (std::size_t n = lines.size() > TAIL_LINES ? lines.size() - TAIL_LINES : 0; n < lines.size(); ++n) {
    tail += lines[n] + "\n";
  }
  return tail;
}

Spill Fleet::collect_spill(const std::string& output) {
  Spill spill = spill_of(output);
  spilled_lines_.insert(spilled_lines_.end(), spill.lines.begin(), spill.lines.end());
  return spill;
}

std::map<std::string, std::string> Fleet::environment(const std::string& host) const {
  auto env = extra_env_;
  env.merge(std::map<std::string, std::string>{{"HOME", (dir_ / host / "home").string()},
          {"CORVEL_HOME", (dir_ / host / "fleet").string()},
          {"PATH", "/usr/bin:/bin"},
          {"CORVEL_DINGTALK_API_BASE", sandbox_->base_url()},
          {"CORVEL_DINGTALK_OAPI_BASE", sandbox_->base_url() + "/oapi"},
          {"CORVEL_DINGTALK_CA_FILE", ca_file_.string()},
          {"DINGTALK_CLIENT_ID", sandbox_->options().client_id},
          {"DINGTALK_CLIENT_SECRET", sandbox_->options().client_secret},
          {"CORVEL_DINGTALK_JOURNAL", journal_uri_}});
  return env;
}

corvel_test::Invocation Fleet::on_host(const std::string& host, std::vector<std::string> args) const {
  std::vector<std::string> command = network_.launcher(host);
  const fs::path launcher = command.front();
  command.erase(command.begin());
  command.push_back(corvel_test::built_program("corvel-dingtalk").string());
  command.insert(command.end(), args.begin(), args.end());
  return {.program = launcher, .args = std::move(command), .env = environment(host), .input = std::nullopt};
}

void Fleet::start_listener(const std::string& host) {
  listeners_[host] = std::make_unique<listen_soak::ListenProcess>(
      corvel_test::built_program("corvel-dingtalk"), environment(host), dir_ / (host + ".log"), network_.launcher(host));
  note("listen started on " + host + " (pid " + std::to_string(listeners_[host]->pid()) + ")");
}

void Fleet::stop_listener(std::string host) {
  auto& listener = listeners_.at(host);
  const auto start = Clock::now();
  listener->signal(SIGTERM);
  // Records are gathered meanwhile: at 500 pushes a second the sandbox keeps only 20 s of them.
  std::optional<int> status;
  for (auto next_harvest = start; !(status = listener->exit_status()) && Clock::now() - start < STOP_LIMIT;) {
    if (Clock::now() >= next_harvest) {
      harvest();
      next_harvest = Clock::now() + 1s;
    }
    std::this_thread::sleep_for(20ms);
  }
  const std::string took = fixed(seconds_since(start)) + " s";
  const std::string output = listener->output();
  const Spill spill = collect_spill(output);
  if (!status) {
    problem("listen on " + host + " did not exit within " + std::to_string(STOP_LIMIT.count()) +
            " s of SIGTERM (killed); last line: " + listen_soak::last_line(output));
    findings_.stops.push_back(host + ": SIGTERM, no exit in " + took + ", SIGKILL");
  } else {
    // Exit 1 with every unstored message on standard error is what a listener that cannot reach
    // the journal is made to do; the operator imports the lines (import_spilled).
    const bool spilled_all = *status == 1 && !spill.lines.empty() && spill.reported == spill.lines.size();
    findings_.stops.push_back(host + ": SIGTERM, exit " + std::to_string(*status) + " in " + took +
                              (spill.lines.empty() ? "" : ", " + std::to_string(spill.lines.size()) + " spilled"));
    if (*status != 0 && !spilled_all) {
      problem("listen on " + host + " exited " + std::to_string(*status) + " on SIGTERM (" +
              std::to_string(spill.lines.size()) + " spilled line(s), the last line reports " +
              (spill.reported ? std::to_string(*spill.reported) : std::string("none")) +
              "): " + listen_soak::last_line(output));
    }
  }
  findings_.log_tails[host] = log_tail(output);
  listeners_.erase(host);
  note("listen on " + host + " stopped");
}

void Fleet::kill_listener(std::string host) {
  auto& listener = listeners_.at(host);
  listener->signal(SIGKILL);
  (void)listener->wait_for_exit(5s);
  findings_.stops.push_back(host + ": SIGKILL");
  (void)collect_spill(listener->output());
  findings_.log_tails[host] = log_tail(listener->output());
  listeners_.erase(host);
  note("listen on " + host + " killed");
}

void Fleet::wait_for_connections(unsigned count) {
  if (!sandbox_->wait_for_connections(count, 30s)) {
    problem(std::to_string(count) + " stream connection(s) not open within 30 s");
  }
}

void Fleet::start_traffic(double rate) {
  pusher_ = std::make_unique<listen_soak::Pusher>(*sandbox_, rate, "jh-" + findings_.name);
  note("pushing " + fixed(rate) + " messages a second");
}

void Fleet::stop_traffic() {
  if (!pusher_) return;
  pusher_->stop();
  if (auto failure = pusher_->failure()) problem(*failure);
  note("pushing stopped after " + std::to_string(pusher_->pushed()) + " pushes");
}

void Fleet::start_drainers() {
  for (std::vector<std::string> args : {std::vector<std::string>{"inbox", "--json", "--ids"},
                                        std::vector<std::string>{"inbox", "--wait", "5", "--json", "--ids"}}) {
    drainers_.push_back(std::make_unique<Drainer>(on_host("runs", args), findings_.hand_outs, hand_outs_mutex_));
  }
  note("inbox runs started on runs");
}

void Fleet::start_drainer_on(const std::string& host) {
  drainers_.push_back(
      std::make_unique<Drainer>(on_host(host, {"inbox", "--json", "--ids"}), findings_.hand_outs, hand_outs_mutex_));
  note("inbox runs started on " + host);
}

void Fleet::stop_drainers() {
  drainers_.clear();
  note("inbox runs stopped");
}

void Fleet::check_status(const std::string& host, bool reachable, const std::string& situation) {
  ++statuses_running_;
  statuses_.emplace_back([this, host, reachable, situation] {
    status_on(host, reachable, situation);
    --statuses_running_;
  });
}

void Fleet::await_statuses() {
  while (statuses_running_ > 0) hold(200ms);
  statuses_.clear();
}

void Fleet::status_on(const std::string& host, bool reachable, const std::string& situation) {
  const unsigned faults_over = faults_over_;
  auto run = run_bounded(on_host(host, {"status", "--json"}), STATUS_LIMIT);
  const bool late = faults_over_ != faults_over;
  const std::string expected = reachable ? "reachable" : "cannot be reached";
  const std::string took = " (" + fixed(run.seconds) + " s" + (late ? ", after the fault ended" : "") + ")";
  if (run.overran) {
    problem("status on " + host + " (" + situation + ") did not answer within " +
            std::to_string(STATUS_LIMIT.count()) + " s");
    return;
  }
  auto report = nlohmann::json::parse(run.outcome.out, nullptr, false);
  if (!report.is_object() || !report.contains("journal") || !report["journal"].is_object()) {
    problem("status on " + host + " (" + situation + ") gave no journal line: " +
            run.outcome.out.substr(0, 200) + run.outcome.err.substr(0, 200));
    return;
  }
  const bool said_reachable = report["journal"].value("reachable", false);
  const std::string said = said_reachable ? "reachable" : "cannot be reached";
  {
    std::lock_guard lock(findings_mutex_);
    findings_.statuses.push_back("status on " + host + " (" + situation + "): journal " + said + took);
  }
  if (said_reachable != reachable && !late) {
    problem("status on " + host + " (" + situation + ") says the journal is " + said + ", expected " + expected);
  }
}

void Fleet::harvest() {
  try {
    records_.harvest(*sandbox_);
  } catch (const std::exception& error) {
    problem(std::string("reading the sandbox's records: ") + error.what());
  }
}

void Fleet::hold(std::chrono::milliseconds how_long) {
  const auto deadline = Clock::now() + how_long;
  auto next_harvest = Clock::now();
  std::map<std::string, Clock::time_point> exited_at;
  while (Clock::now() < deadline) {
    if (Clock::now() >= next_harvest) {
      harvest();
      next_harvest = Clock::now() + 1s;
    }
    // As a service manager: a listener that exited by itself is started again.
    for (auto& [host, listener] : listeners_) {
      const auto status = listener->exit_status();
      if (!status) continue;
      if (!exited_at.contains(host)) {
        exited_at[host] = Clock::now();
        note("listen on " + host + " exited " + std::to_string(*status) + ": " +
             listen_soak::last_line(listener->output()));
      } else if (Clock::now() - exited_at[host] >= RESTART_AFTER) {
        exited_at.erase(host);
        (void)collect_spill(listener->output());
        findings_.log_tails[host + " (exited)"] = log_tail(listener->output());
        listener = std::make_unique<listen_soak::ListenProcess>(corvel_test::built_program("corvel-dingtalk"),
                                                                environment(host), dir_ / (host + ".log"),
                                                                network_.launcher(host));
        note("listen restarted on " + host);
      }
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, deadline - Clock::now()));
  }
}

std::expected<listen_soak::JournalRows, std::string> Fleet::read_journal(std::map<std::string, bool>& claimed) {
  const auto& server = journal_on_standby_ ? *standby_ : *primary_;
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(server.local_conninfo(DATABASE).c_str()),
                                                          &PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    return std::unexpected(std::string("reading the journal: ") + PQerrorMessage(connection.get()));
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexec(connection.get(), "SELECT platform_id, count(*), max(claimed) FROM messages WHERE from_me = 0 "
                               "GROUP BY platform_id"),
      &PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return std::unexpected(std::string("reading the journal: ") + PQresultErrorMessage(result.get()));
  }
  listen_soak::JournalRows rows;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    const std::string id = PQgetvalue(result.get(), row, 0);
    rows[id] = std::stoull(PQgetvalue(result.get(), row, 1));
    claimed[id] = std::string_view(PQgetvalue(result.get(), row, 2)) != "0";
  }
  return rows;
}

// As the operator does once the faults are over: the spilled lines put back with `import -`, on a
// host that reaches the database.
void Fleet::import_spilled() {
  findings_.spilled = spilled_lines_.size();
  if (spilled_lines_.empty()) return;
  std::string lines;
  for (const auto& line : spilled_lines_) lines += line + "\n";
  auto invocation = on_host("runs", {"import", "--json", "-"});
  invocation.input = std::move(lines);
  const auto run = run_bounded(invocation, 60s);
  const auto counts = nlohmann::json::parse(run.outcome.out, nullptr, false);
  if (run.overran || run.outcome.status != 0 || !counts.is_object()) {
    problem("import of the " + std::to_string(spilled_lines_.size()) + " spilled line(s) failed (exit " +
            std::to_string(run.outcome.status) + "): " + run.outcome.err.substr(0, 300));
    return;
  }
  findings_.imported = counts.value("imported", std::size_t{0});
  findings_.already_imported = counts.value("already_in_journal", std::size_t{0});
  note("import: " + std::to_string(findings_.imported) + " imported, " + std::to_string(findings_.already_imported) +
       " already in the journal");
  if (findings_.imported + findings_.already_imported != findings_.spilled) {
    problem("import took " + std::to_string(findings_.imported + findings_.already_imported) + " of the " +
            std::to_string(findings_.spilled) + " spilled line(s)");
  }
}

CaseFindings Fleet::finish() {
  await_statuses();
  stop_traffic();
  hold(SETTLE);
  stop_drainers();
  while (!listeners_.empty()) stop_listener(listeners_.begin()->first);
  import_spilled();

  // What is left to hand out, as a dispatch loop would drain it once everything is calm.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto run = run_bounded(on_host("runs", {"inbox", "--json", "--ids"}), 60s);
    count_run(findings_.hand_outs, run.outcome, run.seconds, run.overran);
    if (run.outcome.status == 0 && run.outcome.out.empty()) break;
  }
  harvest();
  std::map<std::string, bool> claimed;
  auto rows = read_journal(claimed);
  if (!rows) {
    problem(rows.error());
    rows = listen_soak::JournalRows{};
  }
  findings_.ledger = listen_soak::reconcile(records_, *rows);
  auto& hand_outs = findings_.hand_outs;
  for (const auto& [id, times] : hand_outs.times_printed) {
    if (times > 1) findings_.handed_out_twice.push_back(id + " \u00d7" + std::to_string(times));
  }
  for (const auto& [id, is_claimed] : claimed) {
    const bool printed = hand_outs.times_printed.contains(id);
    if (is_claimed && !printed) findings_.claimed_never_printed.push_back(id);
    if (!is_claimed) findings_.never_handed_out.push_back(id);
  }
  // A run that took back what it printed promised that it comes again: it must have, to a run that
  // handed it out, unless the journal shows it claimed by the run that took it back.
  for (const auto& run : hand_outs.failed_runs) {
    if (!takes_back(run.error)) continue;
    for (const auto& id : run.printed) {
      if (claimed[id] && !hand_outs.times_printed.contains(id)) {
        findings_.false_promises.push_back(id + ": \"" + run.error.substr(0, run.error.find('\n')) + "\"");
      }
    }
  }
  for (const auto& lost : records_.lost()) problem(lost);
  const auto& ledger = findings_.ledger;
  if (!ledger.missing.empty()) problem(std::to_string(ledger.missing.size()) + " acknowledged message(s) not in the journal");
  if (!ledger.duplicated.empty()) problem(std::to_string(ledger.duplicated.size()) + " message(s) in the journal more than once");
  if (!findings_.handed_out_twice.empty()) {
    problem(std::to_string(findings_.handed_out_twice.size()) + " message(s) handed out more than once");
  }
  if (!findings_.claimed_never_printed.empty()) {
    problem(std::to_string(findings_.claimed_never_printed.size()) + " message(s) marked handed out that no run printed");
  }
  if (!findings_.never_handed_out.empty()) {
    problem(std::to_string(findings_.never_handed_out.size()) + " journaled message(s) never handed out");
  }
  if (!findings_.false_promises.empty()) {
    problem(std::to_string(findings_.false_promises.size()) +
            " message(s) printed by a run that said they would come again, which they did not");
  }
  if (hand_outs.overran > 0) problem(std::to_string(hand_outs.overran) + " inbox run(s) killed at their bound");
  if (ledger.acknowledged == 0) problem("no message was acknowledged: the case tested nothing");
  findings_.events = events_.tail(60);
  findings_.seconds = seconds_since(start_);
  return findings_;
}

}  // namespace journal_hosts

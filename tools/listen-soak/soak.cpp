#include "soak.hpp"

#include <signal.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvel_test/process.hpp"
#include "ledger.hpp"
#include "pusher.hpp"

namespace listen_soak {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto TICK = 100ms;
constexpr auto CONNECTION_POLL = 200ms;
constexpr auto SAMPLE_PERIOD = 1s;
constexpr auto RETRY_GAP = 200ms;          // a fault that found no connection is tried again this soon
constexpr auto ROTATION_SETTLED = 1s;      // listen has moved to its new connection by then
constexpr auto CONNECT_LIMIT = 30s;        // a start that has not connected by then is a fault
constexpr auto STOP_LIMIT = 30s;           // the service unit's TimeoutStopSec
constexpr auto SETTLE_LIMIT = 10s;
// listen gives up on a connection after two idle intervals of 90 s; past this, it never will.
constexpr auto STALE_LIMIT = 2 * 90s + 40s;
constexpr unsigned STALE_MIN_RUN_SECONDS = 400;
constexpr unsigned SIGTERM_BURST = 40;    // messages pushed back to back around a SIGTERM
constexpr std::size_t LOG_TAIL_LINES = 40;
constexpr std::size_t EVENTS_SHOWN = 40;

std::string who(int life) { return "listen #" + std::to_string(life); }

// The last lines of a file, with every occurrence of `secret` masked.
std::string tail_of(const std::filesystem::path& file, std::size_t count, const std::string& secret) {
  std::ifstream in(file);
  std::deque<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    for (auto at = line.find(secret); !secret.empty() && at != std::string::npos; at = line.find(secret, at)) {
      line.replace(at, secret.size(), "***");
    }
    kept.push_back(std::move(line));
    if (kept.size() > count) kept.pop_front();
  }
  std::string text;
  for (const std::string& line : kept) text.append(line).append("\n");
  return text;
}

}  // namespace

Soak::Life::Life(int number, std::uint64_t connections_before, const std::map<std::string, std::string>& env,
                 const std::filesystem::path& log)
    : number(number),
      connections_before(connections_before),
      started(Clock::now()),
      process(corvel_test::built_program("corvel-dingtalk"), env, log),
      track(number) {}

Soak::Soak(const Options& options) : options_(options), plan_(options.seed) {
  const auto home = root_ / "home";
  const auto fleet = root_ / "fleet";
  std::filesystem::create_directories(home);
  env_ = {{"HOME", home.string()},
          {"CORVEL_HOME", fleet.string()},
          {"PATH", "/usr/bin:/bin"},
          {"CORVEL_DINGTALK_API_BASE", sandbox_.base_url()},
          {"DINGTALK_CLIENT_ID", sandbox_.options().client_id},
          {"DINGTALK_CLIENT_SECRET", sandbox_.options().client_secret}};
  log_ = root_ / "listen.log";
  journal_ = fleet / "var" / "dingtalk" / "messages.db";
}

Soak::~Soak() = default;

Findings Soak::run() {
  began_ = Clock::now();
  const auto end = began_ + std::chrono::seconds(options_.seconds);
  start_listen();
  phase_end_ = began_ + plan_.calm_phase(options_.seconds, true);
  next_rotation_ = began_ + plan_.rotation_gap();
  pusher_ = std::make_unique<Pusher>(sandbox_, options_.rate, "soak-" + std::to_string(options_.seed));
  while (Clock::now() < end) {
    supervise(true);
    watch_connection();
    sample_resources();
    drive_faults(end);
    harvest_if_due(pusher_->pushed());
    if (auto failure = pusher_->failure()) {
      problem(*failure);
      break;
    }
    std::this_thread::sleep_for(TICK);
  }
  release_silence();
  pusher_->stop();
  findings_.pushes_answered = pusher_->pushed();
  pusher_.reset();
  note("pushing stopped");
  settle();
  stop_listen();

  records_.harvest(sandbox_);
  for (const std::string& lost : records_.lost()) problem(lost);
  if (auto ledger = reconcile(records_, journal_)) {
    findings_.ledger = std::move(*ledger);
  } else {
    problem(ledger.error());
  }
  findings_.seconds = std::chrono::duration<double>(Clock::now() - began_).count();
  findings_.events = events_.tail(EVENTS_SHOWN);
  findings_.log_tail = tail_of(log_, LOG_TAIL_LINES, sandbox_.options().client_secret);
  return findings_;
}

void Soak::start_listen() {
  const int number = static_cast<int>(++findings_.starts);
  life_ = std::make_unique<Life>(number, highest_connection(), env_, log_);
  restart_at_.reset();
  note(who(number) + " started, pid " + std::to_string(life_->process.pid()));
}

// The service manager's part: a process that ended is restarted after a short delay, and one
// that does not obey SIGTERM in time is killed.
void Soak::supervise(bool restart) {
  const auto now = Clock::now();
  if (life_) {
    if (auto status = life_->process.exit_status()) {
      end_life(*status);
      if (restart) restart_at_ = now + plan_.restart_delay();
    } else if (life_->stop_sent && now - *life_->stop_sent > STOP_LIMIT) {
      end_life(kill_unstopped());
      if (restart) restart_at_ = now;
    } else if (!life_->connected_at && !life_->slow_start_noted && now - life_->started > CONNECT_LIMIT) {
      life_->slow_start_noted = true;
      problem(who(life_->number) + " had not connected 30 s after its start");
    }
  }
  if (restart && !life_ && restart_at_ && now >= *restart_at_) start_listen();
}

void Soak::end_life(int status) {
  Life& life = *life_;
  const std::string output = life.process.output();
  const std::string last = last_line(output);
  const std::string name = who(life.number);
  const std::string status_text = "status " + std::to_string(status);
  if (output.find(sandbox_.options().client_secret) != std::string::npos) {
    problem(name + " wrote the client secret to its log");
  }
  if (life.stop_sent) {
    ++findings_.sigterm_stops;
    if (status != 0) problem(name + " ended with " + status_text + " after SIGTERM: " + last);
  } else {
    ++findings_.self_exits;
    constexpr std::string_view PREFIX = "corvel-dingtalk: ";
    ++findings_.exit_reasons[last.starts_with(PREFIX) ? last.substr(PREFIX.size()) : last];
    if (status != 1 || !last.ends_with("; stopping: run it under a service manager to restart")) problem(name + " ended by itself with " + status_text + ": " + last);
    if (life.expected_ending && last.find(*life.expected_ending) == std::string::npos) {
      problem(name + " should have ended on a \"" + *life.expected_ending + "\", ended with: " + last);
    }
  }
  note(name + " exited, " + status_text + ": " + last);
  findings_.tracks.push_back(std::move(life.track));
  life_.reset();
}

void Soak::watch_connection() {
  const auto now = Clock::now();
  if (!life_ || life_->connected_at || now < next_connection_poll_) return;
  next_connection_poll_ = now + CONNECTION_POLL;
  if (auto connection = current_connection()) {
    life_->connected_at = now;
    life_->next_sample = now;
    note(who(life_->number) + " connected, connection " + std::to_string(*connection));
  }
}

void Soak::sample_resources() {
  const auto now = Clock::now();
  if (!life_ || !life_->connected_at || now < life_->next_sample) return;
  life_->next_sample = std::max(life_->next_sample + SAMPLE_PERIOD, now);
  const double seconds = std::chrono::duration<double>(now - *life_->connected_at).count();
  if (auto sample = sample_process(life_->process.pid(), seconds)) life_->track.add(*sample);
}

bool Soak::stale_silence_due(Clock::time_point now, Clock::time_point end) const {
  return options_.seconds >= STALE_MIN_RUN_SECONDS && !stale_done_ &&
         now - began_ >= std::chrono::seconds(options_.seconds) / 4 && end - now >= STALE_LIMIT + 30s;
}

void Soak::drive_faults(Clock::time_point end) {
  if (silence_) {
    hold_silence();
    return;
  }
  if (!life_ || !life_->connected_at || life_->stop_sent) return;
  const auto now = Clock::now();
  // Not while listen may still be moving to a new connection: the fault would hit the old one.
  if ((now >= phase_end_ || stale_silence_due(now, end)) && now - last_rotation_ >= ROTATION_SETTLED) {
    inject_ending_fault(end);
    return;
  }
  if (now < next_rotation_) return;
  if (!pending_rotation_) pending_rotation_ = plan_.next_rotation_fault();
  const Fault fault = *pending_rotation_;
  if (!send_fault(sandbox_, fault)) {
    next_rotation_ = now + RETRY_GAP;  // listen is between two connections
    return;
  }
  pending_rotation_.reset();
  ++findings_.faults[fault];
  note("fault " + std::string(name_of(fault)));
  last_rotation_ = now;
  next_rotation_ = now + plan_.rotation_gap();
}

void Soak::inject_ending_fault(Clock::time_point end) {
  const auto now = Clock::now();
  if (!pending_ending_) pending_ending_ = stale_silence_due(now, end) ? Fault::StaleSilence : plan_.next_ending_fault();
  const Fault fault = *pending_ending_;
  bool injected = false;
  if (fault == Fault::Sigterm) {
    // Messages keep arriving while listen stops: whatever it acknowledges on its way out must
    // still reach the journal.
    pusher_->burst(SIGTERM_BURST / 2);
    life_->process.signal(SIGTERM);
    life_->stop_sent = now;
    pusher_->burst(SIGTERM_BURST / 2);
    injected = true;
  } else if (fault == Fault::SilenceThenDrop || fault == Fault::StaleSilence) {
    auto connection = current_connection();
    if (connection && silence(sandbox_, *connection)) {
      const bool stale = fault == Fault::StaleSilence;
      silence_ = Silence{*connection, life_->number, stale, now + (stale ? STALE_LIMIT : plan_.silence_hold())};
      if (stale) life_->expected_ending = "stale connection";
      stale_done_ = stale_done_ || stale;
      injected = true;
    }
  } else {
    injected = send_fault(sandbox_, fault, fault == Fault::Registration500 ? plan_.server_errors() : 1);
  }
  if (!injected) {
    phase_end_ = now + RETRY_GAP;
    return;
  }
  pending_ending_.reset();
  ++findings_.faults[fault];
  note("fault " + std::string(name_of(fault)) + " on " + who(life_->number));
  phase_end_ = now + plan_.calm_phase(options_.seconds, false);
  next_rotation_ = now + plan_.rotation_gap();
}

// A short silence ends at its deadline; the stale one when listen gives up on the connection
// (its process then exits), or at the limit past which it never would. A silence that caught a
// connection listen was already leaving missed it: it is not counted, and a stale one comes again.
void Soak::hold_silence() {
  const auto now = Clock::now();
  const bool listen_left = !life_ || life_->number != silence_->life;
  bool missed = false;
  if (!listen_left && now >= next_connection_poll_) {
    next_connection_poll_ = now + CONNECTION_POLL;
    missed = current_connection().has_value();
  }
  if (!missed && (silence_->stale ? !listen_left && now < silence_->until : now < silence_->until)) return;
  if (missed) {
    note("the silence of connection " + std::to_string(silence_->connection) + " missed " + who(silence_->life));
    --findings_.faults[silence_->stale ? Fault::StaleSilence : Fault::SilenceThenDrop];
    stale_done_ = stale_done_ && !silence_->stale;
    life_->expected_ending.reset();
  } else if (silence_->stale && !listen_left) {
    problem(who(silence_->life) + " still held a silent connection after 220 s");
  }
  release_silence();
  phase_end_ = now + plan_.calm_phase(options_.seconds, false);
  next_rotation_ = now + plan_.rotation_gap();
}

void Soak::release_silence() {
  if (!silence_) return;
  drop(sandbox_, silence_->connection);
  note("dropped silent connection " + std::to_string(silence_->connection));
  silence_.reset();
}

// Once pushing has stopped, acknowledgements stop too: wait until the count of texts the clients
// sent holds still for a second.
void Soak::settle() {
  const auto deadline = Clock::now() + SETTLE_LIMIT;
  std::uint64_t texts = 0;
  auto still_since = Clock::now();
  while (Clock::now() < deadline) {
    supervise(false);
    std::uint64_t now_texts = 0;
    for (const Json& connection : connections()) now_texts += connection.value("texts", std::uint64_t{0});
    if (now_texts != texts) {
      texts = now_texts;
      still_since = Clock::now();
    } else if (Clock::now() - still_since >= 1s) {
      return;
    }
    std::this_thread::sleep_for(200ms);
  }
}

void Soak::stop_listen() {
  if (!life_) return;
  life_->process.signal(SIGTERM);
  life_->stop_sent = Clock::now();
  note("SIGTERM to " + who(life_->number) + " at the end");
  auto status = life_->process.wait_for_exit(STOP_LIMIT);
  end_life(status ? *status : kill_unstopped());
}

// What the service manager does once the stop timeout has passed.
int Soak::kill_unstopped() {
  problem(who(life_->number) + " did not exit within 30 s of SIGTERM; killed");
  life_->process.signal(SIGKILL);
  return life_->process.wait_for_exit(5s).value_or(-1);
}

void Soak::harvest_if_due(std::uint64_t pushed) {
  // A quarter of what the sandbox keeps: pings and actions also take places in its lists.
  if (pushed - harvested_at_push_ < SANDBOX_RECORD_LIMIT / 4) return;
  records_.harvest(sandbox_);
  harvested_at_push_ = pushed;
  note("read the sandbox's records");
}

Json Soak::connections() const {
  auto reply = sandbox_.get_control("stream/connections");
  auto answer = Json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || !answer.is_object() || !answer.contains("connections")) {
    throw std::runtime_error("reading the sandbox's connections: status " + std::to_string(reply.status));
  }
  return std::move(answer.at("connections"));
}

std::optional<std::uint64_t> Soak::current_connection() const {
  std::optional<std::uint64_t> newest;
  for (const Json& connection : connections()) {
    const auto id = connection.value("id", std::uint64_t{0});
    if (id > life_->connections_before && connection.value("state", "") == "open") newest = id;
  }
  return newest;
}

std::uint64_t Soak::highest_connection() const {
  std::uint64_t highest = 0;
  for (const Json& connection : connections()) highest = std::max(highest, connection.value("id", std::uint64_t{0}));
  return highest;
}

void Soak::problem(const std::string& text) {
  findings_.problems.push_back(text);
  note("PROBLEM: " + text);
}

}  // namespace listen_soak

#include "faults.hpp"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace listen_soak {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* REGISTRATION_PATH = "/v1.0/gateway/connections/open";

// Generator number `stream` of a seed.
std::mt19937_64 generator(std::uint64_t seed, std::uint64_t stream) {
  std::seed_seq sequence{seed & 0xffffffffU, seed >> 32, stream};
  return std::mt19937_64(sequence);
}

// Posts a control call; whether it reached a connection ("delivered" not empty).
bool post(const dingtalk_sandbox::testing::SandboxProcess& sandbox, const std::string& operation, const Json& body) {
  auto reply = sandbox.post_control(operation, body.dump());
  auto answer = Json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || !answer.is_object()) {
    throw std::runtime_error("the sandbox refused " + operation + " (" + std::to_string(reply.status) + "): " + reply.body);
  }
  return !answer.value("delivered", Json::array()).empty();
}

Json registration_script(Fault fault, unsigned registrations) {
  Json script{{"path", REGISTRATION_PATH}, {"count", registrations}};
  if (fault == Fault::Registration401) {
    script["status"] = 401;
    script["body"] = Json{{"requestid", "soak"}, {"code", "authFailed"}, {"message", "\u9274\u6743\u5931\u8d25"}};
  } else if (fault == Fault::Registration500) {
    script["status"] = 500;
    script["body"] = Json{{"requestid", "soak"}, {"code", "ServiceUnavailable"}, {"message", "try again later"}};
  } else {
    script["status"] = 200;
    script["body"] = "<html><body>gateway busy</body></html>";
    script["contentType"] = "text/html";
  }
  return script;
}

}  // namespace

std::string_view name_of(Fault fault) {
  switch (fault) {
    case Fault::Disconnect: return "disconnect-frame";
    case Fault::WsPing: return "ws-ping";
    case Fault::SystemPing: return "system-ping";
    case Fault::CloseDrop: return "close-drop";
    case Fault::CloseFrame: return "close-frame";
    case Fault::SilenceThenDrop: return "silence-then-drop";
    case Fault::StaleSilence: return "stale-silence";
    case Fault::Registration401: return "registration-401";
    case Fault::Registration500: return "registration-500";
    case Fault::RegistrationNotJson: return "registration-not-json";
    case Fault::Sigterm: return "sigterm";
  }
  return "?";
}

FaultPlan::FaultPlan(std::uint64_t seed)
    : rotations_(generator(seed, 1)), endings_(generator(seed, 2)), durations_(generator(seed, 3)) {}

Fault FaultPlan::next_rotation_fault() {
  constexpr std::array kinds{Fault::Disconnect, Fault::WsPing, Fault::SystemPing};
  return kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(rotations_)];
}

Fault FaultPlan::next_ending_fault() {
  if (deck_.empty()) {
    deck_ = {Fault::CloseDrop, Fault::CloseFrame, Fault::SilenceThenDrop, Fault::Registration401,
             Fault::Registration500, Fault::RegistrationNotJson, Fault::Sigterm};
    std::shuffle(deck_.begin(), deck_.end(), endings_);
  }
  const Fault next = deck_.back();
  deck_.pop_back();
  return next;
}

milliseconds FaultPlan::between(milliseconds low, milliseconds high) {
  return milliseconds(std::uniform_int_distribution<milliseconds::rep>(low.count(), high.count())(durations_));
}

milliseconds FaultPlan::calm_phase(unsigned run_seconds, bool first) {
  // A long phase: two fifths of the run, within 20 s to 3 min.
  const milliseconds long_phase = std::clamp<milliseconds>(seconds(run_seconds) * 2 / 5, seconds(20), seconds(180));
  if (first) return long_phase;
  if (std::uniform_int_distribution<int>(0, 9)(durations_) == 0) return between(long_phase / 4, long_phase / 2);
  return between(seconds(3), seconds(12));
}

milliseconds FaultPlan::rotation_gap() { return between(milliseconds(700), milliseconds(3000)); }
milliseconds FaultPlan::silence_hold() { return between(seconds(2), seconds(6)); }
milliseconds FaultPlan::restart_delay() { return between(milliseconds(500), milliseconds(1000)); }
unsigned FaultPlan::server_errors() { return std::uniform_int_distribution<unsigned>(1, 3)(endings_); }

bool send_fault(const dingtalk_sandbox::testing::SandboxProcess& sandbox, Fault fault, unsigned registrations) {
  switch (fault) {
    case Fault::Disconnect: return post(sandbox, "stream/disconnect", Json{{"reason", "soak rotation"}});
    case Fault::WsPing: return post(sandbox, "stream/ws-ping", Json{{"payload", "soak"}});
    case Fault::SystemPing: return post(sandbox, "stream/ping", Json::object());
    case Fault::CloseDrop: return post(sandbox, "stream/close", Json{{"how", "drop"}});
    case Fault::CloseFrame: return post(sandbox, "stream/close", Json{{"how", "close-frame"}, {"reason", "soak"}});
    case Fault::Registration401:
    case Fault::Registration500:
    case Fault::RegistrationNotJson:
      post(sandbox, "script", registration_script(fault, registrations));
      post(sandbox, "stream/disconnect", Json{{"reason", "soak rotation before a refused registration"}});
      return true;  // queued either way: without a connection, the next start meets the script
    case Fault::SilenceThenDrop:
    case Fault::StaleSilence:
    case Fault::Sigterm:
      break;
  }
  throw std::logic_error("send_fault: " + std::string(name_of(fault)) + " is not sent at once");
}

bool silence(const dingtalk_sandbox::testing::SandboxProcess& sandbox, std::uint64_t connection) {
  return post(sandbox, "stream/silence", Json{{"connection", connection}});
}

void drop(const dingtalk_sandbox::testing::SandboxProcess& sandbox, std::uint64_t connection) {
  post(sandbox, "stream/close", Json{{"how", "drop"}, {"connection", connection}});
}

}  // namespace listen_soak

#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "sandbox_process.hpp"

namespace listen_soak {

enum class Fault {
  // The session survives these: listen answers or rotates the connection in the same process.
  Disconnect,
  WsPing,
  SystemPing,
  // These end the session, and so (by design) the process, or end the process itself.
  CloseDrop,
  CloseFrame,
  SilenceThenDrop,
  StaleSilence,
  Registration401,
  Registration500,
  RegistrationNotJson,
  Sigterm,
};

inline constexpr std::array ALL_FAULTS{Fault::Disconnect, Fault::WsPing, Fault::SystemPing, Fault::CloseDrop,
                                       Fault::CloseFrame, Fault::SilenceThenDrop, Fault::StaleSilence,
                                       Fault::Registration401, Fault::Registration500, Fault::RegistrationNotJson,
                                       Fault::Sigterm};

std::string_view name_of(Fault fault);

// Every random choice of a run, from generators seeded with --seed. The kinds of faults come from
// generators of their own, so that a replay meets the same sequence of them even though the
// moments, and so the durations drawn in between, follow the processes' own timing.
class FaultPlan {
 public:
  explicit FaultPlan(std::uint64_t seed);

  // A fault that keeps the session: disconnect frame, WebSocket ping or SYSTEM ping.
  Fault next_rotation_fault();
  // A fault that ends the session. They come as a shuffled deck, so that even a short run sees
  // most kinds. The stale silence is not in the deck: it takes minutes and happens once.
  Fault next_ending_fault();

  // How long a calm phase (only the faults that keep the session) lasts. The first one is long
  // (two fifths of the run, 20 s to 3 min), and one in ten of the others half as long or less, so
  // that single processes live through many rotations; the rest last 3 to 12 s.
  std::chrono::milliseconds calm_phase(unsigned run_seconds, bool first);
  std::chrono::milliseconds rotation_gap();
  std::chrono::milliseconds silence_hold();
  std::chrono::milliseconds restart_delay();
  // How many registrations in a row answer 500.
  unsigned server_errors();

 private:
  std::chrono::milliseconds between(std::chrono::milliseconds low, std::chrono::milliseconds high);

  std::mt19937_64 rotations_;
  std::mt19937_64 endings_;
  std::mt19937_64 durations_;
  std::vector<Fault> deck_;
};

// Sends a fault that the sandbox delivers at once; false when no connection was there to take it.
// A registration fault queues `registrations` scripted answers, then rotates the connection so that
// the next registration meets them (with no connection, the next start of listen does).
bool send_fault(const dingtalk_sandbox::testing::SandboxProcess& sandbox, Fault fault, unsigned registrations = 1);

// The start and the end of a silence on one connection.
bool silence(const dingtalk_sandbox::testing::SandboxProcess& sandbox, std::uint64_t connection);
void drop(const dingtalk_sandbox::testing::SandboxProcess& sandbox, std::uint64_t connection);

}  // namespace listen_soak

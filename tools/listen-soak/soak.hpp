#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corvel_test/temp_dir.hpp"
#include "events.hpp"
#include "faults.hpp"
#include "listen_process.hpp"
#include "options.hpp"
#include "records.hpp"
#include "report.hpp"
#include "resources.hpp"
#include "sandbox_process.hpp"

namespace listen_soak {

class Pusher;

// One soak run: the sandbox, listen under supervision, the traffic and the faults, then the
// reckoning. Everything lives in a temporary directory removed at the end.
class Soak {
 public:
  explicit Soak(const Options& options);
  ~Soak();

  // Runs it and gathers what it found.
  Findings run();

 private:
  using Clock = std::chrono::steady_clock;

  // One listen process, from its start to its exit.
  struct Life {
    Life(int number, std::uint64_t connections_before, const std::map<std::string, std::string>& env,
         const std::filesystem::path& log);

    int number;
    std::uint64_t connections_before;  // connections with a higher id are its own
    Clock::time_point started;
    ListenProcess process;
    ResourceTrack track;
    std::optional<Clock::time_point> connected_at;
    Clock::time_point next_sample{};
    std::optional<Clock::time_point> stop_sent;
    std::optional<std::string> expected_ending;  // a text its exit reason must hold
    bool slow_start_noted = false;
  };

  // A connection the sandbox keeps silent, until a deadline or (stale) until listen gives up on it.
  struct Silence {
    std::uint64_t connection;
    int life;
    bool stale;
    Clock::time_point until;
  };

  void start_listen();
  void supervise(bool restart);
  void end_life(int status);
  void watch_connection();
  void sample_resources();
  void drive_faults(Clock::time_point end);
  void inject_ending_fault(Clock::time_point end);
  void hold_silence();
  void release_silence();
  void settle();
  void stop_listen();
  int kill_unstopped();
  void harvest_if_due(std::uint64_t pushed);
  bool stale_silence_due(Clock::time_point now, Clock::time_point end) const;

  // The sandbox's stream connections, closed ones included, oldest first.
  nlohmann::json connections() const;
  // The newest open connection of the current process, if any.
  std::optional<std::uint64_t> current_connection() const;
  std::uint64_t highest_connection() const;
  void problem(const std::string& text);
  void note(const std::string& text) { events_.note(text); }

  Options options_;
  corvel_test::TempDir root_;
  dingtalk_sandbox::testing::SandboxProcess sandbox_;
  std::map<std::string, std::string> env_;
  std::filesystem::path log_;
  std::filesystem::path journal_;
  FaultPlan plan_;
  EventLog events_;
  StreamRecords records_;
  Findings findings_;
  Clock::time_point began_;
  std::unique_ptr<Pusher> pusher_;  // while messages are pushed

  std::unique_ptr<Life> life_;
  std::optional<Clock::time_point> restart_at_;
  Clock::time_point next_connection_poll_{};

  Clock::time_point phase_end_{};
  Clock::time_point next_rotation_{};
  Clock::time_point last_rotation_{};
  std::optional<Fault> pending_rotation_;  // drawn, not yet delivered
  std::optional<Fault> pending_ending_;
  std::optional<Silence> silence_;
  bool stale_done_ = false;
  std::uint64_t harvested_at_push_ = 0;
};

}  // namespace listen_soak

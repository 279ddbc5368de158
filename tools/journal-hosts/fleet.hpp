#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvel_test/postgres_server.hpp"
#include "corvel_test/temp_dir.hpp"
#include "drainer.hpp"
#include "events.hpp"
#include "ledger.hpp"
#include "listen_process.hpp"
#include "network.hpp"
#include "pusher.hpp"
#include "records.hpp"
#include "sandbox_process.hpp"
#include "spills.hpp"

namespace journal_hosts {

// Everything a case found, for its report.
struct CaseFindings {
  std::string name;
  listen_soak::Ledger ledger;         // pushed, acknowledged, journaled, missing, duplicated rows
  HandOuts hand_outs;
  std::vector<std::string> handed_out_twice;     // msgId ×n
  std::vector<std::string> claimed_never_printed;  // marked handed out in the journal, printed by no run
  std::vector<std::string> never_handed_out;     // journaled, still new after the final drain
  std::vector<std::string> false_promises;       // "will come again", and it did not
  std::vector<std::string> stops;                // each listener stop: how and how long
  std::size_t spilled = 0;                       // JSON lines listeners wrote for messages they could not store
  std::size_t imported = 0;                      // of them, stored by `import` once the fault was over
  std::size_t already_imported = 0;              // of them, in the journal already (a line written twice)
  std::vector<std::string> statuses;             // what `status` said on each host, and what was expected
  std::vector<std::string> problems;             // each one fails the case
  std::vector<std::string> events;               // the case's events, for a failed case
  std::map<std::string, std::string> log_tails;  // each listener host's log, for a failed case
  double seconds = 0;
};

// One case's fleet on the test network: PostgreSQL on db1 (and a streaming standby on db2 when the
// case fails over), the sandbox on the dingtalk host, listeners on l1 and l2, `inbox` runs on the
// runs host, each host with a fleet home of its own. The calling thread must be on the dingtalk
// host (TestNetwork::enter): the sandbox is started there and its control interface is reached
// from there.
class Fleet {
 public:
  Fleet(const TestNetwork& network, std::string name, bool with_standby);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  const TestNetwork& network() const { return network_; }
  corvel_test::PostgresServer& primary() { return *primary_; }
  corvel_test::PostgresServer& standby() { return *standby_; }
  // After a failover the journal is read on the standby.
  void journal_is_on_standby() { journal_on_standby_ = true; }

  // A variable every host's programs get from now on (the listeners started after it).
  void set_environment(const std::string& name, const std::string& value) { extra_env_[name] = value; }
  // The program run on `host` with `args`, in that host's fleet home.
  corvel_test::Invocation command_on(const std::string& host, std::vector<std::string> args) const {
    return on_host(host, std::move(args));
  }
  const dingtalk_sandbox::testing::SandboxProcess& sandbox() const { return *sandbox_; }

  void note(const std::string& what);
  void problem(const std::string& what);

  void start_listener(const std::string& host);
  // SIGTERM, and at most the service manager's stop timeout (30 s) for the exit; then SIGKILL.
  // (The host by value: a caller may name it by the key of the listener that goes.)
  void stop_listener(std::string host);
  void kill_listener(std::string host);
  // Waits until `count` stream connections are open at the sandbox.
  void wait_for_connections(unsigned count);

  void start_traffic(double rate);
  void stop_traffic();
  // The dispatch loop on the runs host: `inbox` again and again, and `inbox --wait` beside it.
  void start_drainers();
  // One more loop of `inbox`, on another host (a listener's, whose agents drain there too).
  void start_drainer_on(const std::string& host);
  void stop_drainers();

  // Starts `status --json` on `host` (bounded); its journal line must say reachable or not, as
  // expected. A status that answers only after the fault has ended may say either; so a case holds
  // its fault until await_statuses() has every answer.
  void check_status(const std::string& host, bool reachable, const std::string& situation);
  // Waits for every status started, gathering the sandbox's records meanwhile.
  void await_statuses();
  // A fault has ended (healed, restarted): a status started before may have seen it either way.
  void fault_over() { ++faults_over_; }

  // Waits, gathering the sandbox's records meanwhile.
  void hold(std::chrono::milliseconds how_long);

  // Ends the case: traffic stopped, acknowledgements settled, listeners stopped, a final drain;
  // then every count. Problems found are in the findings.
  CaseFindings finish();

 private:
  std::map<std::string, std::string> environment(const std::string& host) const;
  corvel_test::Invocation on_host(const std::string& host, std::vector<std::string> args) const;
  void harvest();
  std::string log_tail(std::string text) const;
  // Keeps the lines a listener spilled, for `import` once the faults are over.
  Spill collect_spill(const std::string& output);
  void import_spilled();
  void status_on(const std::string& host, bool reachable, const std::string& situation);
  std::expected<listen_soak::JournalRows, std::string> read_journal(std::map<std::string, bool>& claimed);

  const TestNetwork& network_;
  CaseFindings findings_;
  corvel_test::TempDir dir_;
  std::unique_ptr<corvel_test::PostgresServer> primary_;
  std::unique_ptr<corvel_test::PostgresServer> standby_;
  bool journal_on_standby_ = false;
  std::string journal_uri_;
  std::map<std::string, std::string> extra_env_;
  std::string password_;
  std::unique_ptr<dingtalk_sandbox::testing::SandboxProcess> sandbox_;
  std::filesystem::path ca_file_;
  listen_soak::StreamRecords records_;
  std::unique_ptr<listen_soak::Pusher> pusher_;
  std::map<std::string, std::unique_ptr<listen_soak::ListenProcess>> listeners_;
  std::vector<std::string> spilled_lines_;
  std::mutex hand_outs_mutex_;
  std::vector<std::unique_ptr<Drainer>> drainers_;
  std::vector<std::jthread> statuses_;
  std::atomic<unsigned> statuses_running_ = 0;
  std::atomic<unsigned> faults_over_ = 0;
  std::mutex findings_mutex_;  // findings_ and events_, which status threads write too
  listen_soak::EventLog events_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace journal_hosts

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "listen_fixture.hpp"
#include "postgres_database.hpp"
#include "service/plan.hpp"

// `service restart` against a stand-in for systemctl whose `restart` really stops and starts a
// `listen` against the sandbox, so the rolling restart runs as it would under systemd, while
// messages keep coming.
namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::SandboxProgram;
using corvel_dingtalk_test::Tokens;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Logs its arguments; `show UNIT` gives the MainPID of UNIT; `restart UNIT` ends the listen it started last for UNIT (SIGTERM, then waits
// until it is gone or a zombie, since nobody here reaps it) and starts a new one in the background.
constexpr const char* FAKE_SYSTEMCTL = R"sh(#!/bin/sh
echo "systemctl $*" >>"$FAKE_RUN/calls"
pidfile="$FAKE_RUN/$3.pid"
if [ "$2" = show ]; then echo "MainPID=$(cat "$pidfile")"; exit 0; fi
[ "$2" = restart ] || exit 0
if [ -f "$pidfile" ]; then
  pid=$(cat "$pidfile")
  kill -TERM "$pid"
  while [ -e "/proc/$pid" ] && [ "$(cut -d' ' -f3 "/proc/$pid/stat")" != Z ]; do sleep 0.05; done
fi
"$LISTEN_PROGRAM" listen --quiet >>"$FAKE_RUN/$3.log" 2>&1 </dev/null &
echo $! >"$pidfile"
)sh";

class ServiceRestart : public testing::Test {
 protected:
  void SetUp() override {
    if (service::this_platform() != service::Platform::systemd) GTEST_SKIP() << "this build drives launchd";
    fs::create_directories(run_);
    corvel_test::write_file(run_ / "systemctl", FAKE_SYSTEMCTL);
    fs::permissions(run_ / "systemctl", fs::perms::owner_all);
    program_.env["PATH"] = run_.string() + ":/usr/bin:/bin";
    program_.env["FAKE_RUN"] = run_.string();
    program_.env["LISTEN_PROGRAM"] = corvel_test::built_program("corvel-dingtalk").string();
    for (const auto& name : UNITS) corvel_test::write_file(units_ / name, "installed\n");
  }
  void TearDown() override {
    if (IsSkipped()) return;
    for (const auto& name : UNITS) {
      if (auto pid = pid_of(name)) kill(*pid, SIGTERM);
    }
    for (const auto& name : UNITS) {
      while (auto pid = pid_of(name)) {
        if (!fs::exists("/proc/" + std::to_string(*pid))) break;
        if (corvel_test::read_file("/proc/" + std::to_string(*pid) + "/stat").contains(") Z ")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    expect_no_secret_leaked(program_, Tokens::issued);
  }

  std::optional<pid_t> pid_of(const std::string& unit) const {
    const auto file = run_ / (unit + ".pid");
    if (!fs::exists(file)) return std::nullopt;
    return static_cast<pid_t>(std::stol(corvel_test::read_file(file)));
  }

  corvel_test::Outcome systemctl(std::vector<std::string> args) {
    auto invocation = program_.invocation(std::move(args));
    invocation.program = run_ / "systemctl";
    return program_.record(corvel_test::run(invocation));
  }

  static constexpr std::array<const char*, 2> UNITS{"corvel-dingtalk-listen.service",
                                                    "corvel-dingtalk-listen-2.service"};
  SandboxProgram program_;
  fs::path run_ = program_.root / "run";
  fs::path units_ = program_.home / ".config" / "systemd" / "user";
};

// The same on each journal: the listeners' heartbeats, which the restart waits for, and the
// messages are in the SQLite file or in the PostgreSQL database.
class RollingRestart : public ServiceRestart, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ServiceRestart::SetUp();
    if (IsSkipped()) return;
    if (on_postgres()) {
      uri_ = corvel_dingtalk_test::create_test_database();
      corvel_dingtalk_test::use_postgres_journal(program_, uri_);
    }
  }

  bool on_postgres() const { return std::string_view(GetParam()) == "postgresql"; }

  std::set<std::string> journaled() const {
    auto journal = on_postgres() ? corvel_dingtalk_test::connect_to_journal(uri_)
                                 : corvel_dingtalk_test::open_journal(program_.journal_file());
    auto stored = journal.prepare("SELECT platform_id FROM messages");
    std::set<std::string> ids;
    while (stored && stored->step().value_or(false)) ids.insert(stored->column_text(0).value_or(""));
    return ids;
  }

  bool wait_until_journaled(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (journaled().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string uri_;
};

INSTANTIATE_TEST_SUITE_P(Journals, RollingRestart, testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(RollingRestart, RestartsOneAtATimeAndTheStreamKeepsAConnection) {
  for (const auto& name : UNITS) ASSERT_EQ(systemctl({"--user", "restart", name}).status, 0);
  ASSERT_TRUE(program_.sandbox.wait_for_connections(2));

  // Messages keep coming during the restart; each push is noted with whether a connection took it.
  std::atomic<bool> pushing = true;
  std::mutex mutex;
  std::map<std::string, std::string> msg_id_of_frame;  // guarded by mutex
  int undelivered = 0;                                 // guarded by mutex
  std::thread pusher([&] {
    for (int n = 0; pushing; ++n) {
      const std::string id = std::string("r").append(std::to_string(n));
      auto reply = program_.sandbox.post_control("stream/message", Json{{"msgId", id}, {"text", id}}.dump());
      auto answer = Json::parse(reply.body);
      std::lock_guard lock(mutex);
      msg_id_of_frame[answer["messageId"].get<std::string>()] = answer["msgId"].get<std::string>();
      if (answer["delivered"].empty()) ++undelivered;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto first_pids = std::vector{pid_of(UNITS[0]), pid_of(UNITS[1])};
  auto restarted = program_.run({"service", "restart"});
  pushing = false;
  pusher.join();

  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(restarted.err, "");
  std::string expected;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  for (std::size_t i = 0; i < UNITS.size(); ++i) {
    const auto pid = pid_of(UNITS[i]);
    ASSERT_TRUE(pid);
    EXPECT_NE(pid, first_pids[i]);
    expected += std::string("restarted ") + UNITS[i] + ": connected again (listener:" + host + ":" +
                std::to_string(*pid) + ")\n";
  }
  EXPECT_EQ(restarted.out, expected);
  std::string restarts;
  std::istringstream calls(corvel_test::read_file(run_ / "calls"));
  for (std::string line; std::getline(calls, line);) {
    if (!line.contains(" show ")) restarts += line + "\n";
  }
  EXPECT_EQ(restarts,
            "systemctl --user restart corvel-dingtalk-listen.service\n"
            "systemctl --user restart corvel-dingtalk-listen-2.service\n"
            "systemctl --user show-environment\n"
            "systemctl --user restart corvel-dingtalk-listen.service\n"
            "systemctl --user restart corvel-dingtalk-listen-2.service\n");

  // No push found the stream without a connection, and everything acknowledged is stored.
  EXPECT_EQ(undelivered, 0);
  const auto acks = Json::parse(program_.sandbox.get_control("stream/acks").body)["acks"];
  std::set<std::string> acknowledged;
  for (const auto& ack : acks) {
    if (ack["messageId"].is_string()) acknowledged.insert(msg_id_of_frame[ack["messageId"].get<std::string>()]);
  }
  ASSERT_TRUE(wait_until_journaled(acknowledged.size()));
  const auto stored = journaled();
  for (const auto& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << id;
  EXPECT_TRUE(program_.run({"status"}).out.contains("\nlisteners      2 connected "));
}

TEST_F(ServiceRestart, AFailedRestartIsOneLineAndTheOthersAreLeftAlone) {
  corvel_test::write_file(run_ / "systemctl",
                          "#!/bin/sh\necho \"systemctl $*\" >>\"$FAKE_RUN/calls\"\n"
                          "[ \"$2\" = restart ] || exit 0\necho 'Job failed: unit is masked' >&2\nexit 1\n");
  auto restarted = program_.run({"service", "restart"});
  EXPECT_EQ(restarted.status, 1);
  EXPECT_EQ(restarted.out, "");
  EXPECT_EQ(restarted.err,
            "corvel-dingtalk: systemctl --user restart corvel-dingtalk-listen.service: Job failed: unit is masked\n");
  EXPECT_EQ(corvel_test::read_file(run_ / "calls"),
            "systemctl --user show-environment\nsystemctl --user restart corvel-dingtalk-listen.service\n");
  program_.run({"status"});  // the leak check wants a token from this test too
}

}  // namespace
}  // namespace corvel_dingtalk

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "program.hpp"
#include "service/plan.hpp"
#include "service/status.hpp"
#include "service/unit_files.hpp"
#include "verbs/listen_deadlines.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Program;
namespace fs = std::filesystem;

TEST(ServiceFiles, SystemdProgramQuotingAndEscapes) {
  const std::string quote_refused = "holds a quote or a backslash, which systemd refuses in the program a unit runs";
  const struct {
    std::string path;
    std::string exec_start;  // empty: refused, the error holding `refused`
    std::string refused = "";
  } cases[] = {
      {"/home/ann/.local/bin/corvel-dingtalk", "/home/ann/.local/bin/corvel-dingtalk"},
      {"/Users/Ann Lee/bin/corvel-dingtalk", "\"/Users/Ann Lee/bin/corvel-dingtalk\""},
      {"/opt/100%/corvel-dingtalk", "/opt/100%%/corvel-dingtalk"},
      // systemd expands variables in the arguments only: the program's "$" stays as it is.
      {"/opt/$HOME/corvel-dingtalk", "\"/opt/$HOME/corvel-dingtalk\""},
      {"/opt/a;b/x", "\"/opt/a;b/x\""},
      {"/opt/café/x", "/opt/café/x"},
      {"/opt/a \"b\"/x", "", quote_refused},
      {"/opt/it's/x", "", quote_refused},
      {"/opt/back\\slash/x", "", quote_refused},
      {"/opt/tab\there/x", "", std::string(service::UNCARRIED_PROGRAM_PATH)},
      {"/opt/line\nbreak/x", "", std::string(service::UNCARRIED_PROGRAM_PATH)},
      {"/opt/\xff/x", "", std::string(service::UNCARRIED_PROGRAM_PATH)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto program = service::systemd_program(c.path);
    if (c.exec_start.empty()) {
      ASSERT_FALSE(program.has_value());
      EXPECT_TRUE(program.error().contains(c.refused)) << program.error();
      EXPECT_FALSE(program.error().contains('\n'));
    } else {
      EXPECT_EQ(program, c.exec_start);
    }
  }
}

// The Environment= lines as systemd splits them, whoever wrote them: a value that names a secret
// must be found whatever the quoting around it.
TEST(ServiceFiles, EnvironmentLinesAreReadAsSystemdReadsThem) {
  const std::string unit =
      "[Service]\n"
      "Environment=A=1 PGPASSWORD=pw1\n"
      "  Environment = \"B=two words\" 'C=single quoted' D=\\x41\\\"q\\\"\n"
      "#Environment=COMMENTED=out\n"
      "; Environment=ALSO=out\n"
      "Environment=E=100%% F=a\\\n"
      " G=continued\n"
      "EnvironmentFile=/etc/not-read\n"
      "Environment=H\"=mid-word quote\"\n";
  const std::vector<service::Variable> expected{
      {"A", "1"}, {"PGPASSWORD", "pw1"}, {"B", "two words"}, {"C", "single quoted"}, {"D", "A\"q\""},
      {"E", "100%"}, {"F", "a"}, {"G", "continued"}, {"H", "mid-word quote"}};
  EXPECT_EQ(service::systemd_unit_environment(unit), expected);
}

TEST(ServiceFiles, PlistValuesAreXmlText) {
  auto plist = service::launchd_plist("/Users/a & b/<x>/corvel-dingtalk", "/Users/a & b", {});
  EXPECT_NE(plist.find("    <string>/Users/a &amp; b/&lt;x&gt;/corvel-dingtalk</string>\n"), std::string::npos);
  EXPECT_NE(plist.find("  <string>/Users/a &amp; b/Library/Logs/corvel-dingtalk-listen.log</string>\n"),
            std::string::npos);
  EXPECT_EQ(plist.find("a & b"), std::string::npos);
}

// packaging/ holds the templates' output for a binary in ~/.local/bin, for installing by hand.
TEST(ServiceFiles, PackagingFilesAreTheTemplatesOutput) {
  const fs::path packaging = fs::path(CORVEL_SOURCE_DIR) / "packaging";
  const std::vector<service::Variable> log_level{{"CORVEL_DINGTALK_LOG", "info"}};
  EXPECT_EQ(corvel_test::read_file(packaging / "corvel-dingtalk-listen.service"),
            service::systemd_unit("%h/.local/bin/corvel-dingtalk", log_level));
  EXPECT_EQ(corvel_test::read_file(packaging / "com.corvel.dingtalk.listen.plist"),
            service::launchd_plist("REPLACE_HOME/.local/bin/corvel-dingtalk", "REPLACE_HOME", log_level));
}

// What status reads back from an installed definition is what install wrote into it, whatever the
// values hold (a template's placeholder included).
TEST(ServiceFiles, EnvironmentReadsBackFromBothDefinitions) {
  const std::vector<service::Variable> environment{
      {"CORVEL_HOME", "/srv/fleet home"},
      {"CORVEL_DINGTALK_CA_FILE", "/etc/\"corp\" 100%\\certs & <roots>.pem"},
      {"CORVEL_DINGTALK_CARD_TEMPLATE", "$HOME ${x} %h 'q' @STOP_TIMEOUT@ @HOME@"},
      {"no_proxy", "localhost,.corp"},
  };
  EXPECT_EQ(service::systemd_unit_environment(service::systemd_unit("/bin/x", environment)), environment);
  auto with_home = environment;
  with_home.insert(with_home.begin(), {"HOME", "/Users/a & b"});
  EXPECT_EQ(service::launchd_plist_environment(service::launchd_plist("/bin/x", "/Users/a & b", environment)),
            with_home);
}

// `path` as systemd's ExecStart quotes it when it holds a space.
std::string double_quoted(const fs::path& path) {
  std::string quoted = "\"";
  quoted += path.string();
  quoted += '"';
  return quoted;
}

// The program run from a copy in a directory whose name has a space, in a home whose name has
// one too, with PATH holding stand-ins for systemctl and journalctl that log their arguments:
// no test ever reaches a real service manager.
class Service : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(binary.parent_path());
    fs::copy_file(corvel_test::built_program("corvel-dingtalk"), binary);
    program.env["HOME"] = home.string();
    fs::create_directories(home);
    program.env["PATH"] = (program.root / "fake").string() + ":/usr/bin:/bin";
    program.env["FAKE_LOG"] = calls.string();
  }

  // A stand-in for `name`: logs its arguments and runs `body`.
  void fake(const std::string& name, const std::string& body) {
    auto path = program.root / "fake" / name;
    corvel_test::write_file(path, "#!/bin/sh\necho \"" + name + " $*\" >>\"$FAKE_LOG\"\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  corvel_test::Outcome run(std::vector<std::string> args) const {
    auto invocation = program.invocation(std::move(args));
    invocation.program = binary;
    return corvel_test::run(invocation);
  }

  // Whether this build drives systemd (CORVEL_SERVICE_MANAGER): the tests of its stand-ins run
  // there, those of launchd's where it drives launchd.
  static bool drives_systemd() { return service::this_platform() == service::Platform::systemd; }

  // What every definition sets in a world where nothing else is configured.
  std::vector<service::Variable> plain_environment() const {
    return {{"CORVEL_HOME", program.fleet.string()}, {"CORVEL_DINGTALK_LOG", "info"}};
  }

  Program program;
  fs::path binary = program.root / "with space" / "bin" / "corvel-dingtalk";
  fs::path home = program.root / "my home";
  fs::path unit = home / ".config" / "systemd" / "user" / "corvel-dingtalk-listen.service";
  fs::path calls = program.root / "calls";
};

TEST_F(Service, DryRunOnLinuxPrintsTheUnitAndTheCommands) {
  fake("systemctl", "exit 1");
  std::vector<std::vector<std::string>> runs{{"service", "install", "--dry-run", "--platform", "linux"}};
  if (drives_systemd()) runs.push_back({"service", "install", "--dry-run"});
  for (const auto& args : runs) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto outcome = run(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, "would write " + unit.string() + ":\n" +
                               service::systemd_unit(double_quoted(binary), plain_environment()) +
                               "would run:\n"
                               "  systemctl --user daemon-reload\n"
                               "  systemctl --user enable corvel-dingtalk-listen.service\n"
                               "  systemctl --user restart corvel-dingtalk-listen.service\n");
  }
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_FALSE(fs::exists(calls));
}

// The definition names the program's own file however it was started: by a name found in PATH,
// through a symbolic link (where the system gives no other way to find it, by resolving both).
TEST_F(Service, NamesTheProgramsFileWhenStartedByNameThroughALink) {
  const auto links = program.root / "links";
  fs::create_directories(links);
  fs::create_symlink(binary, links / "corvel-dingtalk");
  auto invocation = program.invocation({"-c", "corvel-dingtalk service install --dry-run --platform linux"});
  invocation.program = "/bin/sh";
  invocation.env["PATH"] = links.string() + ":" + invocation.env["PATH"];
  const auto outcome = corvel_test::run(invocation);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("\nExecStart=" + double_quoted(binary) + " listen --quiet\n"), std::string::npos) << outcome.out;
}

TEST_F(Service, DryRunOnMacosPrintsThePlistAndTheCommands) {
  const auto plist = home / "Library" / "LaunchAgents" / "com.corvel.dingtalk.listen.plist";
  const auto domain = "gui/" + std::to_string(getuid());
  auto outcome = run({"service", "install", "--dry-run", "--platform", "macos"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "would write " + plist.string() + ":\n" +
                             service::launchd_plist(binary.string(), home.string(), plain_environment()) +
                             "would run:\n"
                             "  launchctl bootout " + domain + "/com.corvel.dingtalk.listen\n"
                             "  launchctl bootstrap " + domain + " '" + plist.string() + "'\n");
  EXPECT_NE(outcome.out.find("<string>" + binary.string() + "</string>"), std::string::npos);

  outcome = run({"service", "uninstall", "--dry-run", "--platform", "macos"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "would run:\n  launchctl bootout " + domain + "/com.corvel.dingtalk.listen\nwould remove " +
                             plist.string() + "\n");
  EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(Service, RefusesWithoutAReachableServiceManager) {
  if (!drives_systemd()) GTEST_SKIP() << "this build drives launchd";
  fake("systemctl", "echo 'Failed to connect to bus: No medium found' >&2; exit 1");
  for (std::string action : {"install", "status"}) {
    SCOPED_TRACE(action);
    if (action == "status") corvel_test::write_file(unit, "installed\n");
    auto outcome = run({"service", action});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "corvel-dingtalk: systemd's user manager is not reachable (Failed to connect to bus: No medium found) — "
              "run `corvel-dingtalk listen` under another supervisor, as the README's manual steps show\n");
  }
  EXPECT_EQ(corvel_test::read_file(unit), "installed\n");
  EXPECT_EQ(corvel_test::read_file(calls), "systemctl --user show-environment\nsystemctl --user show-environment\n");
}

TEST_F(Service, InstallStatusUninstallDriveTheServiceManager) {
  if (!drives_systemd()) GTEST_SKIP() << "this build drives launchd";
  fake("systemctl",
       "case \"$2\" in show) printf 'ActiveState=active\\nSubState=running\\n"
       "ActiveEnterTimestamp=Mon 2026-12-14 15:00:00 UTC\\n' ;; esac");
  fake("journalctl", "echo 'listening (stream mode)'");

  auto installed = run({"service", "install"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "wrote " + unit.string() +
                               "\nstarted corvel-dingtalk-listen.service (corvel-dingtalk service status shows it)\n");
  EXPECT_EQ(corvel_test::read_file(unit), service::systemd_unit(double_quoted(binary), plain_environment()));

  auto status = run({"service", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "corvel-dingtalk-listen.service: installed at " + unit.string() +
                            "\nrunning since Mon 2026-12-14 15:00:00 UTC\n"
                            "environment:\n  CORVEL_HOME=" + program.fleet.string() + "\n  CORVEL_DINGTALK_LOG=info\n"
                            "last log lines:\nlistening (stream mode)\n");

  auto removed = run({"service", "uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "stopped corvel-dingtalk-listen.service and removed " + unit.string() + "\n");
  EXPECT_FALSE(fs::exists(unit));

  EXPECT_EQ(corvel_test::read_file(calls),
            "systemctl --user show-environment\n"
            "systemctl --user daemon-reload\n"
            "systemctl --user enable corvel-dingtalk-listen.service\n"
            "systemctl --user restart corvel-dingtalk-listen.service\n"
            "systemctl --user show-environment\n"
            "systemctl --user show corvel-dingtalk-listen.service --property=ActiveState,SubState,ActiveEnterTimestamp\n"
            "journalctl --user --unit corvel-dingtalk-listen.service --lines 10 --no-pager --output short-iso\n"
            "systemctl --user show-environment\n"
            "systemctl --user disable --now corvel-dingtalk-listen.service\n"
            "systemctl --user daemon-reload\n");

  auto again = run({"service", "status"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "corvel-dingtalk-listen.service: not installed (corvel-dingtalk service install)\n");
}

TEST_F(Service, StatusAsJsonLines) {
  if (!drives_systemd()) GTEST_SKIP() << "this build drives launchd";
  auto absent = run({"service", "status", "--json"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.out, R"({"name":"corvel-dingtalk-listen.service","installed":false})" "\n");
  fake("systemctl", "case \"$2\" in show) printf 'ActiveState=active\\nSubState=running\\n' ;; esac");
  fake("journalctl", "true");
  corvel_test::write_file(unit, "installed\n");
  auto shown = run({"service", "status", "--json"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, R"({"name":"corvel-dingtalk-listen.service","installed":true,"file":")" + unit.string() +
                           R"(","running":true})" "\n");
}

// Instance 1 is the single service as it always was; instance n has its own unit, label and log.
TEST_F(Service, DryRunOfSeveralInstancesShowsOneDefinitionEach) {
  auto systemd = run({"service", "install", "--instances", "3", "--dry-run", "--platform", "linux"});
  EXPECT_EQ(systemd.status, 0) << systemd.err;
  std::string expected;
  for (int instance = 1; instance <= 3; ++instance) {
    const std::string name = instance == 1 ? "corvel-dingtalk-listen.service"
                                           : "corvel-dingtalk-listen-" + std::to_string(instance) + ".service";
    expected += "would write " + (unit.parent_path() / name).string() + ":\n" +
                service::systemd_unit(double_quoted(binary), plain_environment(), instance) +
                "would run:\n"
                "  systemctl --user daemon-reload\n"
                "  systemctl --user enable " + name + "\n"
                "  systemctl --user restart " + name + "\n";
  }
  EXPECT_EQ(systemd.out, expected);
  EXPECT_EQ(service::systemd_unit("/bin/x", {}, 1), service::systemd_unit("/bin/x", {}));
  EXPECT_TRUE(systemd.out.contains("# journalctl --user -u corvel-dingtalk-listen-3 -f follows its log.\n"));

  auto launchd = run({"service", "install", "--instances", "2", "--dry-run", "--platform", "macos"});
  EXPECT_EQ(launchd.status, 0) << launchd.err;
  const auto agents = home / "Library" / "LaunchAgents";
  EXPECT_TRUE(launchd.out.starts_with("would write " + (agents / "com.corvel.dingtalk.listen.plist").string() + ":\n" +
                                      service::launchd_plist(binary.string(), home.string(), plain_environment())));
  EXPECT_TRUE(launchd.out.contains("would write " + (agents / "com.corvel.dingtalk.listen.2.plist").string() + ":\n" +
                                   service::launchd_plist(binary.string(), home.string(), plain_environment(), 2)));
  const auto second = service::launchd_plist("/bin/x", "/h", {}, 2);
  EXPECT_TRUE(second.contains("  <key>Label</key>\n  <string>com.corvel.dingtalk.listen.2</string>\n"));
  EXPECT_TRUE(second.contains("<string>/h/Library/Logs/corvel-dingtalk-listen-2.log</string>\n"));
  EXPECT_TRUE(fs::is_empty(home));
}

// Install writes N units, status and restart act on all of them, installing fewer removes the rest,
// uninstall removes every one.
TEST_F(Service, SeveralInstancesInstallStatusRestartAndUninstall) {
  if (!drives_systemd()) GTEST_SKIP() << "this build drives launchd";
  fake("systemctl",
       "case \"$2\" in show) printf 'ActiveState=active\\nSubState=running\\n"
       "ActiveEnterTimestamp=Mon 2026-12-14 15:00:00 UTC\\n' ;; esac");
  fake("journalctl", "exit 0");
  const auto second = unit.parent_path() / "corvel-dingtalk-listen-2.service";
  const auto third = unit.parent_path() / "corvel-dingtalk-listen-3.service";

  auto installed = run({"service", "install", "--instances", "3"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  for (const auto& file : {unit, second, third}) {
    EXPECT_TRUE(installed.out.contains("wrote " + file.string() + "\nstarted " + file.filename().string() +
                                       " (corvel-dingtalk service status shows it)\n"));
  }

  auto status = run({"service", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  for (const auto& file : {unit, second, third}) {
    EXPECT_TRUE(status.out.contains(file.filename().string() + ": installed at " + file.string() +
                                    "\nrunning since Mon 2026-12-14 15:00:00 UTC\n"));
  }

  auto restart = run({"service", "restart", "--dry-run"});
  EXPECT_EQ(restart.status, 0) << restart.err;
  EXPECT_EQ(restart.out, "would run, each once the one before is connected again:\n"
                         "  systemctl --user restart corvel-dingtalk-listen.service\n"
                         "  systemctl --user restart corvel-dingtalk-listen-2.service\n"
                         "  systemctl --user restart corvel-dingtalk-listen-3.service\n");

  auto fewer = run({"service", "install", "--instances", "2", "--dry-run"});
  EXPECT_TRUE(fewer.out.ends_with("would run:\n  systemctl --user disable --now corvel-dingtalk-listen-3.service\n"
                                  "would remove " + third.string() + "\nwould run:\n  systemctl --user daemon-reload\n"));
  fewer = run({"service", "install", "--instances", "2"});
  EXPECT_EQ(fewer.status, 0) << fewer.err;
  EXPECT_TRUE(fewer.out.ends_with("stopped corvel-dingtalk-listen-3.service and removed " + third.string() + "\n"));
  EXPECT_FALSE(fs::exists(third));

  auto removed = run({"service", "uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "stopped corvel-dingtalk-listen.service and removed " + unit.string() + "\n" +
                             "stopped corvel-dingtalk-listen-2.service and removed " + second.string() + "\n");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(Service, RefusesBadArguments) {
  const std::string other = drives_systemd() ? "macos" : "linux";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"service"}, "usage: corvel-dingtalk service install|uninstall|status|restart [--dry-run] [--instances N]"},
      {{"service", "start"}, "usage: corvel-dingtalk service install|uninstall|status|restart [--dry-run] [--instances N]"},
      {{"service", "install", "--platform", "windows", "--dry-run"}, "unknown platform 'windows' — expected linux or macos"},
      {{"service", "install", "--platform", other}, "--platform " + other + " works only with --dry-run on this machine"},
      {{"service", "install", "--instances", "0", "--dry-run"}, "--instances must be a whole number from 1 to 50"},
      {{"service", "install", "--instances", "51", "--dry-run"}, "--instances must be a whole number from 1 to 50"},
      {{"service", "install", "--instances", "2x", "--dry-run"}, "--instances must be a whole number from 1 to 50"},
      {{"service", "install", "--dry-run", "--instances"}, "--instances needs a number"},
      {{"service", "status", "--instances", "2"}, "--instances goes with install; status acts on every installed instance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto outcome = run(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "corvel-dingtalk: " + c.err + "\n");
  }
  EXPECT_TRUE(fs::is_empty(home));
}

// listen retries its last store for LISTEN_FINAL_STORE_DEADLINE after a stop, then writes out what
// it could not store: the service manager must wait at least twice that before it kills it.
TEST_F(Service, StopTimeoutOutlastsListensLastStore) {
  const struct {
    std::string platform;
    std::string before;
    std::string after;
  } cases[] = {
      {"linux", "\nTimeoutStopSec=", "\n"},
      {"macos", "\n  <key>ExitTimeOut</key>\n  <integer>", "</integer>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    auto outcome = run({"service", "install", "--dry-run", "--platform", c.platform});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    auto at = outcome.out.find(c.before);
    ASSERT_NE(at, std::string::npos) << outcome.out;
    at += c.before.size();
    const auto seconds = std::stol(outcome.out.substr(at, outcome.out.find(c.after, at) - at));
    EXPECT_GE(seconds, 2 * LISTEN_FINAL_STORE_DEADLINE.count());
  }
}

// The service starts without this shell's environment: install writes the configuration and proxy
// variables set here into the definition, escaped for it, and leaves out what the fleet's env
// file already gives the service (credentials, a proxy with a password) and what is not its own.
TEST_F(Service, InstallCarriesTheConfigurationAndProxyVariablesSetHere) {
  const auto config = program.root / "secrets config.json";
  const auto env_file = program.root / "fleet.env";
  corvel_test::write_file(config, R"({"env_file": ")" + env_file.string() + R"("})");
  corvel_test::write_file(env_file,
                          "DINGTALK_CLIENT_ID=id-from-file\nDINGTALK_CLIENT_SECRET=secret-from-file\n"
                          "all_proxy=http://u:file-pa55@proxy.corp:1\n");
  program.env["CORVEL_SECRETS_CONFIG"] = config.string();
  program.env["DINGTALK_CLIENT_SECRET"] = "secret-from-the-shell";
  program.env["CORVEL_DINGTALK_LOG"] = "debug";
  program.env["CORVEL_DINGTALK_CA_FILE"] = "/etc/my certs/\"corp\" 100%.pem";
  program.env["CORVEL_DINGTALK_CARD_TEMPLATE"] = "a$b\\c & <d>";
  // What the listener reads to store and to decide the taps on questions.
  program.env["CORVEL_DINGTALK_COMMIT_DELAY_US"] = "1000";
  program.env["CORVEL_DINGTALK_ASK_DECISION_KEY"] = "verdict";
  program.env["CORVEL_DINGTALK_API_BASE"] = "";  // empty counts as unset
  program.env["https_proxy"] = "http://proxy.corp:3128";
  program.env["NO_PROXY"] = "localhost, .corp";
  program.env["HTTP_PROXY"] = "http://not-read:1";
  program.env["SPDLOG_LEVEL"] = "trace";
  const std::string fleet = program.fleet.string();

  auto systemd = run({"service", "install", "--dry-run", "--platform", "linux"});
  EXPECT_EQ(systemd.status, 0) << systemd.err;
  EXPECT_NE(systemd.out.find("# command; never put them in this file.\n"
                             "Environment=CORVEL_HOME=" + fleet + "\n"
                             "Environment=\"CORVEL_SECRETS_CONFIG=" + config.string() + "\"\n"
                             "Environment=CORVEL_DINGTALK_LOG=debug\n"
                             "Environment=\"CORVEL_DINGTALK_CA_FILE=/etc/my certs/\\\"corp\\\" 100%%.pem\"\n"
                             "Environment=\"CORVEL_DINGTALK_CARD_TEMPLATE=a$b\\\\c & <d>\"\n"
                             "Environment=CORVEL_DINGTALK_COMMIT_DELAY_US=1000\n"
                             "Environment=CORVEL_DINGTALK_ASK_DECISION_KEY=verdict\n"
                             "Environment=https_proxy=http://proxy.corp:3128\n"
                             "Environment=\"NO_PROXY=localhost, .corp\"\n"
                             "KillSignal=SIGTERM\n"),
            std::string::npos)
      << systemd.out;

  auto launchd = run({"service", "install", "--dry-run", "--platform", "macos"});
  EXPECT_EQ(launchd.status, 0) << launchd.err;
  EXPECT_NE(launchd.out.find("  <dict>\n"
                             "    <key>HOME</key>\n    <string>" + home.string() + "</string>\n"
                             "    <key>CORVEL_HOME</key>\n    <string>" + fleet + "</string>\n"
                             "    <key>CORVEL_SECRETS_CONFIG</key>\n    <string>" + config.string() + "</string>\n"
                             "    <key>CORVEL_DINGTALK_LOG</key>\n    <string>debug</string>\n"
                             "    <key>CORVEL_DINGTALK_CA_FILE</key>\n"
                             "    <string>/etc/my certs/&quot;corp&quot; 100%.pem</string>\n"
                             "    <key>CORVEL_DINGTALK_CARD_TEMPLATE</key>\n    <string>a$b\\c &amp; &lt;d&gt;</string>\n"
                             "    <key>CORVEL_DINGTALK_COMMIT_DELAY_US</key>\n    <string>1000</string>\n"
                             "    <key>CORVEL_DINGTALK_ASK_DECISION_KEY</key>\n    <string>verdict</string>\n"
                             "    <key>https_proxy</key>\n    <string>http://proxy.corp:3128</string>\n"
                             "    <key>NO_PROXY</key>\n    <string>localhost, .corp</string>\n"
                             "  </dict>\n"),
            std::string::npos)
      << launchd.out;

  for (const auto* outcome : {&systemd, &launchd}) {
    for (std::string absent : {"secret-from-the-shell", "secret-from-file", "id-from-file", "file-pa55", "HTTP_PROXY",
                               "SPDLOG_LEVEL", "CORVEL_DINGTALK_API_BASE"}) {
      EXPECT_FALSE(outcome->out.contains(absent)) << absent;
    }
  }
  EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(Service, InstallRefusesWhatTheServiceCouldNotHaveOrMustNotHold) {
  fake("systemctl", "exit 0");
  // The secrets command knows the client id, not the secret.
  const auto secrets = home / ".local" / "bin" / "secrets";
  corvel_test::write_file(secrets, "#!/bin/sh\n[ \"$2\" = dingtalk-client-id ] && echo id-from-the-store\n");
  fs::permissions(secrets, fs::perms::owner_all);
  const std::string env_file = "the fleet's secrets env file (named by \"env_file\" in " +
                               (program.fleet / "config" / "secrets.json").string() +
                               "; the service applies it at every start)";
  const struct {
    std::string name;
    std::map<std::string, std::string> variables;
    std::string error;
  } cases[] = {
      {"a proxy password holding a slash",
       {{"https_proxy", "http://alice:s3cr/et@proxy.example:3128"}},
       "https_proxy carries a password, which the service definition must not hold — put it in " + env_file},
      {"a proxy password without a user",
       {{"ALL_PROXY", "http://:s3cret@proxy.example:3128"}},
       "ALL_PROXY carries a password, which the service definition must not hold — put it in " + env_file},
      {"a connection string's password",
       {{"CORVEL_DINGTALK_JOURNAL", "host=db PassWord=s3cret"}},
       "CORVEL_DINGTALK_JOURNAL carries a password, which the service definition must not hold — put it in " +
           env_file},
      {"a line break",
       {{"CORVEL_DINGTALK_CARD_TEMPLATE", "two\nlines"}},
       "CORVEL_DINGTALK_CARD_TEMPLATE is not one line of UTF-8 text, which a service definition cannot carry"},
      {"the client secret only in this shell",
       {{"DINGTALK_CLIENT_ID", "id-here"}, {"DINGTALK_CLIENT_SECRET", "s3cret"}},
       "DINGTALK_CLIENT_SECRET is set only in this shell, and the service would not have it — put the line "
       "`DINGTALK_CLIENT_SECRET=…` in an env file such as " + (program.fleet / "config" / "dingtalk.env").string() +
           " (mode 600) and name it in " + (program.fleet / "config" / "secrets.json").string() +
           " as {\"env_file\": \"" + (program.fleet / "config" / "dingtalk.env").string() +
           "\"}; the service applies it at every start, or store `dingtalk-client-secret` with "
           "$HOME/.local/bin/secrets"},
  };
  const auto base = program.env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    program.env = base;
    program.env.insert(c.variables.begin(), c.variables.end());
    for (std::vector<std::string> args : {std::vector<std::string>{"service", "install", "--dry-run"},
                                          {"service", "install"}}) {
      SCOPED_TRACE(testing::PrintToString(args));
      auto outcome = run(args);
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, "corvel-dingtalk: " + c.error + "\n");
    }
  }
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(calls));
}

TEST_F(Service, ACredentialOnlyInThisShellIsShownTheEnvFileItBelongsIn) {
  const auto env_file = program.fleet / "config" / "fleet.env";
  corvel_test::write_file(program.fleet / "config" / "secrets.json", "{\"env_file\": \"" + env_file.string() + "\"}");
  corvel_test::write_file(env_file, "OTHER=1\n");
  program.env["DINGTALK_CLIENT_ID"] = "id-here";
  auto outcome = run({"service", "install", "--dry-run"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "corvel-dingtalk: DINGTALK_CLIENT_ID is set only in this shell, and the service would not have "
                         "it — add the line `DINGTALK_CLIENT_ID=…` to the fleet's env file " + env_file.string() +
                             " (named by " + (program.fleet / "config" / "secrets.json").string() +
                             "; the service applies it at every start), or store `dingtalk-client-id` with "
                             "$HOME/.local/bin/secrets\n");
}

// Hand-edited definitions hold credentials too: status shows no value of a variable whose name
// says it is a secret, on either platform, however the line is written.
TEST_F(Service, StatusShowsTheVariablesTheUnitSetsWithoutSecrets) {
  if (!drives_systemd()) GTEST_SKIP() << "this build drives launchd";
  fake("systemctl", "case \"$2\" in show) printf 'ActiveState=inactive\\nSubState=dead\\n' ;; esac");
  fake("journalctl", "exit 0");
  const std::vector<service::Variable> environment{{"CORVEL_HOME", "/srv/fleet home"},
                                                   {"https_proxy", "http://alice:s3cr/et@proxy:3128"},
                                                   {"CORVEL_DINGTALK_JOURNAL", "host=db password=s3cret"},
                                                   {"DINGTALK_CLIENT_SECRET", "client-s3cret"},
                                                   {"PGPASSWORD", "pg-s3cret"},
                                                   {"GITHUB_TOKEN", "tok-s3cret"},
                                                   {"aws_secret_access_key", "aws-s3cret"},
                                                   {"DB_PASSWD", "pw-s3cret"},
                                                   {"API_KEY", "key-s3cret"}};
  const std::string shown_environment = "environment:\n"
                                        "  CORVEL_HOME=/srv/fleet home\n"
                                        "  https_proxy=http://alice:***@proxy:3128\n"
                                        "  CORVEL_DINGTALK_JOURNAL=***\n"
                                        "  DINGTALK_CLIENT_SECRET=***\n"
                                        "  PGPASSWORD=***\n"
                                        "  GITHUB_TOKEN=***\n"
                                        "  aws_secret_access_key=***\n"
                                        "  DB_PASSWD=***\n"
                                        "  API_KEY=***\n";
  // As install writes it, and as a person might: several to a line, quoted, continued.
  const std::string hand_written =
      "[Service]\nExecStart=/bin/x listen\n"
      "Environment=\"CORVEL_HOME=/srv/fleet home\" https_proxy=http://alice:s3cr/et@proxy:3128\n"
      "Environment='CORVEL_DINGTALK_JOURNAL=host=db password=s3cret' DINGTALK_CLIENT_SECRET=client-s3cret \\\n"
      "  PGPASSWORD=pg-s3cret\n"
      "Environment=GITHUB_TOKEN=tok-s3cret aws_secret_access_key=aws-s3cret DB_PASSWD=pw-s3cret \"API_KEY=key-s3cret\"\n";
  for (const std::string& content : {service::systemd_unit("/bin/x", environment), hand_written}) {
    corvel_test::write_file(unit, content);
    auto status = run({"service", "status"});
    EXPECT_EQ(status.status, 1) << status.err;
    EXPECT_EQ(status.out, "corvel-dingtalk-listen.service: installed at " + unit.string() +
                              "\nnot running (inactive, dead)\n" + shown_environment + "last log lines:\n");
  }

  // launchd's status is read from the plist the same way (its manager is a stand-in here).
  const auto plist = program.root / "agent.plist";
  corvel_test::write_file(plist, service::launchd_plist("/bin/x", "/Users/a", environment));
  service::Plan agent;
  agent.file = plist;
  agent.state = {"echo", "state = waiting"};
  agent.log = {"true"};
  const auto found = service::status(service::Platform::launchd, agent);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->report, "not running (waiting)\n" "environment:\n  HOME=/Users/a\n" +
                               shown_environment.substr(std::string("environment:\n").size()) + "last log lines:\n");
  EXPECT_FALSE(found->report.contains("s3cr"));
}

// Install from a binary under a directory whose name is hostile to the unit file's syntax: the
// unit it writes passes systemd's own check (the program found and executable, every setting
// read), or install refuses in one line and writes nothing.
TEST_F(Service, TheUnitWrittenFromAnyPathIsOneSystemdRuns) {
  if (!drives_systemd()) GTEST_SKIP() << "this build drives launchd";
  fake("systemctl", "exit 0");
  const struct {
    std::string directory;
    bool refused;
  } cases[] = {
      {"p$dollar", false}, {"p${HOME}x", false}, {"100%h", false}, {"with space", false}, {"semi;colon", false},
      {"quote's", true},   {"dq\"x", true},      {"back\\slash", true}, {"line\nbreak", true}, {"tab\tx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    fs::remove_all(home / ".config");
    binary = program.root / c.directory / "corvel-dingtalk";
    fs::create_directories(binary.parent_path());
    fs::copy_file(corvel_test::built_program("corvel-dingtalk"), binary, fs::copy_options::overwrite_existing);
    auto installed = run({"service", "install"});
    if (c.refused) {
      EXPECT_EQ(installed.status, 1);
      EXPECT_EQ(installed.out, "");
      EXPECT_TRUE(installed.err.starts_with("corvel-dingtalk: this program's path ")) << installed.err;
      EXPECT_TRUE(installed.err.ends_with("install corvel-dingtalk under another directory\n")) << installed.err;
      EXPECT_EQ(std::ranges::count(installed.err, '\n'), 1);
      EXPECT_FALSE(fs::exists(unit));
      continue;
    }
    ASSERT_EQ(installed.status, 0) << installed.err;
    corvel_test::Invocation verify{"/usr/bin/systemd-analyze", {"verify", unit.string()}, {{"PATH", "/usr/bin:/bin"}}, std::nullopt};
    const auto verified = corvel_test::run(verify);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.err, "");
  }
}

// The plist as a real plist reader sees it: the program and every variable exactly as they are here.
TEST_F(Service, ThePlistWrittenFromAnyPathReadsBackExactly) {
  const std::string read_plist =
      "import plistlib, sys\n"
      "p = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "sys.stdout.write(p['ProgramArguments'][0] + '\\0' + p['EnvironmentVariables']['CORVEL_DINGTALK_CA_FILE'])\n";
  const struct {
    std::string directory;
    bool refused;
  } cases[] = {{"a & <b> \"c\" 'd'", false}, {"p$x%h\\;", false}, {"]]>", false}, {"line\nbreak", true},
               {"nul\x01x", true}};
  program.env["CORVEL_DINGTALK_CA_FILE"] = "/etc/<certs> & \"roots\".pem";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    binary = program.root / c.directory / "corvel-dingtalk";
    fs::create_directories(binary.parent_path());
    fs::copy_file(corvel_test::built_program("corvel-dingtalk"), binary, fs::copy_options::overwrite_existing);
    auto shown = run({"service", "install", "--dry-run", "--platform", "macos"});
    if (c.refused) {
      EXPECT_EQ(shown.status, 1);
      EXPECT_EQ(shown.err, "corvel-dingtalk: " + std::string(service::UNCARRIED_PROGRAM_PATH) + "\n");
      continue;
    }
    ASSERT_EQ(shown.status, 0) << shown.err;
    const auto start = shown.out.find("<?xml");
    const auto end = shown.out.find("</plist>\n");
    ASSERT_NE(end, std::string::npos);
    const auto plist = program.root / "shown.plist";
    corvel_test::write_file(plist, shown.out.substr(start, end + 9 - start));
    const auto read = corvel_test::run({"/usr/bin/python3", {"-c", read_plist, plist.string()}, {}, std::nullopt});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, binary.string() + '\0' + program.env["CORVEL_DINGTALK_CA_FILE"]);
  }
}

// The service does not run where install ran: relative paths are written as absolute ones.
TEST_F(Service, RelativePathsAreWrittenAbsolute) {
  const auto here = program.root / "work dir";
  fs::create_directories(here);
  program.env["CORVEL_HOME"] = "fleet";
  program.env["CORVEL_SECRETS_CONFIG"] = "../conf/secrets.json";
  program.env["CORVEL_DINGTALK_CA_FILE"] = "certs/ca.pem";
  auto invocation = program.invocation({"service", "install", "--dry-run", "--platform", "linux"});
  invocation.args.insert(invocation.args.begin(),
                         {"-c", "cd \"$1\" && shift && exec \"$0\" \"$@\"", binary.string(), here.string()});
  invocation.program = "/bin/sh";
  const auto shown = corvel_test::run(invocation);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const auto variables = service::systemd_unit_environment(shown.out);
  const std::map<std::string, std::string> expected{{"CORVEL_HOME", (here / "fleet").string()},
                                                    {"CORVEL_SECRETS_CONFIG", (here / "../conf/secrets.json").string()},
                                                    {"CORVEL_DINGTALK_CA_FILE", (here / "certs/ca.pem").string()}};
  for (const auto& [name, path] : expected) {
    SCOPED_TRACE(name);
    const auto found = std::ranges::find(variables, name, &service::Variable::name);
    ASSERT_NE(found, variables.end());
    EXPECT_EQ(found->value, path);
  }
}

// A failed instance stops the install: what was done for each instance before it is printed, and
// the error says what became of it and of those after it.
TEST_F(Service, AFailedInstanceSaysWhatBecameOfEveryInstance) {
  if (!drives_systemd()) GTEST_SKIP() << "this build drives launchd";
  fake("systemctl", "case \"$*\" in *'restart corvel-dingtalk-listen-2.service') echo 'Job failed' >&2; exit 1 ;; esac");
  const auto dir = unit.parent_path();
  auto installed = run({"service", "install", "--instances", "3"});
  EXPECT_EQ(installed.status, 1);
  EXPECT_EQ(installed.out, "wrote " + unit.string() +
                               "\nstarted corvel-dingtalk-listen.service (corvel-dingtalk service status shows it)\n"
                               "wrote " + (dir / "corvel-dingtalk-listen-2.service").string() + "\n");
  EXPECT_EQ(installed.err,
            "corvel-dingtalk: systemctl --user restart corvel-dingtalk-listen-2.service: Job failed "
            "(corvel-dingtalk-listen-2.service is written but may not run); not installed: "
            "corvel-dingtalk-listen-3.service\n");
  EXPECT_FALSE(fs::exists(dir / "corvel-dingtalk-listen-3.service"));

  // Installing fewer: a surplus instance that cannot be removed is named with those after it.
  fake("systemctl", "case \"$*\" in *'disable --now corvel-dingtalk-listen-2.service') echo 'busy' >&2; exit 1 ;; esac");
  corvel_test::write_file(dir / "corvel-dingtalk-listen-3.service", "installed\n");
  auto fewer = run({"service", "install"});
  EXPECT_EQ(fewer.status, 1);
  EXPECT_EQ(fewer.out, "wrote " + unit.string() +
                           "\nstarted corvel-dingtalk-listen.service (corvel-dingtalk service status shows it)\n");
  EXPECT_EQ(fewer.err, "corvel-dingtalk: systemctl --user disable --now corvel-dingtalk-listen-2.service: busy; "
                       "not removed: corvel-dingtalk-listen-3.service\n");
}

// Apple's property-list DTD (tests/data/PropertyList-1.0.dtd, the text Apple publishes), found for
// the plist's own DOCTYPE through a catalog: xmllint checks both the DOCTYPE and the content.
corvel_test::Outcome validate_plist(const fs::path& file) {
  const fs::path catalog = fs::path(CORVEL_SOURCE_DIR) / "modules" / "dingtalk" / "tests" / "data" / "plist-catalog.xml";
  corvel_test::Invocation xmllint;
  xmllint.program = "/usr/bin/xmllint";
  xmllint.args = {"--noout", "--nonet", "--valid", file.string()};
  xmllint.env = {{"XML_CATALOG_FILES", catalog.string()}};
  return corvel_test::run(xmllint);
}

TEST(ServiceFiles, PlistsFollowApplesPropertyListDtd) {
  const std::vector<service::Variable> awkward{{"CORVEL_HOME", "/Users/a & b/<fleet>"},
                                               {"CORVEL_DINGTALK_CARD_TEMPLATE", "]]> \"q\" 'q' $HOME %h"},
                                               {"no_proxy", "localhost,.corp"}};
  corvel_test::TempDir directory;
  const struct {
    std::string name;
    std::string plist;
  } cases[] = {
      {"packaging", corvel_test::read_file(fs::path(CORVEL_SOURCE_DIR) / "packaging" / "com.corvel.dingtalk.listen.plist")},
      {"plain", service::launchd_plist("/Users/ann/.local/bin/corvel-dingtalk", "/Users/ann", {})},
      {"awkward", service::launchd_plist("/Users/a & b/<x>/café/corvel-dingtalk", "/Users/a & b", awkward)},
      {"second instance", service::launchd_plist("/opt/x", "/Users/ann", awkward, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = directory / (c.name + ".plist");
    corvel_test::write_file(file, c.plist);
    const auto checked = validate_plist(file);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.err, "");
  }
}

// Where the build drives launchd (CORVEL_SERVICE_MANAGER; `make test`'s sanitized build does), with
// a stand-in launchctl that refuses any call but the ones launchd takes, and validates the plist
// it is asked to bootstrap.
TEST_F(Service, InstallStatusUninstallDriveLaunchd) {
  if (service::this_platform() != service::Platform::launchd) GTEST_SKIP() << "this build drives systemd";
  const std::string domain = "gui/" + std::to_string(getuid());
  const std::string label = "com.corvel.dingtalk.listen";
  const auto plist = home / "Library" / "LaunchAgents" / (label + ".plist");
  const auto log = home / "Library" / "Logs" / "corvel-dingtalk-listen.log";
  program.env["XML_CATALOG_FILES"] =
      (fs::path(CORVEL_SOURCE_DIR) / "modules" / "dingtalk" / "tests" / "data" / "plist-catalog.xml").string();
  fake("launchctl", "case \"$#:$1:$2\" in\n"
                    "  \"2:print:" + domain + "\") exit 0 ;;\n"
                    "  \"2:print:" + domain + "/" + label + "\") printf '" + domain + "/" + label +
                        " = {\\n\\tstate = running\\n\\tpid = 4242\\n}\\n'; exit 0 ;;\n"
                    "  \"2:bootout:" + domain + "/" + label + "\") exit 0 ;;\n"
                    "  \"3:bootstrap:" + domain + "\") exec xmllint --noout --nonet --valid \"$3\" ;;\n"
                    "esac\n"
                    "echo \"launchctl: unexpected arguments: $*\" >&2; exit 64");
  fake("ps", "[ \"$*\" = '-o lstart= -p 4242' ] && echo 'Mon Dec 14 15:00:00 2026'");
  corvel_test::write_file(log, "listening (stream mode)\n");

  auto installed = run({"service", "install"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "wrote " + plist.string() + "\nstarted " + label + " (corvel-dingtalk service status shows it)\n");
  EXPECT_EQ(corvel_test::read_file(plist), service::launchd_plist(binary.string(), home.string(), plain_environment()));

  auto status = run({"service", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, label + ": installed at " + plist.string() +
                            "\nrunning since Mon Dec 14 15:00:00 2026\n"
                            "environment:\n  HOME=" + home.string() + "\n  CORVEL_HOME=" + program.fleet.string() +
                            "\n  CORVEL_DINGTALK_LOG=info\n"
                            "last log lines:\nlistening (stream mode)\n");

  auto removed = run({"service", "uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(plist));

  EXPECT_EQ(corvel_test::read_file(calls), "launchctl print " + domain + "\n"
                                           "launchctl bootout " + domain + "/" + label + "\n"
                                           "launchctl bootstrap " + domain + " " + plist.string() + "\n"
                                           "launchctl print " + domain + "\n"
                                           "launchctl print " + domain + "/" + label + "\n"
                                           "ps -o lstart= -p 4242\n"
                                           "launchctl print " + domain + "\n"
                                           "launchctl bootout " + domain + "/" + label + "\n");
}

}  // namespace
}  // namespace corvel_dingtalk

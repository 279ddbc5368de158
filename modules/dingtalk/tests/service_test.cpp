#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "program.hpp"
#include "service/unit_files.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Program;
namespace fs = std::filesystem;

TEST(ServiceFiles, SystemdProgramQuotingAndEscapes) {
  const struct {
    std::string path;
    std::string exec_start;
  } cases[] = {
      {"/home/ann/.local/bin/corvel-dingtalk", "/home/ann/.local/bin/corvel-dingtalk"},
      {"/Users/Ann Lee/bin/corvel-dingtalk", "\"/Users/Ann Lee/bin/corvel-dingtalk\""},
      {"/opt/100%/corvel-dingtalk", "/opt/100%%/corvel-dingtalk"},
      {"/opt/$HOME/corvel-dingtalk", "/opt/$$HOME/corvel-dingtalk"},
      {"/opt/a \"b\"\\c/x", "\"/opt/a \\\"b\\\"\\\\c/x\""},
      {"/opt/tab\there/x", "\"/opt/tab\\x09here/x\""},
      {"/opt/café/x", "/opt/café/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(service::systemd_program(c.path), c.exec_start);
  }
}

TEST(ServiceFiles, PlistValuesAreXmlText) {
  auto plist = service::launchd_plist("/Users/a & b/<x>/corvel-dingtalk", "/Users/a & b");
  EXPECT_NE(plist.find("    <string>/Users/a &amp; b/&lt;x&gt;/corvel-dingtalk</string>\n"), std::string::npos);
  EXPECT_NE(plist.find("  <string>/Users/a &amp; b/Library/Logs/corvel-dingtalk-listen.log</string>\n"),
            std::string::npos);
  EXPECT_EQ(plist.find("a & b"), std::string::npos);
}

// packaging/ holds the templates' output for a binary in ~/.local/bin, for installing by hand.
TEST(ServiceFiles, PackagingFilesAreTheTemplatesOutput) {
  const fs::path packaging = fs::path(CORVEL_SOURCE_DIR) / "packaging";
  EXPECT_EQ(corvel_test::read_file(packaging / "corvel-dingtalk-listen.service"),
            service::systemd_unit("%h/.local/bin/corvel-dingtalk"));
  EXPECT_EQ(corvel_test::read_file(packaging / "com.corvel.dingtalk.listen.plist"),
            service::launchd_plist("REPLACE_HOME/.local/bin/corvel-dingtalk", "REPLACE_HOME"));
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

  Program program;
  fs::path binary = program.root / "with space" / "bin" / "corvel-dingtalk";
  fs::path home = program.root / "my home";
  fs::path unit = home / ".config" / "systemd" / "user" / "corvel-dingtalk-listen.service";
  fs::path calls = program.root / "calls";
};

TEST_F(Service, DryRunOnLinuxPrintsTheUnitAndTheCommands) {
  fake("systemctl", "exit 1");
  for (std::vector<std::string> args : {std::vector<std::string>{"service", "install", "--dry-run"},
                                        {"service", "install", "--dry-run", "--platform", "linux"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto outcome = run(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, "would write " + unit.string() + ":\n" +
                               service::systemd_unit(double_quoted(binary)) +
                               "would run:\n"
                               "  systemctl --user daemon-reload\n"
                               "  systemctl --user enable corvel-dingtalk-listen.service\n"
                               "  systemctl --user restart corvel-dingtalk-listen.service\n");
  }
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_FALSE(fs::exists(calls));
}

TEST_F(Service, DryRunOnMacosPrintsThePlistAndTheCommands) {
  const auto plist = home / "Library" / "LaunchAgents" / "com.corvel.dingtalk.listen.plist";
  const auto domain = "gui/" + std::to_string(getuid());
  auto outcome = run({"service", "install", "--dry-run", "--platform", "macos"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "would write " + plist.string() + ":\n" +
                             service::launchd_plist(binary.string(), home.string()) +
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
  fake("systemctl",
       "case \"$2\" in show) printf 'ActiveState=active\\nSubState=running\\n"
       "ActiveEnterTimestamp=Mon 2026-12-14 15:00:00 UTC\\n' ;; esac");
  fake("journalctl", "echo 'listening (stream mode)'");

  auto installed = run({"service", "install"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "wrote " + unit.string() +
                               "\nstarted corvel-dingtalk-listen.service (corvel-dingtalk service status shows it)\n");
  EXPECT_EQ(corvel_test::read_file(unit), service::systemd_unit(double_quoted(binary)));

  auto status = run({"service", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "corvel-dingtalk-listen.service: installed at " + unit.string() +
                            "\nrunning since Mon 2026-12-14 15:00:00 UTC\nlast log lines:\nlistening (stream mode)\n");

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

TEST_F(Service, RefusesBadArguments) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"service"}, "usage: corvel-dingtalk service install|uninstall|status [--dry-run]"},
      {{"service", "start"}, "usage: corvel-dingtalk service install|uninstall|status [--dry-run]"},
      {{"service", "install", "--platform", "windows", "--dry-run"}, "unknown platform 'windows' — expected linux or macos"},
      {{"service", "install", "--platform", "macos"}, "--platform macos works only with --dry-run on this machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto outcome = run(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "corvel-dingtalk: " + c.err + "\n");
  }
  EXPECT_TRUE(fs::is_empty(home));
}

}  // namespace
}  // namespace corvel_dingtalk

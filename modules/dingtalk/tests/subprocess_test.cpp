#include "subprocess.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "corvel_test/temp_dir.hpp"

namespace corvel_dingtalk {
namespace {

std::filesystem::path script(const corvel_test::TempDir& directory, const std::string& body) {
  auto path = directory / "command";
  corvel_test::write_file(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

// A helper left behind with the output pipe still open must not keep the program waiting: the
// command's exit is what counts. The helper would touch a file when done; it has not, once the
// output is back.
TEST(CaptureOutput, EndsWhenTheCommandExitsEvenIfAHelperKeepsItsOutputOpen) {
  corvel_test::TempDir directory;
  const auto done = directory / "helper-done";
  const auto pid_file = directory / "helper-pid";
  const auto command = script(directory, "(sleep 60; touch '" + done.string() + "') &\necho $! > '" +
                                             pid_file.string() + "'\necho the-secret\nexit 0\n");
  auto output = capture_output(command.string(), {});
  ASSERT_TRUE(output) << output.error().reason;
  EXPECT_EQ(*output, "the-secret\n");
  EXPECT_FALSE(std::filesystem::exists(done));
  kill(std::stoi(corvel_test::read_file(pid_file)), SIGKILL);  // its sleep ends on its own
}

TEST(CaptureOutput, OutputPastTheCapIsRefused) {
  corvel_test::TempDir directory;
  const auto failed = [](std::string reason) { return std::unexpected(CaptureFailure{true, std::move(reason)}); };
  const struct {
    const char* name;
    std::string body;
    std::expected<std::string, CaptureFailure> expected;
  } cases[] = {
      {"exactly the cap", "head -c 65536 /dev/zero | tr '\\0' x\n", std::string(MAX_CAPTURED_OUTPUT, 'x')},
      {"megabytes", "head -c 5000000 /dev/zero | tr '\\0' x\n", failed(TOO_MUCH_OUTPUT)},
      {"megabytes, then it hangs", "head -c 5000000 /dev/zero | tr '\\0' x\nsleep 60\n", failed(TOO_MUCH_OUTPUT)},
      {"a failing command", "echo partial\nexit 3\n", failed("exited with status 3")},
      {"a failing command that says why", "echo partial\nprintf '\\n  no such key\\tat all\\nmore\\n' >&2\nexit 3\n",
       failed("exited with status 3: no such key at all")},
      {"megabytes of errors", "head -c 5000000 /dev/zero | tr '\\0' e >&2\necho fine\n", std::string("fine\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = capture_output(script(directory, c.body).string(), {});
    EXPECT_EQ(output.has_value(), c.expected.has_value());
    if (output && c.expected) {
      EXPECT_EQ(*output, *c.expected);
    } else if (!output && !c.expected) {
      EXPECT_EQ(output.error(), c.expected.error());
    }
  }
  EXPECT_FALSE(capture_output((directory / "missing").string(), {}).error().started);
}

// A command that hangs is killed at the limit; one that takes a while is announced once.
TEST(CaptureOutput, ACommandIsBoundedAndASlowOneAnnounced) {
  corvel_test::TempDir directory;
  int announced = 0;
  const Patience patience{std::chrono::milliseconds(1500), std::chrono::milliseconds(200), [&] { ++announced; }};
  auto hung = capture_output(script(directory, "echo started >&2\nexec sleep 60\n").string(), {}, patience);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), (CaptureFailure{true, "did not answer within 1 s", true}));
  EXPECT_EQ(announced, 1);
  announced = 0;
  auto quick = capture_output(script(directory, "echo at-once\n").string(), {}, patience);
  EXPECT_EQ(quick.value_or(""), "at-once\n");
  EXPECT_EQ(announced, 0);
}

// The program ignores SIGPIPE for itself; a command it runs gets the default back, so a pipeline
// inside it ends as it would from a shell.
TEST(CaptureOutput, TheCommandStartsWithSigpipeAtItsDefault) {
  corvel_test::TempDir directory;
  const auto command = script(directory, "grep SigIgn /proc/$$/status\n");
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto output = capture_output(command.string(), {});
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(output) << output.error().reason;
  const unsigned long ignored = std::stoul(output->substr(output->find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0ul) << *output;
}

}  // namespace
}  // namespace corvel_dingtalk

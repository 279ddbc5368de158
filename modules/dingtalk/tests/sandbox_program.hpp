#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "program.hpp"
#include "sandbox_process.hpp"

namespace corvel_dingtalk_test {

// The program pointed at a fresh sandbox with the sandbox's credentials in its environment.
struct SandboxProgram : Program {
  dingtalk_sandbox::testing::SandboxProcess sandbox;
  std::string client_id = sandbox.options().client_id;
  std::string client_secret = sandbox.options().client_secret;
  // What every run printed, kept for the leak check a test ends with (secret_leak.hpp).
  std::vector<corvel_test::Outcome> outcomes;
  // More secrets a test handed the program (a proxy password), by the name a leak is reported under.
  std::map<std::string, std::string> other_secrets;

  SandboxProgram() : SandboxProgram(dingtalk_sandbox::testing::SandboxOptions{}) {}
  explicit SandboxProgram(dingtalk_sandbox::testing::SandboxOptions options) : sandbox(std::move(options)) {
    env["CORVEL_DINGTALK_API_BASE"] = sandbox.base_url();
    env["CORVEL_DINGTALK_OAPI_BASE"] = sandbox.base_url() + "/oapi";
    env["DINGTALK_CLIENT_ID"] = client_id;
    env["DINGTALK_CLIENT_SECRET"] = client_secret;
  }

  // Hides Program::run so that no run a test makes escapes the leak check.
  corvel_test::Outcome run(std::vector<std::string> args) { return record(Program::run(std::move(args))); }
  // The same, with `input` on standard input.
  corvel_test::Outcome run_with_input(std::vector<std::string> args, std::string input) {
    auto invocation = Program::invocation(std::move(args));
    invocation.input = std::move(input);
    return record(corvel_test::run(invocation));
  }
  // For a child the test started itself, such as a listen.
  corvel_test::Outcome record(corvel_test::Outcome outcome) {
    outcomes.push_back(outcome);
    return outcome;
  }

  // Requests the program made to the DingTalk side, as the sandbox's JSON record.
  std::string requests() const { return sandbox.get_control("requests").body; }
};

}  // namespace corvel_dingtalk_test

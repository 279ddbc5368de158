#pragma once

#include <string>

#include "program.hpp"
#include "sandbox_process.hpp"

namespace corvel_dingtalk_test {

// The program pointed at a fresh sandbox with the sandbox's credentials in its environment.
struct SandboxProgram : Program {
  dingtalk_sandbox::testing::SandboxProcess sandbox;
  std::string client_id = sandbox.options().client_id;
  std::string client_secret = sandbox.options().client_secret;

  SandboxProgram() {
    env["CORVEL_DINGTALK_API_BASE"] = sandbox.base_url();
    env["DINGTALK_CLIENT_ID"] = client_id;
    env["DINGTALK_CLIENT_SECRET"] = client_secret;
  }

  // Requests the program made to the DingTalk side, as the sandbox's JSON record.
  std::string requests() const { return sandbox.get_control("requests").body; }
};

}  // namespace corvel_dingtalk_test

#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "comms_adapter/dingtalk/api.hpp"
#include "comms_adapter/dingtalk/robot_message.hpp"
#include "comms_adapter/disclose.hpp"
#include "verb.hpp"

namespace corvel_dingtalk {

// One message of a send, and the text its journal row keeps.
struct Outgoing {
  comms_adapter::dingtalk::RobotMessage message;
  std::string journal_body;
};

// Where a send goes and what it is written down in.
struct Recipient {
  std::string target;             // a staff id, or an open conversation id ("cid…")
  std::filesystem::path ledger;   // the disclosure ledger's directory
};

// The robot's OpenAPI client, with the credentials from the environment or the secrets command.
std::expected<std::unique_ptr<comms_adapter::dingtalk::Api>, std::string> connect_robot();

// `target` with the fleet's disclosure ledger.
std::expected<Recipient, std::string> recipient(const std::string& target);

// The disclosure ledger's verdict for `text`, announced on standard error when the line is due.
comms_adapter::disclose::Enforced disclosed(const Recipient& to, std::string_view text);

// Writes the journal row of a send the platform accepted with `send_id`, whose text is `body`.
std::expected<void, std::string> journal_send(const std::string& robot, const Recipient& to, const std::string& body,
                                              const std::string& send_id);

// Sends `parts` in order to `to`. Each accepted part prints "accepted {id}" and gets its journal
// row before the next is sent; the first one also updates the disclosure ledger. A refusal, or a
// journal that cannot be written within 30 s, stops the run: with more than one part, its line
// ends with how many were delivered.
VerbResult deliver(comms_adapter::dingtalk::Api& api, const Recipient& to, const std::vector<Outgoing>& parts);

}  // namespace corvel_dingtalk

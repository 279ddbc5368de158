#pragma once

#include <expected>
#include <string>
#include <string_view>

// The fleet's robots. Each robot is a DingTalk app of its own (its client id and secret, its
// Stream connections, its access token); one fleet home may hold several, all writing into one
// journal. The unnamed robot is the fleet's first, with the credentials, files and service names
// it always had; every other robot has a name, chosen by CORVEL_DINGTALK_ROBOT.
//
// A name goes into environment variable names (DINGTALK_OPS_CLIENT_ID), secrets-command keys
// (dingtalk-client-id/ops), file names (dingtalk-allow.ops.json) and service unit names, so it is
// a short lower-case word and nothing else: a letter, then up to 15 letters or digits. Anything
// else is refused before any of those is made from it.
namespace corvel_dingtalk {

inline constexpr const char* ROBOT_VARIABLE = "CORVEL_DINGTALK_ROBOT";
inline constexpr std::size_t MAX_ROBOT_NAME = 16;

// `name` when it is a robot's name, else the one-line refusal that quotes it.
std::expected<std::string, std::string> checked_robot_name(std::string_view name);

// The robot CORVEL_DINGTALK_ROBOT names; "" (the unnamed robot) when it is unset. Set, it must be
// a name (empty is refused).
std::expected<std::string, std::string> robot_from_environment();

// How a robot is shown to people: its name, or "(unnamed)".
std::string robot_label(std::string_view robot);

// `base` with the robot's name put in before the extension, for the files a robot has of its own
// ("dingtalk-allow.json" → "dingtalk-allow.ops.json", ".card-calls" → ".card-calls.ops"); `base`
// itself for the unnamed robot.
std::string robot_file_name(std::string_view base, std::string_view robot);

}  // namespace corvel_dingtalk

#pragma once

#include <chrono>
#include <expected>
#include <string>

// The robot's "picked up" reaction. DingTalk documents neither the calls nor the names for
// robots, so each is a setting:
//   CORVEL_DINGTALK_REACTIONS           "on" (the default) or "off": whether reactions are put at all
//   CORVEL_DINGTALK_REACTION_NAME       the reaction's name, one of DingTalk's own ("🤔思考中")
//   CORVEL_DINGTALK_REACTION_PUT_PATH   the call that puts one (/v1.0/robot/emotion/reply)
//   CORVEL_DINGTALK_REACTION_TAKE_PATH  the call that takes one back (/v1.0/robot/emotion/recall)
//   CORVEL_DINGTALK_REACTION_MAX_AGE_S  how old a reaction may grow before a listener takes it
//                                       back, in seconds (1800; 0 to 604800)
// "off" stops new reactions only: what the journal holds as put is still taken back.
namespace corvel_dingtalk {

struct ReactionSettings {
  bool used = true;
  std::string name;
  std::string put_path;
  std::string take_path;
  std::chrono::seconds max_age{1800};

  // The settings, or a one-line error naming the variable that cannot be used.
  static std::expected<ReactionSettings, std::string> from_environment();
};

}  // namespace corvel_dingtalk

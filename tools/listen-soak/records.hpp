#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sandbox_process.hpp"

namespace listen_soak {

// A frame the sandbox pushed (kind "robot", "ping", "disconnect", ...) or a stream action.
struct PushRecord {
  std::uint64_t seq = 0;
  std::string time;
  std::string kind;
  std::string message_id;  // the frame's headers.messageId ("" for actions)
  std::string msg_id;      // robot messages: DingTalk's msgId, the journal's key
  bool delivered = false;  // it reached at least one connection
};

// A text a stream client sent, normally an acknowledgement.
struct AckRecord {
  std::uint64_t seq = 0;
  std::string time;
  std::uint64_t connection = 0;
  std::string message_id;
  std::optional<std::int64_t> code;
};

// The sandbox's push and acknowledgement records, gathered over the whole run. The sandbox keeps
// only its newest entries of each list, so a long run reads them now and then, keeping what is new.
class StreamRecords {
 public:
  // Reads both lists and keeps the entries not seen before. Throws std::runtime_error when the
  // sandbox cannot be read.
  void harvest(const dingtalk_sandbox::testing::SandboxProcess& sandbox);

  const std::vector<PushRecord>& pushes() const { return pushes_; }
  const std::vector<AckRecord>& acks() const { return acks_; }
  // Lists whose oldest entries the sandbox dropped before they could be read: the check would
  // then be blind to them.
  const std::vector<std::string>& lost() const { return lost_; }

 private:
  std::vector<PushRecord> pushes_;
  std::vector<AckRecord> acks_;
  std::uint64_t pushes_seen_ = 0;  // the highest seq kept so far
  std::uint64_t acks_seen_ = 0;
  std::vector<std::string> lost_;
};

// How many entries the sandbox keeps in each of its record lists.
inline constexpr std::size_t SANDBOX_RECORD_LIMIT = 10000;

}  // namespace listen_soak

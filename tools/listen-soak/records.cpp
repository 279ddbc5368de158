/*
 * Collects the sandbox's push and acknowledgement lists into typed records that pile up over a
 * run. Each harvest fetches a whole list as JSON, checks its shape, and appends what lies beyond
 * the highest sequence number already kept for that list. Successive harvests may therefore
 * overlap without storing an entry twice.
 */
#include "records.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace listen_soak {
namespace {

using Json = nlohmann::json;

// An absent or non-string field reads as "", so only a missing or mistyped seq makes an entry
// throw here.
std::string text_of(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

PushRecord push_from(const Json& entry) {
  return {.seq = entry.at("seq").get<std::uint64_t>(),
          .time = text_of(entry, "time"),
          .kind = text_of(entry, "kind"),
          .message_id = text_of(entry, "messageId"),
          .msg_id = text_of(entry, "msgId"),
          .delivered = !entry.value("delivered", Json::array()).empty()};
}

AckRecord ack_from(const Json& entry) {
  AckRecord ack{.seq = entry.at("seq").get<std::uint64_t>(),
                .time = text_of(entry, "time"),
                .connection = entry.value("connection", std::uint64_t{0}),
                .message_id = text_of(entry, "messageId"),
                .code = std::nullopt};
  // The code stays empty unless it is an integer, which keeps "no code" apart from a code of 0.
  if (auto code = entry.find("code"); code != entry.end() && code->is_number_integer()) ack.code = code->get<std::int64_t>();
  return ack;
}

// Appends the entries of `list` newer than `seen` (the sandbox numbers its entries from 1). A full
// list that starts past `seen` has lost entries in between.
template <class Record>
void keep_new(const Json& list, Record (*read)(const Json&), std::vector<Record>& into, std::uint64_t& seen,
              const std::string& name, std::vector<std::string>& lost) {
  // This must run before the loop raises `seen`. With 500 seen, a full list starting at 501 lost
  // nothing, while one starting at 502 lost entry 501.
  if (list.size() >= SANDBOX_RECORD_LIMIT && list.front().at("seq").get<std::uint64_t>() > seen + 1) {
    lost.push_back("the sandbox dropped " + name + " entries before they were read");
  }
  for (const Json& entry : list) {
    Record record = read(entry);
    if (record.seq <= seen) continue;
    seen = record.seq;
    into.push_back(std::move(record));
  }
}

Json read_list(const dingtalk_sandbox::testing::SandboxProcess& sandbox, const std::string& name) {
  auto reply = sandbox.get_control("stream/" + name);
  // With exceptions off, an unparsable body becomes a discarded value, which is no object and so
  // ends in the error below.
  auto answer = Json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || !answer.is_object() || !answer.contains(name) || !answer.at(name).is_array()) {
    throw std::runtime_error("reading the sandbox's " + name + ": status " + std::to_string(reply.status));
  }
  return std::move(answer.at(name));
}

}  // namespace

void StreamRecords::harvest(const dingtalk_sandbox::testing::SandboxProcess& sandbox) {
  keep_new(read_list(sandbox, "pushes"), push_from, pushes_, pushes_seen_, "push", lost_);
  keep_new(read_list(sandbox, "acks"), ack_from, acks_, acks_seen_, "acknowledgement", lost_);
}

}  // namespace listen_soak

#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "sandbox_program.hpp"

// The same traffic and commands for every kind of journal, so that what each says can be compared.
namespace corvel_dingtalk_test {

inline constexpr const char* JOURNAL_OWNER = "staff-0001";

// Lines `listen` would have spilled, as `import` takes them: fixed times, a quote, a mention and
// an attachment, so that two journals filled from them must read alike.
inline const std::vector<std::string> SPILLED_LINES = {
    R"({"from":"staff-0001","display":"Ann","body":"first","at":1700000000,"group":false,"id":"k1",)"
    R"("attachments":[],"reply_to":{"id":"k0","from":null,"display":null,"body":null}})",
    R"({"from":"cidG1:staff-0001","display":"Ann","body":"in the group","at":1700000001,"group":true,)"
    R"("id":"k2","attachments":[],"mentions":["staff-0003"]})",
    R"({"from":"staff-0001","display":"Ann","body":"[file: r.pdf]","at":1700000002,"group":false,)"
    R"("id":"k3","attachments":[{"kind":"file","name":"r.pdf","download_code":"dc-3"}]})",
    R"({"from":"staff-0009","display":"Bob","body":"not allowed","at":1700000003,"group":false,"id":"k4",)"
    R"("attachments":[]})",
};

// The first `count` spilled lines, as `import -` reads them.
inline std::string spilled(std::size_t count = SPILLED_LINES.size()) {
  std::string lines;
  for (std::size_t n = 0; n < count; ++n) lines += SPILLED_LINES.at(n) + "\n";
  return lines;
}

// What `program` says, output and error of each run, to: the owner allowed, the spilled lines
// imported, then reading, draining (every form, a read between claims), replying, fetching a
// message's file, sending and recalling that send.
inline std::vector<std::string> every_verb_said(SandboxProgram& program) {
  const std::vector<std::vector<std::string>> commands = {
      {"recent"},          {"recent", "--json", "--sent"}, {"inbox", "--peek", "--json", "--ids"},
      {"inbox", "--json"}, {"recent", "2"},                {"inbox"},
      {"reply", "k1", "thanks"},                           {"fetch", "k3", "--json"},
      {"send", JOURNAL_OWNER, "hello"},                    {"recall"},
      {"recent", "--sent", "--all"}};
  std::vector<std::string> said;
  EXPECT_EQ(program.run({"allow", "add", JOURNAL_OWNER, "--role", "owner"}).status, 0);
  auto imported = program.run_with_input({"import", "-"}, spilled());
  said.push_back(imported.out + imported.err);
  std::string sent_id;
  for (auto command : commands) {
    if (command[0] == "recall") command.push_back(sent_id);
    auto outcome = program.run(command);
    // The ids of a send and a reply are the sandbox's, fresh each time: their exit status stands
    // for them, and the send's id is what the recall takes back.
    if (command[0] == "send") sent_id = outcome.out.substr(outcome.out.find(' ') + 1, 32);
    const bool fresh_id = command[0] == "send" || command[0] == "reply" || command[0] == "recall";
    if (fresh_id) {
      EXPECT_EQ(outcome.status, 0) << command[0] << ": " << outcome.err;
    }
    said.push_back(fresh_id ? std::to_string(outcome.status) : outcome.out + outcome.err);
  }
  return said;
}

// Robot messages "message {n}" (msgId "m{n}") for n in [first, first + count), pushed by the sandbox.
inline void push_messages(SandboxProgram& program, int first, int count) {
  for (int n = first; n < first + count; ++n) {
    const std::string number = std::to_string(n);
    auto reply = program.sandbox.post_control(
        "stream/message", nlohmann::json{{"msgId", "m" + number}, {"text", "message " + number}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
}

// The lines `inbox` prints for those messages with the sandbox's sender allowed as owner, each once.
inline std::map<std::string, int> each_message_once(int count, int first = 0) {
  std::map<std::string, int> lines;
  for (int n = first; n < first + count; ++n) lines["[owner] Sandbox User: message " + std::to_string(n)] = 1;
  return lines;
}

}  // namespace corvel_dingtalk_test

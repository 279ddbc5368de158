#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "journal_fixture.hpp"
#include "sandbox_program.hpp"
#include "secret_leak.hpp"

// A real `listen` against the sandbox, with a fleet home of its own.
namespace corvel_dingtalk_test {

inline std::int64_t rows_in(const std::filesystem::path& journal) {
  auto database = open_journal(journal);
  auto count = database.prepare("SELECT count(*) FROM messages");
  if (!count || !count->step().value_or(false)) return -1;
  return count->column_int64(0);
}

// Polls until the journal holds `count` rows; false after `patience`.
inline bool wait_for_rows(const std::filesystem::path& journal, std::int64_t count,
                          std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(journal) && rows_in(journal) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// From the sandbox's push of the robot message `msg_id` to the listener's acknowledgement of it,
// once that has come (both times are the sandbox's own); none if it never came.
inline std::optional<std::chrono::microseconds> push_to_acknowledgement(
    const dingtalk_sandbox::testing::SandboxProcess& sandbox, const std::string& msg_id) {
  nlohmann::json message_id;
  std::int64_t pushed = 0;
  const auto pushes = nlohmann::json::parse(sandbox.get_control("stream/pushes").body);
  for (const auto& push : pushes["pushes"]) {
    if (push["kind"] == "robot" && push["msgId"] == msg_id) {
      message_id = push["messageId"];
      pushed = push["micros"].get<std::int64_t>();
    }
  }
  std::int64_t acknowledged = 0;
  const bool came = !message_id.is_null() && sandbox.wait_for("stream/acks", [&](const std::string& body) {
    const auto acks = nlohmann::json::parse(body);
    for (const auto& ack : acks["acks"]) {
      if (ack["messageId"] == message_id) acknowledged = ack["micros"].get<std::int64_t>();
    }
    return acknowledged != 0;
  });
  if (!came) return std::nullopt;
  return std::chrono::microseconds(acknowledged - pushed);
}

class Listen : public testing::Test {
 protected:
  void TearDown() override { expect_no_secret_leaked(program_, tokens_); }

  corvel_test::Child start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "listen");
    corvel_test::Child child(program_.invocation(std::move(args)));
    EXPECT_TRUE(program_.sandbox.wait_for_connections(1)) << "listen never connected";
    return child;
  }
  void push(const std::string& fields) {
    auto reply = program_.sandbox.post_control("stream/message", fields);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // Whether listen has read every frame pushed so far: it answers a ping at once, and reads its
  // socket in order. Robot messages are acknowledged only once stored, so their acknowledgements
  // cannot tell.
  bool read_everything_pushed() {
    const auto ping = nlohmann::json::parse(program_.sandbox.post_control("stream/ping").body)["messageId"];
    return program_.sandbox.wait_for("stream/acks", [&ping](const std::string& body) {
      const auto acks = nlohmann::json::parse(body)["acks"];
      for (const auto& ack : acks) {
        if (ack["messageId"] == ping) return true;
      }
      return false;
    });
  }
  // How many acknowledgements the sandbox has had for robot message frames.
  std::size_t robot_acks() const {
    std::size_t count = 0;
    const auto acks = nlohmann::json::parse(program_.sandbox.get_control("stream/acks").body)["acks"];
    for (const auto& ack : acks) {
      count += ack["forPush"] == "robot" ? 1 : 0;
    }
    return count;
  }
  // Until the sandbox has had `count` of them: acknowledgements a listener sent just before it
  // exited may still be on their way through the sandbox's socket.
  bool wait_for_robot_acks(std::size_t count) const {
    return program_.sandbox.wait_for("stream/acks", [&](const std::string&) { return robot_acks() >= count; });
  }
  // Card `index` of those the sandbox has delivered, once it has it.
  nlohmann::json card(std::size_t index = 0) {
    nlohmann::json cards;
    EXPECT_TRUE(program_.sandbox.wait_for("cards", [&](const std::string& body) {
      cards = nlohmann::json::parse(body)["cards"];
      return cards.size() > index;
    }));
    return cards.size() > index ? cards[index] : nlohmann::json();
  }
  // Taps `button` of card `card_id` as `who` and waits until a listener has acknowledged the tap
  // (which it does after its commit).
  void tap(const std::string& card_id, const std::string& who, const std::string& button,
           nlohmann::json extra = nlohmann::json::object()) {
    extra["outTrackId"] = card_id;
    extra["userId"] = who;
    extra["button"] = button;
    auto reply = program_.sandbox.post_control("stream/card-tap", extra.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto message_id = nlohmann::json::parse(reply.body)["messageId"];
    ASSERT_TRUE(program_.sandbox.wait_for("stream/acks", [&](const std::string& body) {
      const auto acks = nlohmann::json::parse(body)["acks"];
      for (const auto& ack : acks) {
        if (ack["messageId"] == message_id) return true;
      }
      return false;
    })) << "no listener acknowledged the tap";
  }
  corvel_test::Outcome stop(corvel_test::Child& child) {
    kill(child.pid(), SIGTERM);
    return program_.record(child.wait());
  }
  std::string listening_line() const {
    return "listening (stream mode); messages → " + program_.journal_file().string() + "\n";
  }

  SandboxProgram program_;
  // Every listen checks its credentials with a token first; a test whose check gets none says so.
  Tokens tokens_ = Tokens::issued;
};

}  // namespace corvel_dingtalk_test

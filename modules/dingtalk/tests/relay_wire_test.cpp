#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "journal/relay_wire.hpp"

// The journal relay's frames between a run and a listener: what goes in comes out, and a frame
// that is cut short, too long or inconsistent is an error, never a wrong result.
namespace corvel_dingtalk::relay {
namespace {

class RelayWire : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0); }
  void TearDown() override {
    for (int end : ends_) {
      if (end >= 0) close(end);
    }
  }

  void write_raw(const std::string& bytes) {
    ASSERT_EQ(write(ends_[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_writer() {
    close(ends_[0]);
    ends_[0] = -1;
  }
  Deadline soon() const { return std::chrono::steady_clock::now() + std::chrono::seconds(2); }

  int ends_[2] = {-1, -1};
};

TEST_F(RelayWire, ARequestAndAReplyArriveAsSent) {
  const Request query{.call = Call::Query,
                      .text = "SELECT ?1, ?2, ?3",
                      .number = 7,
                      .parameters = {{.type = Parameter::Type::Integer, .integer = -42, .text = {}},
                                     {.type = Parameter::Type::Text, .integer = 0, .text = std::string("a\0b", 3)},
                                     {}}};
  ASSERT_TRUE(send_request(ends_[0], query, soon()).has_value());
  auto request = receive_request(ends_[1], soon());
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->call, Call::Query);
  EXPECT_EQ(request->text, query.text);
  EXPECT_EQ(request->number, 7);
  ASSERT_EQ(request->parameters.size(), 3U);
  EXPECT_EQ(request->parameters[0].integer, -42);
  EXPECT_EQ(request->parameters[1].text, std::string("a\0b", 3));
  EXPECT_EQ(request->parameters[2].type, Parameter::Type::Null);

  const Reply rows{.error = std::nullopt,
                   .in_transaction = true,
                   .changes = 3,
                   .text = {},
                   .columns = 2,
                   .cells = {"1", std::nullopt, "", "二"}};
  ASSERT_TRUE(send_reply(ends_[0], rows, soon()).has_value());
  auto reply = receive_reply(ends_[1], soon());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->error, std::nullopt);
  EXPECT_TRUE(reply->in_transaction);
  EXPECT_EQ(reply->changes, 3);
  EXPECT_EQ(reply->columns, 2);
  EXPECT_EQ(reply->cells, rows.cells);
}

TEST_F(RelayWire, WhatIsNotAWholeFrameIsAnError) {
  const struct {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"a length past the largest frame", std::string("\x7f\xff\xff\xff", 4), "not a frame"},
      {"a frame cut short", std::string("\0\0\0\x10", 4) + "abc", "the journal relay closed"},
      {"no fields", std::string("\0\0\0\0", 4), "does not read"},
      {"more cells than the frame holds",
       std::string("\0\0\0\x22", 4) + std::string(1, '\0') + std::string(1, '\0') + std::string(8, '\0') +
           std::string(8, '\0') + std::string(7, '\0') + "\x01" + std::string(7, '\0') + "\x7f",
       "does not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    write_raw(c.bytes);
    close_writer();
    auto reply = receive_reply(ends_[1], soon());
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().contains(c.error)) << reply.error();
  }
}

TEST_F(RelayWire, ASilentPeerIsWaitedForOnlyUntilTheDeadline) {
  auto reply = receive_reply(ends_[1], std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "the journal relay did not answer in time");
}

}  // namespace
}  // namespace corvel_dingtalk::relay

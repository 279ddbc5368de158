// The reconnect loop against the local DingTalk stand-in: what each way of ending a session puts in
// the link, the back-off between failed sessions and the one thing that resets it, the idle rule,
// and that reconnecting for a long time costs no descriptors and no threads.

#include "stream_harness.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

namespace comms_adapter::dingtalk {
namespace {

using json_record::Json;
using testing::BackoffRecord;
using testing::eventually;
using testing::quick_stream;
using testing::run;
using testing::StreamAgainstSandbox;

const std::string GATEWAY = std::string(GATEWAY_PATH);

// The body is pasted in as raw JSON and the path is not escaped, so callers must pass valid JSON
// text and a path without quotes. The count says how many requests get this answer before the
// sandbox goes back to its normal one: with a count of 8, the ninth registration succeeds.
std::string script(const std::string& path, int status, const std::string& body_json, int count = 1,
                   int delay_ms = 0) {
  return R"({"path":")" + path + R"(","status":)" + std::to_string(status) + R"(,"body":)" + body_json +
         R"(,"count":)" + std::to_string(count) + R"(,"delayMs":)" + std::to_string(delay_ms) + "}";
}

// Entries of a /proc directory; listing /proc/self/fd costs one descriptor itself, the same one
// every time, so counts compare.
std::size_t entries(const char* directory) {
  std::size_t count = 0;
  DIR* dir = opendir(directory);
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..", which are directory links and not descriptors or threads.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

std::size_t open_descriptors() { return entries("/proc/self/fd"); }
std::size_t threads() { return entries("/proc/self/task"); }

// The step after 32 would be 64 by doubling, so the row {32, 60} pins the cap and {60, 60} shows
// that it holds.
TEST(Backoff, DoublesUpToSixtyAndStays) {
  const struct {
    unsigned current;
    unsigned next;
  } cases[] = {{1, 2}, {2, 4}, {4, 8}, {8, 16}, {16, 32}, {32, 60}, {60, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(next_backoff(c.current), c.next);
  }
}

TEST_F(StreamAgainstSandbox, FailedRegistrationsBackOffOneTwoFourUpToSixty) {
  // Eight failures are needed to see the cap twice: seven reach 60 for the first time and the
  // eighth repeats it. With a unit of 1 ms the recorded delays read directly as back-off units,
  // and the whole wait adds up to 183 ms.
  posted("script", script(GATEWAY, 500, R"({"code":"ServiceUnavailable","message":"busy"})", 8));
  BackoffRecord backoffs;
  StreamOptions options = quick_stream();
  options.backoff_unit = std::chrono::milliseconds(1);
  backoffs.attach(options);
  auto channel = connected(options);

  ASSERT_TRUE(becomes(channel, LinkLive{})) << ::testing::PrintToString(channel.link());
  EXPECT_EQ(backoffs.delays(), (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
  // Eight scripted failures plus the one registration that went live.
  EXPECT_EQ(registrations().size(), 9u);
}

TEST_F(StreamAgainstSandbox, AClosedSocketRetriesWithoutResettingTheBackoff) {
  posted("script", script(GATEWAY, 503, R"({"code":"busy","message":"later"})", 2));
  BackoffRecord backoffs;
  StreamOptions options = quick_stream();
  // The two scripted failures wait 500 and 1000 ms before the session goes live. The dropped
  // socket then has to wait 2000 ms; had reaching LinkLive reset the back-off, the third delay
  // would be 500 again.
  options.backoff_unit = std::chrono::milliseconds(500);
  backoffs.attach(options);
  auto channel = connected(options);
  ASSERT_TRUE(becomes(channel, LinkLive{}));

  posted("stream/close", R"({"how":"drop"})");
  ASSERT_TRUE(backoffs.reaches(3));
  EXPECT_EQ(backoffs.delays(), (std::vector<long>{500, 1000, 2000}));
  EXPECT_EQ(backoffs.reasons().back(), "socket closed; retrying");
  // Two seconds of back-off leave time to read the link.
  EXPECT_EQ(run(channel.health()), Health{Down{"socket closed; retrying"}});
  EXPECT_TRUE(becomes(channel, LinkLive{}));
}

TEST_F(StreamAgainstSandbox, ACloseMessageEndsTheSession) {
  BackoffRecord backoffs;
  StreamOptions options = quick_stream();
  backoffs.attach(options);
  auto channel = connected(options);
  ASSERT_TRUE(becomes(channel, LinkLive{}));
  // The sandbox sends a WebSocket close message here instead of dropping the connection as in the
  // test above, and the link text must tell the two apart.
  posted("stream/close", R"({"how":"close-frame"})");
  ASSERT_TRUE(backoffs.reaches(1));
  EXPECT_EQ(backoffs.reasons(), std::vector<std::string>{"server closed the socket; retrying"});
}

TEST_F(StreamAgainstSandbox, ADisconnectFrameRegistersAgainAtOnceAndResetsTheBackoff) {
  // Three failures raise the back-off to 10, 20 and 40 ms, so the next delay would be 80. The
  // disconnect frame must bring it back to 10, which the last recorded delay checks further down.
  posted("script", script(GATEWAY, 503, R"({"code":"busy","message":"later"})", 3));
  BackoffRecord backoffs;
  StreamOptions options = quick_stream();
  backoffs.attach(options);
  auto channel = connected(options);
  ASSERT_TRUE(becomes(channel, LinkLive{}));
  ASSERT_EQ(backoffs.delays(), (std::vector<long>{10, 20, 40}));

  // The registration after the rotation answers late, and without an endpoint.
  posted("script", script(GATEWAY, 200, "{}", 1, 3000));
  posted("stream/disconnect", R"({"reason":"rotation"})");
  // The scripted answer takes 3 seconds, which holds the link in this stage long enough for the
  // polling and the health() call to see it.
  ASSERT_TRUE(becomes(channel, LinkConnecting{"registering with the gateway"}));
  EXPECT_EQ(run(channel.health()), Health{Degraded{"connecting to the stream gateway"}});
  // Still the three failures from the start: a rotation asked for by the server is not a failed
  // session and waits for no back-off.
  EXPECT_EQ(backoffs.delays().size(), 3u);

  ASSERT_TRUE(backoffs.reaches(4));
  const std::string reason = backoffs.reasons().back();
  // The middle of the reason is the JSON parser's own wording, so the test checks the beginning,
  // the name of the missing field and the ending, where "; retrying" is 10 characters long.
  const std::string prefix = "gateway: transport: gateway answer: ";
  EXPECT_EQ(reason.substr(0, prefix.size()), prefix) << reason;
  EXPECT_NE(reason.find("endpoint"), std::string::npos) << reason;
  EXPECT_EQ(reason.substr(reason.size() - 10), "; retrying") << reason;
  EXPECT_EQ(backoffs.delays().back(), 10);
  // A disconnect frame is obeyed without being acknowledged.
  EXPECT_EQ(acks().size(), 0u);
  const auto lines = log_lines();
  // The failed registrations reach the link and on_backoff but write no log line, so the rotation
  // is the single one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "info server rotated the connection: rotation");
}

TEST_F(StreamAgainstSandbox, RefusedCredentialsAtRegistrationEmptyTheTokenCache) {
  auto probe = api();
  // Fills the token cache with a first token request. The channel below is built on this same Api,
  // so what its registration does to the cache shows up in the probe.
  ASSERT_TRUE(run(probe->access_token()).has_value());
  posted("script", script(GATEWAY, 401, R"({"code":"authFailed","message":"\u9274\u6743\u5931\u8d25"})"));

  BackoffRecord backoffs;
  StreamOptions options = quick_stream();
  backoffs.attach(options);
  DingTalkChannel channel(probe, options);
  channel.connect();
  ASSERT_TRUE(backoffs.reaches(1));
  EXPECT_EQ(backoffs.reasons().front(),
            "gateway: " + Error::auth("credentials refused (authFailed): \u9274\u6743\u5931\u8d25").render() +
                "; retrying");

  ASSERT_TRUE(run(probe->access_token()).has_value());
  // The first request filled the cache and the second was needed because the refused registration
  // emptied it. A cache left intact would have answered the second call and kept the count at 1.
  EXPECT_EQ(control("requests?path=" + std::string(TOKEN_PATH), "requests").size(), 2u);
}

TEST_F(StreamAgainstSandbox, SilenceBringsAKeepalivePingThenEndsAStaleConnection) {
  BackoffRecord backoffs;
  StreamOptions options = quick_stream();
  options.idle_interval = std::chrono::milliseconds(300);
  backoffs.attach(options);
  auto channel = connected(options);
  ASSERT_TRUE(sandbox_.wait_for_connections(1));

  // An answered keepalive keeps the session.
  ASSERT_TRUE(eventually([&] { return control("stream/connections", "connections").at(0).at("pings") >= 2; }));
  EXPECT_EQ(channel.link(), Link{LinkLive{}});
  EXPECT_EQ(registrations().size(), 1u);
  EXPECT_TRUE(backoffs.reasons().empty());

  // Pings kept the session alive above, so it takes the silenced sandbox to let two idle intervals
  // of 300 ms pass without traffic.
  posted("stream/silence");
  ASSERT_TRUE(backoffs.reaches(1));
  EXPECT_EQ(backoffs.reasons().front(), "no traffic for two idle intervals \u2014 stale connection; retrying");
}

TEST_F(StreamAgainstSandbox, ReconnectingLeavesNoDescriptorsOrThreadsBehind) {
  auto channel = connected();
  ASSERT_TRUE(sandbox_.wait_for_connections(1));
  // The sandbox keeps closed connections in its list, so the list's size counts all sessions so
  // far, and the last entry must be open before the next disconnect is sent.
  auto reconnect = [&](int number) {
    posted("stream/disconnect");
    return eventually([&] {
      const Json connections = control("stream/connections", "connections");
      return connections.size() >= static_cast<std::size_t>(number) && connections.back().at("state") == "open";
    });
  };
  // The baseline is taken after one complete reconnect, so that anything set up once on the first
  // reconnect is not mistaken for a leak. The loop then makes 199 more, enough for even one
  // descriptor lost per session to show.
  ASSERT_TRUE(reconnect(2));
  const std::size_t descriptors = open_descriptors();
  const std::size_t thread_count = threads();

  for (int number = 3; number <= 201; ++number) ASSERT_TRUE(reconnect(number)) << number;
  // The sandbox can report a connection as open before the channel has finished its own side, so
  // the counts wait for the link to be live.
  ASSERT_TRUE(becomes(channel, LinkLive{}));
  EXPECT_LE(open_descriptors(), descriptors);
  EXPECT_LE(threads(), thread_count);
}

}  // namespace
}  // namespace comms_adapter::dingtalk

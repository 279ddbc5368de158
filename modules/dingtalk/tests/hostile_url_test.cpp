// URLs from the wire (a message's session webhook, the download URL in DingTalk's answer) against
// the real program and the sandbox: a URL a request cannot carry as it is, or one that resolves
// outside the place it must lie below, is refused before anything is sent, with a text that does
// not repeat it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "fetch_fixture.hpp"

namespace corvel_dingtalk {
namespace {

using Json = nlohmann::json;
using HostileUrls = corvel_dingtalk_test::FetchFixture;

const std::string INJECTION = " HTTP/1.1\r\nX-Injected: yes\r\nX-Pad: z";

std::int64_t an_hour_from_now() {
  const auto now = std::chrono::system_clock::now() + std::chrono::hours(1);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// Whether any request the sandbox received carried the injected header, or went to `path`.
bool sandbox_saw(const corvel_dingtalk_test::SandboxProgram& program, const std::string& path) {
  const Json requests = Json::parse(program.requests());
  for (const auto& request : requests.at("requests")) {
    if (request.at("headers").contains("x-injected")) return true;
    if (request.value("path", "").find(path) != std::string::npos) return true;
  }
  return false;
}

TEST_F(HostileUrls, ReplyNeverPostsToAWebhookThatIsNotPlainlyBelowTheBase) {
  const std::string base = program_.sandbox.base_url();
  const std::string authority = base.substr(base.find("://") + 3);
  const std::string port = authority.substr(authority.rfind(':') + 1);
  const std::string off = "corvel-dingtalk: reply: the message's session webhook is not on " + authority +
                          "; not posting to it\n";
  const std::string malformed = "corvel-dingtalk: reply: the message's session webhook is not a well-formed URL; not "
                                "posting to it\n";
  const struct {
    const char* name;
    std::string url;
    std::string err;
  } cases[] = {
      {"a header injected", base + "/oapi/robot/sendBySession?session=abc" + INJECTION, malformed},
      {"a bare LF", base + "/oapi/robot/sendBySession?session=abc\nX-Injected: yes", malformed},
      {"a space", base + "/oapi/robot/send BySession?session=abc", malformed},
      {"a tab", base + "/oapi/robot/sendBySession?session=a\tb", malformed},
      {"a NUL", base + "/oapi/robot/sendBySession?session=a" + std::string(1, '\0') + "b", malformed},
      {"a DEL", base + "/oapi/robot/sendBySession?session=a\x7f", malformed},
      {"non-ASCII", base + "/oapi/robot/sendBySession?session=\xe6\x8a\xa5", malformed},
      {"a fragment", base + "/oapi/robot/sendBySession?session=abc#x", malformed},
      {"a backslash", base + "/oapi\\..\\v1.0/robot/groupMessages/send?session=abc", malformed},
      {"a bad escape", base + "/oapi/robot/sendBySession?session=%zz", malformed},
      {"a dot segment out of the base", base + "/oapi/../v1.0/robot/groupMessages/send?session=abc", off},
      {"an encoded dot segment", base + "/oapi/%2e%2e/v1.0/robot/groupMessages/send?session=abc", off},
      {"an encoded dot segment in upper case", base + "/oapi/%2E%2E/v1.0/robot/groupMessages/send?session=abc", off},
      {"an encoded slash", base + "/oapi/..%2fv1.0/robot/groupMessages/send?session=abc", off},
      {"a doubled slash", base + "//oapi/robot/sendBySession?session=abc", off},
      {"user information", "http://evil@" + authority + "/oapi/robot/sendBySession?session=abc", off},
      {"another host", "http://127.0.0.2:" + port + "/oapi/robot/sendBySession?session=abc", off},
      {"another port", "http://127.0.0.1:1/oapi/robot/sendBySession?session=abc", off},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "hostile-" + std::to_string(++n);
    {
      auto journal = corvel_dingtalk_test::open_journal(program_.journal_file());
      auto message = corvel_dingtalk_test::inbound({.platform_id = id, .from_id = "staff-0001", .body = "hi", .at = 100});
      message.reply_route = comms_adapter::ReplyRoute{c.url, an_hour_from_now()};
      ASSERT_TRUE(store_message(journal, message).value_or(false));
    }
    auto replied = program_.run({"reply", id, "hello"});
    EXPECT_EQ(replied.status, 1);
    EXPECT_EQ(replied.out, "");
    EXPECT_EQ(replied.err, c.err);
    EXPECT_EQ(replied.err.find("session="), std::string::npos);
  }
  EXPECT_FALSE(sandbox_saw(program_, "robot"));
  tokens_ = corvel_dingtalk_test::Tokens::none;
}

TEST_F(HostileUrls, FetchNeverRequestsADownloadUrlARequestCannotCarry) {
  const std::string base = program_.sandbox.base_url();
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"a header injected", base + "/files/x" + INJECTION},
      {"a bare CR", base + "/files/x\rX-Injected: yes"},
      {"a space", base + "/files/x y"},
      {"non-ASCII", base + "/files/\xe6\x8a\xa5"},
      {"a backslash", base + "/files\\x"},
  };
  store_file("msgDl", "notes.txt", "the attachment");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json script{{"path", "/v1.0/robot/messageFiles/download"}, {"body", Json{{"downloadUrl", c.url}}}};
    program_.sandbox.post_control("script", script.dump());
    auto fetched = program_.run({"fetch", "msgDl"});
    EXPECT_EQ(fetched.status, 1);
    EXPECT_EQ(fetched.out, "");
    EXPECT_EQ(fetched.err,
              "corvel-dingtalk: attachment 1 (file): download: the download URL holds characters a request cannot carry\n");
  }
  EXPECT_FALSE(sandbox_saw(program_, "/files/"));
  EXPECT_EQ(corvel_dingtalk_test::names_in(files_dir() / "msgDl"), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvel_dingtalk

/*
 * Runs the leak check against a fresh sandbox program for each row of a table and compares the
 * failures it reports with the texts expected. A row may first fetch a token, then plants a secret
 * in a recorded output or a file, or plants nothing. The check runs under a reporter that captures
 * its failures, and their messages are masked before they are compared or printed. A mask found in
 * a message therefore means that the check itself printed a secret.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "sandbox_program.hpp"
#include "secret_leak.hpp"

// The leak check itself: it must find each secret wherever it was put and say where, without the value.
namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::SandboxProgram;
using corvel_dingtalk_test::Tokens;
using Json = nlohmann::json;

// Asks the sandbox for a token the way the program would, so the check has one to look for.
std::string fetch_token(const SandboxProgram& program) {
  // Sent straight to the sandbox and not through a run of the program, so the token is in no run's
  // output until a case plants it there. A reply without accessToken makes at() throw, which fails
  // the test.
  auto reply = program.sandbox.request(
      "POST", "/v1.0/oauth2/accessToken",
      Json{{"appKey", program.client_id}, {"appSecret", program.client_secret}}.dump(),
      {{"Content-Type", "application/json"}});
  return Json::parse(reply.body).at("accessToken").get<std::string>();
}

// The messages of the failures the check reports, caught rather than failing this test, with every
// secret it knows of replaced so that a check that printed one cannot make this test print it.
std::vector<std::string> failures_of_check(const SandboxProgram& program, Tokens expected) {
  testing::TestPartResultArray results;
  {
    // The catcher takes over failure reporting until the inner block ends, so failures after it
    // count against the real test again. One raised on another thread would not be caught.
    testing::ScopedFakeTestPartResultReporter catcher(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    corvel_dingtalk_test::expect_no_secret_leaked(program, expected);
  }
  const auto secrets = corvel_dingtalk_test::secrets_of(program, corvel_dingtalk_test::issued_tokens(program));
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) {
    std::string message = results.GetTestPartResult(i).message();
    const std::string withheld = "<withheld>";
    for (const auto& secret : secrets) {
      // The search resumes behind the inserted mask, so repeated occurrences are replaced too and
      // the mask is not scanned again. Values must not be empty, as an empty one matches at every
      // position.
      for (auto at = message.find(secret.value); at != std::string::npos;
           at = message.find(secret.value, at + withheld.size())) {
        message.replace(at, secret.value.size(), withheld);
      }
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

TEST(SecretLeakCheck, SaysWhereEachSecretWasFoundAndNeverShowsIt) {
  const struct {
    const char* name;
    bool fetch_token;
    Tokens expected;
    void (*plant)(SandboxProgram& program, const std::string& token);
    // Matched by position and as substrings; the number of failures has to agree as well.
    std::vector<std::string> failure_texts;
  } cases[] = {
      {"nothing leaked", true, Tokens::issued, [](SandboxProgram&, const std::string&) {}, {}},
      {"client secret on standard output", true, Tokens::issued,
       [](SandboxProgram& program, const std::string&) { program.record({0, program.client_secret, ""}); },
       {"the sandbox's client secret appears in standard output of run 1"}},
      {"token on the second run's standard error", true, Tokens::issued,
       [](SandboxProgram& program, const std::string& token) {
         // A run with nothing in it comes first, so that the token lands in run 2: runs count from
         // 1 in the order recorded.
         program.record({0, "", ""});
         program.record({1, "", token});
       },
       {"access token 1 of 1 appears in standard error of run 2"}},
      {"token in the journal's write-ahead log", true, Tokens::issued,
       [](SandboxProgram& program, const std::string& token) {
         // SQLite's write-ahead log can hold rows that are not yet in the database file, so it has
         // to be searched as well.
         corvel_test::write_file(program.journal_file().string() + "-wal", token);
       },
       {"access token 1 of 1 appears in file fleet/var/dingtalk/messages.db-wal"}},
      {"client secret deep under HOME", true, Tokens::issued,
       [](SandboxProgram& program, const std::string&) {
         corvel_test::write_file(program.home / ".cache" / "corvel" / "trace", program.client_secret);
       },
       {"the sandbox's client secret appears in file home/.cache/corvel/trace"}},
      {"a changed secret in the ledger", true, Tokens::issued,
       [](SandboxProgram& program, const std::string&) {
         // The program now has a different secret from the sandbox's own, and the check has to
         // look for this one too, under its own wording.
         program.env["DINGTALK_CLIENT_SECRET"] = "a-secret-of-the-test";
         corvel_test::write_file(program.fleet / "config" / "disclosures.json", "a-secret-of-the-test");
       },
       {"the client secret the program was given appears in file fleet/config/disclosures.json"}},
      {"no token where one was expected", false, Tokens::issued, [](SandboxProgram&, const std::string&) {},
       {"the sandbox issued no access token, so none could be looked for"}},
      {"a token where none was expected", true, Tokens::none, [](SandboxProgram&, const std::string&) {},
       {"the sandbox issued 1 access token(s) where none was expected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxProgram program;
    corvel_test::write_file(program.allowlist_file(), R"({"allowed":{}})");  // a file with nothing to find
    // A case that fetches no token hands its plant function an empty string.
    c.plant(program, c.fetch_token ? fetch_token(program) : "");
    const auto failures = failures_of_check(program, c.expected);
    // Stops here on a mismatch, since the loop below indexes failure_texts by the number of
    // failures.
    ASSERT_EQ(failures.size(), c.failure_texts.size()) << testing::PrintToString(failures);
    for (std::size_t i = 0; i < failures.size(); ++i) {
      EXPECT_TRUE(failures[i].contains(c.failure_texts[i])) << failures[i];
      EXPECT_FALSE(failures[i].contains("<withheld>")) << "the check showed the value it found";
    }
  }
}

}  // namespace
}  // namespace corvel_dingtalk

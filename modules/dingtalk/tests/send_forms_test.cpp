// `send` beyond plain text, against the sandbox: markdown, pictures and files, long texts in
// parts, and the text read from standard input.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvel_test/temp_dir.hpp"
#include "sandbox_program.hpp"
#include "secret_leak.hpp"
#include "sent_rows.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::DISCLOSURE;
using corvel_dingtalk_test::expect_no_secret_leaked;
using corvel_dingtalk_test::journal_rows;
using corvel_dingtalk_test::Json;
using corvel_dingtalk_test::NOTICE;
using corvel_dingtalk_test::SandboxProgram;
using corvel_dingtalk_test::sent_messages;
using corvel_dingtalk_test::Tokens;

constexpr std::string_view USER_SEND = "/v1.0/robot/oToMessages/batchSend";

Json requests_to(const SandboxProgram& program, std::string_view path) {
  return Json::parse(program.sandbox.get_control("requests?path=" + std::string(path)).body)["requests"];
}

std::string accepted_lines(const Json& messages) {
  std::string out;
  for (const auto& message : messages) out += "accepted " + message["processQueryKey"].get<std::string>() + "\n";
  return out;
}

TEST(SendMarkdown, TitleDisclosureAndRequestBody) {
  SandboxProgram program;
  auto first = program.run({"send", "--markdown", "staff-0001", "\n## **Build** 42 ✅\n\n- all green\n- shipped"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, NOTICE);
  auto requests = requests_to(program, USER_SEND);
  ASSERT_EQ(requests.size(), 1u);
  using Ordered = nlohmann::ordered_json;
  const Ordered expected_param = {{"title", "Build 42 ✅"},
                                  {"text", DISCLOSURE + "\n\n\n## **Build** 42 ✅\n\n- all green\n- shipped"}};
  EXPECT_EQ(requests[0]["body"], Ordered({{"robotCode", program.client_id},
                                          {"userIds", {"staff-0001"}},
                                          {"msgKey", "sampleMarkdown"},
                                          {"msgParam", expected_param.dump()}})
                                     .dump());

  auto titled = program.run({"send", "cidSandboxGroup01", "--markdown", "**done**", "--title", "Release"});
  ASSERT_EQ(titled.status, 0) << titled.err;
  auto sent = sent_messages(program);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["kind"], "group");
  EXPECT_EQ(Json::parse(sent[1]["msgParam"].get<std::string>()), Json({{"title", "Release"}, {"text", DISCLOSURE + "\n\n**done**"}}));
  EXPECT_EQ(first.out + titled.out, accepted_lines(sent));
  auto rows = journal_rows(program.journal_file());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].body, DISCLOSURE + "\n\n**done**");

  // After "--" an option word is the text, as it always was.
  auto literal = program.run({"send", "staff-0001", "--", "--markdown"});
  ASSERT_EQ(literal.status, 0) << literal.err;
  EXPECT_EQ(sent_messages(program)[2]["content"], "--markdown");

  auto usage = program.run({"send", "--markdown", "staff-0001", "--title"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err,
            "corvel-dingtalk: usage: dingtalk send --markdown <staff-id|cid…> \"<text>\" [--title \"<title>\"]\n");
  expect_no_secret_leaked(program, Tokens::issued);
}

struct MediaFiles {
  corvel_test::TempDir dir;
  std::filesystem::path chart = dir / "chart.png";
  std::filesystem::path report = dir / "Q3 report.pdf";
  MediaFiles() {
    corvel_test::write_file(chart, std::string("\x89PNG\r\n\x1a\n--binary\0bytes", 22));
    corvel_test::write_file(report, "%PDF-1.7 report");
  }
};

TEST(SendMedia, APictureAfterTheDisclosureAndAFileToAGroup) {
  SandboxProgram program;
  MediaFiles files;
  auto picture = program.run({"send", "--image", files.chart.string(), "staff-0001"});
  ASSERT_EQ(picture.status, 0) << picture.err;
  EXPECT_EQ(picture.err, NOTICE);
  auto file = program.run({"send", "--file", files.report.string(), "cidSandboxGroup01"});
  ASSERT_EQ(file.status, 0) << file.err;

  // The sandbox parses the multipart body strictly: being accepted is the check of its form.
  auto sent = sent_messages(program);
  ASSERT_EQ(sent.size(), 6u) << sent.dump();
  EXPECT_EQ(sent[0]["kind"], "upload");
  EXPECT_EQ(sent[0]["type"], "image");
  EXPECT_EQ(sent[0]["fileName"], "chart.png");
  EXPECT_EQ(sent[0]["contentType"], "image/png");
  EXPECT_EQ(sent[0]["size"], 22);
  EXPECT_EQ(sent[1]["msgKey"], "sampleText");
  EXPECT_EQ(sent[1]["content"], DISCLOSURE);
  EXPECT_EQ(sent[2]["msgKey"], "sampleImageMsg");
  EXPECT_EQ(Json::parse(sent[2]["msgParam"].get<std::string>()), Json({{"photoURL", sent[0]["media_id"]}}));
  EXPECT_EQ(picture.out, accepted_lines(Json::array({sent[1], sent[2]})));

  EXPECT_EQ(sent[3]["type"], "file");
  EXPECT_EQ(sent[3]["contentType"], "application/pdf");
  EXPECT_EQ(sent[4]["content"], DISCLOSURE);
  EXPECT_EQ(sent[5]["kind"], "group");
  EXPECT_EQ(Json::parse(sent[5]["msgParam"].get<std::string>()),
            Json({{"mediaId", sent[3]["media_id"]}, {"fileName", "Q3 report.pdf"}, {"fileType", "pdf"}}));

  std::vector<std::string> bodies;
  for (const auto& row : journal_rows(program.journal_file())) bodies.push_back(row.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{DISCLOSURE, "[picture: chart.png]", DISCLOSURE, "[file: Q3 report.pdf]"}));

  // Disclosed already: only the picture this time, and the token stays out of every output.
  auto again = program.run({"send", "--image", files.chart.string(), "staff-0001"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out.find('\n'), again.out.size() - 1);
  expect_no_secret_leaked(program, Tokens::issued);
}

TEST(SendMedia, RefusedBeforeAnythingIsUploaded) {
  SandboxProgram program;
  MediaFiles files;
  corvel_test::write_file(files.dir / "notes.txt", "text");
  std::ofstream(files.dir / "huge.zip").close();
  std::filesystem::resize_file(files.dir / "huge.zip", 20 * 1024 * 1024 + 1);
  const std::string d = files.dir.path().string() + "/";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"send", "--image", d + "missing.png", "staff-0001"}, d + "missing.png: no such file"},
      {{"send", "--file", d + "notes.txt", "staff-0001"},
       d + "notes.txt: DingTalk does not take .txt as a file (it takes doc, docx, xls, xlsx, ppt, pptx, zip, pdf, rar)"},
      {{"send", "--image", files.report.string(), "staff-0001"},
       files.report.string() + ": DingTalk does not take .pdf as a picture (it takes jpg, jpeg, png, gif, bmp)"},
      {{"send", "--file", d + "huge.zip", "staff-0001"},
       d + "huge.zip: 20971521 bytes is more than DingTalk's 20 MB limit"},
      {{"send", "--image", files.chart.string()}, "usage: dingtalk send --image|--file <path> <staff-id|cid…>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto outcome = program.run(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "corvel-dingtalk: " + c.error + "\n");
  }
  EXPECT_EQ(Json::parse(program.requests())["requests"].size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(program.fleet / "config" / "disclosures.json"));
  expect_no_secret_leaked(program, Tokens::none);
}

TEST(SendMedia, RefusedUploadsSendNothing) {
  SandboxProgram program;
  MediaFiles files;
  const struct {
    std::string answer, error;
  } cases[] = {
      {R"({"errcode":42001,"errmsg":"access_token超时"})", "auth: credentials refused (42001): access_token超时"},
      {R"({"errcode":40014,"errmsg":"不合法的access_token"})", "auth: credentials refused (40014): 不合法的access_token"},
      {R"({"errcode":40005,"errmsg":"不合法的文件类型"})", "dingtalk refused the upload (40005): 不合法的文件类型"},
      {R"({"errcode":0,"errmsg":"ok"})", "transport: upload answer had no media_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    program.sandbox.post_control("script", R"({"path":"/oapi/media/upload","body":)" + c.answer + "}");
    auto outcome = program.run({"send", "--file", files.report.string(), "staff-0001"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "corvel-dingtalk: " + c.error + "\n");
  }
  // A path the older host does not serve.
  program.env["CORVEL_DINGTALK_OAPI_BASE"] = program.sandbox.base_url() + "/oapi/x";
  auto unknown_path = program.run({"send", "--file", files.report.string(), "staff-0001"});
  EXPECT_EQ(unknown_path.err, "corvel-dingtalk: dingtalk refused the upload (404): no such api on the older host\n");
  EXPECT_EQ(sent_messages(program).size(), 0u);
  EXPECT_TRUE(journal_rows(program.journal_file()).empty());
  expect_no_secret_leaked(program, Tokens::issued);
}

TEST(SendMedia, TheOlderHostFollowsTheBaseRules) {
  SandboxProgram program;
  MediaFiles files;
  program.env["CORVEL_DINGTALK_OAPI_BASE"] = "http://oapi.example.com";
  auto outcome = program.run({"send", "--image", files.chart.string(), "staff-0001"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "corvel-dingtalk: CORVEL_DINGTALK_OAPI_BASE uses plain http to a host that is not loopback \u2014 https is "
            "required\n");
  EXPECT_EQ(Json::parse(program.requests())["requests"].size(), 0u);
  expect_no_secret_leaked(program, Tokens::none);
}

std::string repeat(char c, std::size_t times) { return std::string(times, c); }

TEST(SendParts, LongTextsGoAsSeveralMessagesInOrder) {
  SandboxProgram program;
  const std::string a = repeat('a', 9000), b = repeat('b', 9000), c = repeat('c', 100);
  auto outcome = program.run({"send", "staff-0001", a + "\n\n" + b + "\n\n" + c});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, NOTICE);
  auto sent = sent_messages(program);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["content"], DISCLOSURE + "\n\n" + a);
  EXPECT_EQ(sent[1]["content"], b + "\n\n" + c);
  EXPECT_EQ(outcome.out, accepted_lines(sent));
  auto rows = journal_rows(program.journal_file());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, DISCLOSURE + "\n\n" + a);
  EXPECT_EQ(rows[1].body, b + "\n\n" + c);

  // Markdown in parts keeps its title on every part.
  std::string log = "# Log";
  for (int line = 0; line < 20; ++line) log += "\n" + repeat('x', 999);
  auto markdown = program.run({"send", "--markdown", "staff-0001", log});
  ASSERT_EQ(markdown.status, 0) << markdown.err;
  sent = sent_messages(program);
  ASSERT_EQ(sent.size(), 4u);
  std::string joined;
  for (int i : {2, 3}) {
    auto param = Json::parse(sent[i]["msgParam"].get<std::string>());
    EXPECT_EQ(param["title"], "Log");
    joined += (joined.empty() ? "" : "\n") + param["text"].get<std::string>();
  }
  EXPECT_EQ(joined, log);
}

TEST(SendParts, ARefusalInTheMiddleStopsTheRun) {
  SandboxProgram program;
  program.sandbox.post_control("script", R"({"path":"/v1.0/robot/oToMessages/batchSend","body":{"processQueryKey":"first-part"}})");
  program.sandbox.post_control("script", R"({"path":"/v1.0/robot/oToMessages/batchSend","status":403,
      "body":{"code":"Forbidden.AccessDenied","message":"no"}})");
  auto outcome = program.run({"send", "staff-0001", repeat('x', 40000)});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "accepted first-part\n");
  // The first part is full, so the disclosure goes ahead of it as a message of its own.
  EXPECT_TRUE(outcome.err.ends_with(" (1 of 4 parts delivered)\n")) << outcome.err;
  EXPECT_TRUE(outcome.err.starts_with(NOTICE + "corvel-dingtalk: rejected by the platform: Forbidden.AccessDenied: no"))
      << outcome.err;
  EXPECT_EQ(requests_to(program, USER_SEND).size(), 2u);
  auto rows = journal_rows(program.journal_file());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].platform_id, "staff-0001:first-part");
}

TEST(SendParts, AJournalThatCannotBeWrittenStopsTheRunWithTheCount) {
  const struct {
    int stored_before_failure;
  } cases[] = {{0}, {1}};
  const std::string a = repeat('a', 9000), b = repeat('b', 9000), c = repeat('c', 9000);
  for (const auto& failure : cases) {
    SCOPED_TRACE(failure.stored_before_failure);
    SandboxProgram program;
    // The journal refuses the row of the part after the first `stored_before_failure` ones.
    auto journal = corvel_dingtalk_test::open_journal(program.journal_file());
    const std::string trigger = "CREATE TRIGGER refuse_row BEFORE INSERT ON messages WHEN (SELECT count(*) FROM messages) >= " +
                                std::to_string(failure.stored_before_failure) + " BEGIN SELECT RAISE(ABORT, 'disk full'); END";
    ASSERT_TRUE(journal.execute(trigger.c_str()).has_value());

    auto outcome = program.run({"send", "staff-0001", a + "\n\n" + b + "\n\n" + c});
    EXPECT_EQ(outcome.status, 1);
    const int delivered = failure.stored_before_failure + 1;
    auto sent = sent_messages(program);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(delivered));
    // The part is out: the error says so, so that nobody sends it again.
    EXPECT_EQ(outcome.err, NOTICE + "corvel-dingtalk: storing a message: disk full — the message was delivered (accepted " +
                               sent[delivered - 1]["processQueryKey"].get<std::string>() +
                               ") but is not in the journal (" + std::to_string(delivered) + " of 3 parts delivered)\n");
    EXPECT_EQ(outcome.out, accepted_lines(sent));
    EXPECT_EQ(journal_rows(program.journal_file()).size(), static_cast<std::size_t>(failure.stored_before_failure));
  }
}

TEST(SendParts, AMarkdownLogKeepsItsCodeBlockInEveryPart) {
  SandboxProgram program;
  std::string log = "# Build log\n\n```console\n";
  for (int step = 1; step <= 450; ++step) log += "[12:00] step " + std::to_string(step) + ": cc -c module.cpp ... ok\n";
  log += "```";
  auto outcome = program.run({"send", "--markdown", "staff-0001", log});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  auto sent = sent_messages(program);
  ASSERT_EQ(sent.size(), 3u);
  // The first part is full: the disclosure goes ahead of it on its own.
  EXPECT_EQ(sent[0]["content"], DISCLOSURE);
  const std::string first = Json::parse(sent[1]["msgParam"].get<std::string>())["text"];
  const std::string second = Json::parse(sent[2]["msgParam"].get<std::string>())["text"];
  EXPECT_TRUE(first.starts_with("# Build log\n\n```console\n[12:00] step 1: ")) << first.substr(0, 80);
  EXPECT_TRUE(first.ends_with(" ok\n```")) << first.substr(first.size() - 80);
  EXPECT_TRUE(second.starts_with("```console\n[12:00] step ")) << second.substr(0, 80);
  EXPECT_TRUE(first.substr(0, first.size() - 4) + "\n" + second.substr(11) == log) << "the parts do not give the log back";
}

TEST(SendInput, TextFromStandardInput) {
  SandboxProgram program;
  auto piped = program.run_with_input({"send", "staff-0001", "-"}, "line one\n\nline \"two\" ✓\n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  auto markdown = program.run_with_input({"send", "--markdown", "staff-0001", "-"}, "# From a pipe\nbody");
  ASSERT_EQ(markdown.status, 0) << markdown.err;
  auto sent = sent_messages(program);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["content"], DISCLOSURE + "\n\nline one\n\nline \"two\" ✓\n");
  EXPECT_EQ(Json::parse(sent[1]["msgParam"].get<std::string>()), Json({{"title", "From a pipe"}, {"text", "# From a pipe\nbody"}}));

  const struct {
    std::string input, error;
  } refusals[] = {
      {"", "standard input is empty: nothing to send"},
      {"caf\xc3", "standard input is not valid UTF-8"},
      {std::string(1024 * 1024 + 1, 'x'), "standard input holds more than 1 MiB; send it as a file"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.error);
    auto outcome = program.run_with_input({"send", "staff-0002", "-"}, c.input);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "corvel-dingtalk: " + c.error + "\n");
  }
  auto at_limit = program.run_with_input({"send", "staff-0002", "-"}, std::string(1024 * 1024, 'x'));
  EXPECT_EQ(at_limit.status, 0) << at_limit.err;
  sent = sent_messages(program);
  std::string joined;
  for (std::size_t i = 2; i < sent.size(); ++i) joined += sent[i]["content"].get<std::string>();
  EXPECT_EQ(joined, DISCLOSURE + std::string(1024 * 1024, 'x'));
  expect_no_secret_leaked(program, Tokens::issued);
}

}  // namespace
}  // namespace corvel_dingtalk

// The --json forms of the verbs whose text a script would otherwise have to parse.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "journal/spilled_line.hpp"
#include "program.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Program;
using Json = nlohmann::json;

TEST(JsonForms, AllowListsOneLinePerEntryAndNothingForAnEmptyList) {
  Program program;
  EXPECT_EQ(program.run({"allow", "--json"}).out, "");
  program.run({"allow", "add", "staff-0002", "--role", "contact"});
  program.run({"allow", "add", "staff-0001", "--role", "owner", "--name", "Ann Lee"});
  auto listed = program.run({"allow", "list", "--json"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, R"({"id":"staff-0001","role":"owner","name":"Ann Lee"})" "\n"
                        R"({"id":"staff-0002","role":"contact","name":null})" "\n");
}

TEST(JsonForms, VersionNamesTheProgramAndItsLibraries) {
  Program program;
  const std::string text = program.run({"version"}).out;
  auto json = program.run({"version", "--json"});
  EXPECT_EQ(json.status, 0);
  const Json version = Json::parse(json.out);
  EXPECT_EQ(json.out.substr(0, json.out.find(':')), R"({"version")");
  EXPECT_EQ(text, "corvel-dingtalk " + version["version"].get<std::string>() + "\n" +
                      version["openssl"].get<std::string>() + "\nSQLite " + version["sqlite"].get<std::string>() + "\n");
}

TEST(JsonForms, ImportCountsWhatItPutBack) {
  Program program;
  const comms_adapter::Inbound message{.body = comms_adapter::Text{"hello"},
                                       .from = {.id = "staff-0001", .display = std::nullopt, .is_group = false},
                                       .platform_id = "msgSpilled1",
                                       .at = 1,
                                       .from_me = false};
  auto invocation = program.invocation({"import", "--json", "-"});
  invocation.input = spilled_line(message) + "\n";
  auto first = corvel_test::run(invocation);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, R"({"imported":1,"already_in_journal":0})" "\n");
  EXPECT_EQ(corvel_test::run(invocation).out, R"({"imported":0,"already_in_journal":1})" "\n");
}

}  // namespace
}  // namespace corvel_dingtalk

#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comms_adapter/channel.hpp"
#include "journal/messages.hpp"
#include "journal_fixture.hpp"
#include "postgres_database.hpp"
#include "sandbox_program.hpp"
#include "secret_leak.hpp"

// `fetch` against the sandbox: files the sandbox hands out, messages carrying them in the journal.
namespace corvel_dingtalk_test {

// The names in `directory`, hidden ones included; none when it does not exist.
inline std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

class FetchFixture : public testing::Test {
 protected:
  void TearDown() override { expect_no_secret_leaked(program_, tokens_); }

  // A file the sandbox will hand out; gives its download code.
  std::string file(const std::string& content, const std::string& content_type, nlohmann::json extra = {}) {
    nlohmann::json body{{"content", content}, {"contentType", content_type}};
    if (extra.is_object()) body.update(extra);
    auto reply = program_.sandbox.post_control("files", body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body).at("downloadCode").get<std::string>();
  }

  // Keeps the journal in a database of the test's PostgreSQL server from here on.
  void use_postgres() {
    postgres_ = create_test_database();
    use_postgres_journal(program_, *postgres_);
  }

  void store(const std::string& id, const std::string& body, std::vector<comms_adapter::Attachment> attachments) {
    auto journal = postgres_ ? connect_to_journal(*postgres_) : open_journal(program_.journal_file());
    auto message = inbound({.platform_id = id, .from_id = "staff-0001", .display = "Ann", .body = body, .at = 100});
    message.attachments = std::move(attachments);
    auto stored = corvel_dingtalk::store_message(journal, message);
    ASSERT_TRUE(stored.has_value() && *stored);
  }

  // A message `id` carrying one file `name` of `content`.
  void store_file(const std::string& id, const std::string& name, const std::string& content) {
    store(id, "[file: " + name + "]", {{comms_adapter::Attachment::Kind::File, file(content, "application/pdf"), name}});
  }

  std::filesystem::path files_dir() const { return program_.fleet / "var" / "dingtalk" / "files"; }

  SandboxProgram program_;
  Tokens tokens_ = Tokens::issued;
  std::optional<std::string> postgres_;
};

}  // namespace corvel_dingtalk_test

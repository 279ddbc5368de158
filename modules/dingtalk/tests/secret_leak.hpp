#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvel_test/temp_dir.hpp"
#include "sandbox_program.hpp"

// The check every test that hands the program credentials ends with: neither the client secret nor
// any access token or stream ticket DingTalk issued may be written anywhere the program writes.
namespace corvel_dingtalk_test {

// What the test's runs got from the token exchange, said by the test itself: a check that found no
// token because the sandbox's record could not be read would otherwise pass without looking.
enum class Tokens { issued, none };

// A value that must not leak, and the name a failure calls it by: never the value itself.
struct Secret {
  std::string name;
  std::string value;
};

// A place the program may have written to, and the name a failure calls it by.
struct Place {
  std::string name;
  std::string bytes;
};

// The string `key` of every JSON answer the sandbox gave on `path`, scripted answers included.
inline std::vector<std::string> answered(const SandboxProgram& program, std::string_view path, const char* key) {
  std::vector<std::string> values;
  const auto record = nlohmann::json::parse(program.requests());
  for (const auto& request : record.at("requests")) {
    if (request.at("path") != path || request.at("status") != 200) continue;
    const auto answer = nlohmann::json::parse(request.at("answer").get<std::string>(), nullptr, false);
    if (answer.is_object() && answer.contains(key) && answer[key].is_string()) {
      values.push_back(answer[key].get<std::string>());
    }
  }
  return values;
}

// The access tokens the sandbox issued.
inline std::vector<std::string> issued_tokens(const SandboxProgram& program) {
  return answered(program, "/v1.0/oauth2/accessToken", "accessToken");
}

// The sandbox's client secret, the one the program was given when a test changed it, and the tokens.
inline std::vector<Secret> secrets_of(const SandboxProgram& program, const std::vector<std::string>& tokens) {
  std::vector<Secret> secrets{{"the sandbox's client secret", program.client_secret}};
  if (auto given = program.env.find("DINGTALK_CLIENT_SECRET");
      given != program.env.end() && !given->second.empty() && given->second != program.client_secret) {
    secrets.push_back({"the client secret the program was given", given->second});
  }
  for (const auto& [name, value] : program.other_secrets) secrets.push_back({name, value});
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    secrets.push_back({"access token " + std::to_string(i + 1) + " of " + std::to_string(tokens.size()), tokens[i]});
  }
  // A stream ticket opens the robot's socket to whoever holds it, until it is used.
  const auto tickets = answered(program, "/v1.0/gateway/connections/open", "ticket");
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    secrets.push_back({"stream ticket " + std::to_string(i + 1) + " of " + std::to_string(tickets.size()), tickets[i]});
  }
  return secrets;
}

// Everything the runs printed, and every regular file under HOME and the fleet home read as bytes:
// the journal with its -wal and -shm files, the allowlist, the disclosure ledger and anything else.
inline std::vector<Place> places_written(const SandboxProgram& program) {
  std::vector<Place> places;
  for (std::size_t run = 0; run < program.outcomes.size(); ++run) {
    const std::string which = " of run " + std::to_string(run + 1);
    places.push_back({"standard output" + which, program.outcomes[run].out});
    places.push_back({"standard error" + which, program.outcomes[run].err});
  }
  for (const auto& tree : {program.home, program.fleet}) {
    std::error_code missing;  // a tree the runs never created has nothing to leak into
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree, missing)) {
      if (!entry.is_regular_file()) continue;
      places.push_back({"file " + entry.path().lexically_relative(program.root.path()).string(),
                        corvel_test::read_file(entry.path())});
    }
  }
  return places;
}

inline void expect_no_secret_leaked(const SandboxProgram& program, Tokens expected) {
  const auto tokens = issued_tokens(program);
  if (expected == Tokens::issued) {
    EXPECT_FALSE(tokens.empty()) << "the sandbox issued no access token, so none could be looked for";
  } else {
    EXPECT_TRUE(tokens.empty()) << "the sandbox issued " << tokens.size() << " access token(s) where none was expected";
  }
  const auto places = places_written(program);
  for (const auto& secret : secrets_of(program, tokens)) {
    for (const auto& place : places) {
      if (place.bytes.contains(secret.value)) ADD_FAILURE() << secret.name << " appears in " << place.name;
    }
  }
}

}  // namespace corvel_dingtalk_test

#pragma once

#include <gtest/gtest.h>

#include <string>

#include "journal_fixture.hpp"
#include "listen_fixture.hpp"
#include "postgres_database.hpp"

// Listeners against the sandbox on both journals, by the test's parameter: "sqlite" (the file
// under the fleet home) or "postgres" (a database of its own on the test server).
namespace corvel_dingtalk_test {

class ListenOnBothJournals : public Listen, public testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      uri_ = create_test_database();
      use_postgres_journal(program_, uri_);
    }
  }
  // A connection of the test's own to the journal.
  corvel_dingtalk::sql::Database journal() {
    return uri_.empty() ? open_journal(program_.journal_file()) : connect_to_journal(uri_);
  }
  bool on_postgres() const { return !uri_.empty(); }

  std::string uri_;
};

}  // namespace corvel_dingtalk_test

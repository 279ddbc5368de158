#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

// A listener's journal relay. A run that opens a PostgreSQL journal of its own pays for loading the
// client library and for a new server session with its login, several times what the run's own
// statements cost; `inbox`, polled by the dispatch loop, pays it at every poll. A listener runs all
// day on the host and has the database at hand, so it keeps a few connections open and lends one to
// each run that asks on its Unix socket, for as long as the run keeps the session (relay_client.hpp).
//
// Only runs of the listener's own user are served (the peer's credentials are checked, the socket
// lies in the fleet home's private directory), and only for the database the listener itself
// uses: the run sends a digest of its connection settings, never the settings.
//
// A lent connection comes back to the relay clean: a transaction left open is rolled back and the
// session's settings are discarded.
namespace corvel_dingtalk::relay {

class JournalRelay {
 public:
  // Serves at "{directory}/{pid}.sock" the database `conninfo` names, each statement bounded by
  // `patience_seconds`. Sockets in `directory` that nobody listens on any more are removed.
  static std::expected<std::unique_ptr<JournalRelay>, std::string> start(const std::filesystem::path& directory,
                                                                         const std::string& conninfo,
                                                                         int patience_seconds);

  // Stops taking runs and closes the socket; each session ends once its statement under way has
  // (waited for at most two seconds, then left to finish alone).
  ~JournalRelay();

  JournalRelay(const JournalRelay&) = delete;
  JournalRelay& operator=(const JournalRelay&) = delete;

  struct State;

 private:
  explicit JournalRelay(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread accepting_;
};

}  // namespace corvel_dingtalk::relay

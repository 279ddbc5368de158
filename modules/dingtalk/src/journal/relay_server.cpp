#include "journal/relay_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "comms_adapter/files.hpp"
#include "journal/postgres_engine.hpp"
#include "journal/relay_call.hpp"
#include "journal/relay_wire.hpp"

namespace corvel_dingtalk::relay {

namespace {

// Connections kept open between runs: the dispatch loop's `inbox`, a `send` and a `recent` at once.
constexpr std::size_t IDLE_CONNECTIONS = 4;
// Runs served at once; one more is told to connect on its own.
constexpr std::size_t MOST_SESSIONS = 32;
// How long a run that connected has to say hello.
constexpr std::chrono::seconds HELLO_WAIT{5};
// How long a stop waits for the sessions under way.
constexpr std::chrono::seconds STOP_WAIT{2};
// How long the relay stops taking runs when it has no descriptor left for one.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

}  // namespace

struct JournalRelay::State {
  std::filesystem::path socket_path;
  std::string conninfo;
  std::string key;
  std::string name;
  int patience_seconds = 0;
  int listening = -1;
  int wake[2] = {-1, -1};  // written to once, to stop the accepting thread

  std::mutex mutex;
  std::condition_variable sessions_ended;
  std::vector<sql::Database> idle;
  std::set<int> sessions;  // their sockets
  bool stopping = false;

  ~State() {
    for (int descriptor : {listening, wake[0], wake[1]}) {
      if (descriptor >= 0) close(descriptor);
    }
  }

  std::expected<sql::Database, std::string> take() {
    {
      const std::scoped_lock lock(mutex);
      if (!idle.empty()) {
        sql::Database database = std::move(idle.back());
        idle.pop_back();
        return database;
      }
    }
    return sql::open_postgres(conninfo, patience_seconds);
  }

  // Kept for the next run once it is as a new connection would be; dropped when it cannot be made
  // so, or when enough are kept.
  void give_back(sql::Database database) {
    if (database.in_transaction() && !database.execute("ROLLBACK")) return;
    if (!database.execute("DISCARD ALL")) return;
    database.set_busy_timeout(0);  // the connection's own bounds again
    const std::scoped_lock lock(mutex);
    if (!stopping && idle.size() < IDLE_CONNECTIONS) idle.push_back(std::move(database));
  }
};

namespace {

using State = JournalRelay::State;

Deadline in(std::chrono::seconds wait) { return std::chrono::steady_clock::now() + wait; }

void serve(State& state, int socket) {
  auto hello = receive_request(socket, in(HELLO_WAIT));
  if (!hello) return;
  Reply greeting;
  std::optional<sql::Database> database;
  if (hello->call != Call::Hello || hello->number != PROTOCOL_VERSION || hello->text != state.key) {
    greeting.error = "this relay serves another journal";
  } else if (auto taken = state.take(); !taken) {
    greeting.error = std::move(taken.error());
  } else {
    database.emplace(std::move(*taken));
    greeting.text = state.name;
  }
  const std::chrono::seconds patience(state.patience_seconds);
  if (!send_reply(socket, greeting, in(patience)) || !database) return;
  // Waits for the run's next call as long as the run keeps the session; a stop shuts the socket.
  for (auto request = receive_request(socket, std::nullopt); request && request->call != Call::Hello;
       request = receive_request(socket, std::nullopt)) {
    if (!send_reply(socket, answer(*database, *request), in(patience))) break;
  }
  state.give_back(std::move(*database));
}

void run_session(std::shared_ptr<State> state, int socket) {
  serve(*state, socket);
  {
    // Out of the set before it is closed, so that a stop never shuts a descriptor reused since.
    const std::scoped_lock lock(state->mutex);
    state->sessions.erase(socket);
    state->sessions_ended.notify_all();
  }
  close(socket);
}

void accept_runs(const std::shared_ptr<State>& state) {
  for (;;) {
    pollfd watched[2] = {{.fd = state->listening, .events = POLLIN, .revents = 0},
                         {.fd = state->wake[0], .events = POLLIN, .revents = 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    const int socket = accept(state->listening, nullptr, nullptr);
    if (socket < 0) {
      // Out of descriptors or memory, the pending run stays pending: waiting a moment keeps this
      // loop from spinning on it. Its hello times out and it connects on its own.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(ACCEPT_PAUSE);
      }
      continue;
    }
    (void)fcntl(socket, F_SETFD, FD_CLOEXEC);
    const std::scoped_lock lock(state->mutex);
    if (!peer_is_this_user(socket) || state->sessions.size() >= MOST_SESSIONS) {
      close(socket);  // a run turned away connects on its own
      continue;
    }
    state->sessions.insert(socket);
    // Detached: a session whose statement outlasts a stop finishes alone, holding the state.
    std::thread(run_session, state, socket).detach();
  }
}

// Sockets of listeners that have ended: nobody answers there any more.
void remove_abandoned_sockets(const std::filesystem::path& directory) {
  for (const auto& path : relay_sockets(directory)) {
    if (auto socket = connect_to(path)) {
      close(*socket);
    } else {
      std::error_code error;
      std::filesystem::remove(path, error);
    }
  }
}

}  // namespace

std::expected<std::unique_ptr<JournalRelay>, std::string> JournalRelay::start(const std::filesystem::path& directory,
                                                                              const std::string& conninfo,
                                                                              int patience_seconds) {
  if (auto made = comms_adapter::files::create_private_directory(directory); !made) {
    return std::unexpected("creating " + directory.string() + ": " + made.error());
  }
  remove_abandoned_sockets(directory);
  auto state = std::make_shared<State>();
  state->socket_path = relay_socket(directory, getpid());
  state->conninfo = conninfo;
  state->key = journal_key(conninfo);
  state->name = sql::describe_postgres(conninfo);
  state->patience_seconds = patience_seconds;
  // Before the socket, so that a failure leaves no socket behind.
  if (pipe(state->wake) != 0) return std::unexpected(std::string("making a pipe: ") + std::strerror(errno));
  for (int descriptor : state->wake) (void)fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  std::error_code error;
  std::filesystem::remove(state->socket_path, error);  // left by an earlier process with this pid
  auto listening = listen_at(state->socket_path);
  if (!listening) return std::unexpected(std::move(listening.error()));
  state->listening = *listening;
  return std::unique_ptr<JournalRelay>(new JournalRelay(std::move(state)));
}

JournalRelay::JournalRelay(std::shared_ptr<State> state)
    : state_(std::move(state)), accepting_([state = state_] { accept_runs(state); }) {}

JournalRelay::~JournalRelay() {
  std::error_code error;
  std::filesystem::remove(state_->socket_path, error);
  (void)!write(state_->wake[1], "x", 1);
  accepting_.join();
  // Closed now, not with the state that sessions still under way hold: a run that connected last
  // is told at once that nobody will answer.
  close(std::exchange(state_->listening, -1));
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->idle.clear();
  for (int socket : state_->sessions) shutdown(socket, SHUT_RDWR);
  state_->sessions_ended.wait_for(lock, STOP_WAIT, [this] { return state_->sessions.empty(); });
}

}  // namespace corvel_dingtalk::relay

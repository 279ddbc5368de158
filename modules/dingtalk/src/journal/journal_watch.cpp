#include "journal/journal_watch.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#ifdef CORVEL_HAVE_INOTIFY
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "corvel_platform/descriptors.hpp"
#include "journal/file_identity.hpp"

namespace corvel_dingtalk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<int, 2> STOP_SIGNALS{SIGINT, SIGTERM};

// A change is seen at the first write of a commit, which can come before the commit is visible to
// readers (the log is synced, then the index in shared memory is updated, which no file event
// reports). So after each change the journal counts as changed again 1, 3, 7, … ms later, the
// steps doubling, until LAST_RECHECK. The first recheck is soon: a commit is visible a fraction of
// a millisecond after its last write on a quiet disk, and with a first step of 10 ms nearly every
// message waited those 10 ms; a look costs one small query.
constexpr auto FIRST_RECHECK = std::chrono::milliseconds(1);
constexpr auto LAST_RECHECK = std::chrono::milliseconds(1280);

// How often the watch makes sure it still watches the journal's folder and file: a folder moved
// away, or a journal replaced under its name, sends no event to the watch of the old one.
constexpr auto IDENTITY_CHECK = std::chrono::seconds(1);

// The write end of the pipe the stop signals are written to: a signal handler can do no more.
int stop_pipe_write = -1;

extern "C" void note_stop(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!write(stop_pipe_write, &byte, 1);
  errno = saved;
}

std::string failure(const char* step) { return std::string("watching the journal: ") + step + ": " + std::strerror(errno); }

}  // namespace

// The folder and the file a journal path names now.
struct Whereabouts {
  FileIdentity folder;
  FileIdentity journal;

  static Whereabouts of(const std::filesystem::path& journal) {
    return {identity_of(journal.parent_path()), identity_of(journal)};
  }
  friend bool operator==(const Whereabouts&, const Whereabouts&) = default;
};

struct JournalWatch::State {
  std::filesystem::path journal;
  std::filesystem::path wal;
  Whereabouts watched;
  Clock::time_point identity_check_at;
  int stop_pipe[2] = {-1, -1};
  bool stopped = false;
  std::optional<Clock::time_point> recheck_at;
  std::chrono::milliseconds recheck_step = FIRST_RECHECK;
  bool takes_signals = false;
  std::array<struct sigaction, STOP_SIGNALS.size()> previous{};
#ifdef CORVEL_HAVE_INOTIFY
  int changes = -1;  // inotify
  int folder_watch = -1;
#else
  // What the log looked like at the last look: a commit grows it or, once it has been reset,
  // writes it again from the start (a new modification time).
  struct Look {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written{};
    bool operator==(const Look&) const = default;
  } last;
#endif

  ~State() {
    if (takes_signals) {
      for (std::size_t i = 0; i < STOP_SIGNALS.size(); ++i) sigaction(STOP_SIGNALS[i], &previous[i], nullptr);
      stop_pipe_write = -1;
    }
    for (int fd : stop_pipe) {
      if (fd >= 0) close(fd);
    }
#ifdef CORVEL_HAVE_INOTIFY
    if (changes >= 0) close(changes);
#endif
  }

  // Whether the journal changed; reads everything the kernel queued, without waiting.
  bool take_changes() {
#ifdef CORVEL_HAVE_INOTIFY
    alignas(inotify_event) char events[4096];
    bool changed = false;
    for (ssize_t got; (got = read(changes, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        const std::string_view name(event->len ? event->name : "");
        if (name == wal.filename().string() || name == journal.filename().string()) changed = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return changed;
#else
    std::error_code missing;  // a log not there (yet) looks the same at every look
    const Look now{std::filesystem::file_size(wal, missing), std::filesystem::last_write_time(wal, missing)};
    const bool changed = now != last;
    last = now;
    return changed;
#endif
  }

  // Watches the folder the journal's path names now (none while there is none).
  bool arm() {
    watched = Whereabouts::of(journal);
#ifdef CORVEL_HAVE_INOTIFY
    if (folder_watch >= 0) inotify_rm_watch(changes, folder_watch);
    folder_watch = inotify_add_watch(changes, journal.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
    return folder_watch >= 0 || errno == ENOENT;
#else
    return true;
#endif
  }

  // Whether the journal's folder or file is another than the one watched; if so, watches the new one.
  bool moved(Clock::time_point now) {
    if (now < identity_check_at) return false;
    identity_check_at = now + IDENTITY_CHECK;
    if (Whereabouts::of(journal) == watched) return false;
    (void)arm();  // a folder that cannot be watched now is tried again at the next check
    return true;
  }

  bool take_stop() {
    char bytes[16];
    bool requested = false;
    while (read(stop_pipe[0], bytes, sizeof bytes) > 0) requested = true;
    return requested;
  }
};

std::expected<JournalWatch, std::string> JournalWatch::open(const std::filesystem::path& journal, Stops stops) {
  auto state = std::make_unique<State>();
  state->journal = journal;
  state->wal = journal.string() + "-wal";
  state->identity_check_at = Clock::now() + IDENTITY_CHECK;
  if (corvel_platform::open_pipe(state->stop_pipe, true) != 0) return std::unexpected(failure("pipe"));
#ifdef CORVEL_HAVE_INOTIFY
  state->changes = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->changes < 0) return std::unexpected(failure("inotify"));
  if (!state->arm() || state->folder_watch < 0) return std::unexpected(failure(journal.parent_path().c_str()));
#else
  state->arm();
  state->take_changes();  // the state to compare with
#endif
  if (stops == Stops::BySignals) {
    state->takes_signals = true;
    stop_pipe_write = state->stop_pipe[1];
    struct sigaction stop {};
    stop.sa_handler = note_stop;
    sigemptyset(&stop.sa_mask);
    for (std::size_t i = 0; i < STOP_SIGNALS.size(); ++i) sigaction(STOP_SIGNALS[i], &stop, &state->previous[i]);
  }
  return JournalWatch(std::move(state));
}

void JournalWatch::request_stop() {
  const char byte = 1;
  (void)!write(state_->stop_pipe[1], &byte, 1);
}

JournalWatch::JournalWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
JournalWatch::JournalWatch(JournalWatch&&) noexcept = default;
JournalWatch& JournalWatch::operator=(JournalWatch&&) noexcept = default;
JournalWatch::~JournalWatch() = default;

JournalWatch::Woken JournalWatch::wait_until(Clock::time_point deadline, int also) {
#ifdef CORVEL_HAVE_INOTIFY
  const int changes = state_->changes;
  constexpr auto LOOK_EVERY = std::chrono::milliseconds::max();
#else
  const int changes = -1;  // poll ignores a negative descriptor
  constexpr auto LOOK_EVERY = std::chrono::milliseconds(50);
#endif
  State& state = *state_;
  for (;;) {
    if (state.stopped || state.take_stop()) {
      state.stopped = true;
      return Woken::Stopped;
    }
    const auto now = Clock::now();
    if (state.take_changes() || state.moved(now)) {
      state.recheck_step = FIRST_RECHECK;
      state.recheck_at = now + state.recheck_step;
      return Woken::Changed;
    }
    if (state.recheck_at && now >= *state.recheck_at) {
      state.recheck_step *= 2;
      state.recheck_at = state.recheck_step > LAST_RECHECK ? std::nullopt : std::optional(now + state.recheck_step);
      return Woken::Changed;
    }
    if (now >= deadline) return Woken::TimedOut;
    auto timeout = std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), LOOK_EVERY);
    if (state.recheck_at) {
      timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(*state.recheck_at - now));
    }
    timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(state.identity_check_at - now));
    std::array<pollfd, 3> watched{{{state.stop_pipe[0], POLLIN, 0}, {changes, POLLIN, 0}, {also, POLLIN, 0}}};
    if (poll(watched.data(), watched.size(), static_cast<int>(timeout.count())) < 0 && errno != EINTR) {
      return Woken::TimedOut;
    }
    if (watched[2].revents != 0 && watched[0].revents == 0) return Woken::Changed;
  }
}

}  // namespace corvel_dingtalk

#include "card_call_budget.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>
#include <thread>

#include "comms_adapter/clock.hpp"
#include "logging.hpp"
#include "open_directory.hpp"

namespace corvel_dingtalk {
namespace {

constexpr std::int64_t INTERVAL_MS = 1000 / FLEET_CARD_CALLS_PER_SECOND;

// Closes the descriptor, which also lets the lock go.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool lock_within(int fd, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::int64_t read_free_ms(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  std::int64_t value = 0;
  if (got > 0) std::from_chars(text, text + got, value);
  return value;
}

void write_free_ms(int fd, std::int64_t value) {
  const std::string text = std::to_string(value) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

// The budget's file, never through a link another account left there; a file that cannot be used
// is said once a run, and the calls go unbudgeted.
int open_budget(const std::filesystem::path& file) {
  static std::atomic<bool> said{false};
  auto folder = open_directory(file.parent_path(), FolderOwner::ThisAccount);
  auto opened = folder ? open_own_file(*folder, file.filename().string()) : std::unexpected(folder.error());
  if (opened) return *opened;
  if (!said.exchange(true)) {
    log().warn("{}: {}; the fleet's card-call budget is not kept", file.string(), opened.error());
  }
  return -1;
}

}  // namespace

Turn take_turn(std::int64_t free_ms, std::int64_t now_ms) {
  const std::int64_t max_wait = CardCallBudget::MAX_TURN_WAIT.count();
  if (free_ms > now_ms + max_wait + INTERVAL_MS) free_ms = now_ms;
  const std::int64_t start = std::clamp(free_ms, now_ms, now_ms + max_wait);
  return Turn{start - now_ms, start + INTERVAL_MS};
}

std::chrono::milliseconds CardCallBudget::reserve() const {
  const Descriptor budget{open_budget(file_)};
  if (budget.fd < 0 || !lock_within(budget.fd, LOCK_WAIT)) return std::chrono::milliseconds{0};
  const Turn turn = take_turn(read_free_ms(budget.fd), comms_adapter::epoch_millis());
  write_free_ms(budget.fd, turn.next_free_ms);
  return std::chrono::milliseconds{turn.wait_ms};
}

}  // namespace corvel_dingtalk

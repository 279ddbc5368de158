#include "streamed_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "corvel_core/text.hpp"
#include "corvel_platform/descriptors.hpp"
#include "message_input.hpp"

namespace corvel_dingtalk {
namespace {

// How many bytes the UTF-8 sequence led by `lead` has; 1 for what cannot lead one (the check of
// the whole text then refuses it).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf7) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// Where the last whole character of `bytes` ends, looking back no further than `from`.
std::size_t whole_end(std::string_view bytes, std::size_t from) {
  for (std::size_t i = bytes.size(), back = 0; i > from && back < 4; ++back) {
    --i;
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if ((byte & 0xc0) == 0x80) continue;
    return bytes.size() - i < sequence_length(byte) ? i : bytes.size();
  }
  return bytes.size();
}

}  // namespace

StreamedInput::StreamedInput(std::function<void()> changed) : changed_(std::move(changed)) {
  if (corvel_platform::open_pipe(stop_pipe_) != 0) {
    finish(std::string("reading standard input: ") + std::strerror(errno));
    return;
  }
  reader_ = std::thread([this] { read_all(); });
}

StreamedInput::~StreamedInput() {
  stop_reading();
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void StreamedInput::stop_reading() {
  if (stop_pipe_[1] >= 0) {
    const char stop = 's';
    (void)!::write(stop_pipe_[1], &stop, 1);
  }
  if (reader_.joinable()) reader_.join();
}

void StreamedInput::close() {
  stop_reading();
  // Descriptor 0 is left naming /dev/null rather than free, so that nothing opened later takes
  // it for standard input.
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing >= 0) {
    ::dup2(nothing, STDIN_FILENO);
    ::close(nothing);
  } else {
    ::close(STDIN_FILENO);
  }
}

void StreamedInput::read_all() {
  // Stop signals belong to the verb's own wait, never to this thread.
  sigset_t stops;
  sigemptyset(&stops);
  for (int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, stop);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return finish(std::string("reading standard input: ") + std::strerror(errno));
    }
    if (fds[1].revents != 0) return;
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return finish(std::string("reading standard input: ") + std::strerror(errno));
    if (got == 0) return finish(std::nullopt);
    if (!take(buffer, static_cast<std::size_t>(got))) return;
  }
}

bool StreamedInput::take(const char* bytes, std::size_t size) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    if (bytes_.size() + size > STANDARD_INPUT_LIMIT) {
      size = STANDARD_INPUT_LIMIT - bytes_.size();
      error = "standard input holds more than 1 MiB; send it as a file";
    }
    bytes_.append(bytes, size);
    const std::size_t end = whole_end(bytes_, whole_);
    if (!corvel_core::text::is_valid_utf8(std::string_view(bytes_).substr(whole_, end - whole_))) {
      error = "standard input is not valid UTF-8";
    } else if (end != whole_) {
      whole_ = end;
      ++version_;
    }
  }
  if (error) {
    finish(std::move(error));
    return false;
  }
  changed_();
  return true;
}

void StreamedInput::finish(std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    if (!error && whole_ != bytes_.size()) error = "standard input is not valid UTF-8";
    if (!error && bytes_.empty()) error = "standard input is empty: nothing to send";
    ended_ = true;
    error_ = std::move(error);
    ++version_;
  }
  changed_();
}

StreamedInput::Snapshot StreamedInput::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{bytes_.substr(0, whole_), version_, ended_, error_};
}

std::uint64_t StreamedInput::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

bool StreamedInput::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace corvel_dingtalk

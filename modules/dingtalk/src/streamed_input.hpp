#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corvel_dingtalk {

// Standard input read as it arrives, on a thread of its own, for a verb that acts on the text
// while it is being written. The rules are message_text's: UTF-8, at most STANDARD_INPUT_LIMIT
// bytes, not empty. Only whole characters are ever handed out, so a character split between two
// reads never shows half-way.
class StreamedInput {
 public:
  struct Snapshot {
    std::string text;                  // everything read so far, up to the last whole character
    std::uint64_t version = 0;         // grows with every change of `text`
    bool ended = false;                // the input is over: at its end, or broken
    std::optional<std::string> error;  // why the input broke ("standard input is not valid UTF-8")
  };

  // Starts reading; `changed` is called on the reading thread after every change.
  explicit StreamedInput(std::function<void()> changed);
  // Stops reading (a read under way is abandoned) and joins the thread.
  ~StreamedInput();
  StreamedInput(const StreamedInput&) = delete;
  StreamedInput& operator=(const StreamedInput&) = delete;

  // Stops reading (a read under way is abandoned), joins the thread and closes standard input, so
  // that whoever writes to it gets a broken pipe (when no other process holds it open).
  void close();

  Snapshot snapshot() const;
  std::uint64_t version() const;
  bool ended() const;

 private:
  void stop_reading();
  void read_all();
  // Appends `bytes`; false when the input is broken by them.
  bool take(const char* bytes, std::size_t size);
  void finish(std::optional<std::string> error);

  std::function<void()> changed_;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::string bytes_;         // all that was read
  std::size_t whole_ = 0;     // how much of bytes_ is whole, checked characters
  std::uint64_t version_ = 0;
  bool ended_ = false;
  std::optional<std::string> error_;
  std::thread reader_;
};

}  // namespace corvel_dingtalk

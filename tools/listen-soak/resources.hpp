#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace listen_soak {

// One look at a running process through /proc.
struct Sample {
  double seconds = 0;  // since the process connected
  unsigned descriptors = 0;
  unsigned threads = 0;
  std::uint64_t rss_kib = 0;
};

// AddressSanitizer keeps freed memory in a quarantine (256 MiB by default), so a sanitized
// listen's RSS grows with its traffic whatever it frees; its RSS is then reported, not judged. The
// soak is built with the same flags as the listen it runs.
// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, clang as a feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LISTEN_SOAK_ADDRESS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LISTEN_SOAK_ADDRESS_SANITIZED 1
#endif

constexpr bool rss_judged() {
#if defined(LISTEN_SOAK_ADDRESS_SANITIZED)
  return false;
#else
  return true;
#endif
}

// Nothing when the process is gone or already a zombie (which has no resident memory left).
std::optional<Sample> sample_process(pid_t pid, double seconds);

// The samples of one listen process, and whether anything grew. A process's first seconds set
// what it may use: later samples may not exceed their maximum by more than small allowances.
class ResourceTrack {
 public:
  explicit ResourceTrack(int process) : process_(process) {}

  void add(const Sample& sample) { samples_.push_back(sample); }
  int process() const { return process_; }
  // Seconds between its first and last sample.
  double span() const { return samples_.empty() ? 0 : samples_.back().seconds - samples_.front().seconds; }

  // One text per figure that grew past its allowance; empty when everything stayed flat.
  std::vector<std::string> growth() const;
  // Samples, span, descriptors, threads and RSS (first, min, max, last) on one line.
  std::string describe() const;

 private:
  struct Baseline {
    unsigned descriptors = 0;
    unsigned threads = 0;
    std::uint64_t rss_kib = 0;
  };
  Baseline baseline() const;

  int process_;
  std::vector<Sample> samples_;
};

}  // namespace listen_soak

#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvel_dingtalk {

// A write to standard output that failed part-way: why ("writing to standard output: {reason}"),
// and how many bytes of the text had gone out before.
struct OutputFailure {
  std::string error;
  std::size_t written = 0;
};

// Writes `text` to standard output whole (after anything the C library still buffers for it), so
// the caller knows the bytes left the process before it records them as delivered. A write that
// a signal interrupts is taken up again where it stopped.
std::expected<void, OutputFailure> write_all_standard_output(std::string_view text);

// The same, for callers that only need the error.
std::expected<void, std::string> write_standard_output(std::string_view text);

// Ends the process's report: what is buffered goes out, and standard output is then the null
// device, so that a reader waiting for the end of the output (a pipe, `$(…)`) has it now, while
// the process finishes work that prints nothing there.
void end_standard_output();

// "corvel-dingtalk: warning: {text}" as a line of standard error: what went wrong beside a verb
// whose outcome it does not change.
void warn(std::string_view text);

}  // namespace corvel_dingtalk

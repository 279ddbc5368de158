// The data of a card callback frame (a tap on a card's button), read strictly: either a callback
// with a card, a tapper and at least one action, or a one-line error.

#include "comms_adapter/dingtalk/wire.hpp"
#include "fuzz_input.hpp"

namespace wire = comms_adapter::dingtalk::wire;
using corvel_fuzz::is_one_line;
using corvel_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvel_fuzz::as_text(data, size);
  const auto callback = wire::CardCallback::parse(text);
  if (!callback) {
    require(is_one_line(callback.error()), "a card callback's error is one line");
    return 0;
  }
  require(!callback->out_track_id.empty(), "a tap names its card");
  require(!callback->user_id.empty(), "a tap names who tapped");
  require(!callback->action_ids.empty(), "a tap names an action");
  require(wire::CardCallback::parse(text) == callback, "reading the same text again gives the same tap");
  return 0;
}

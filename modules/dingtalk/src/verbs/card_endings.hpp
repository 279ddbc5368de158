#pragma once

#include <string>
#include <string_view>

// The last lines of a streamed card that did not end with its answer, whoever finishes it: the
// run that writes it, or a listener that finishes the card of a run that is gone.
namespace corvel_dingtalk {

// A card finished as failed says where and why the answer broke off.
inline std::string broke_off(std::string_view why) {
  return "\n\n[the answer broke off here: " + std::string(why) + "]";
}

// A card the person stopped with its stop button.
inline constexpr std::string_view STOPPED_MARK = "\n\n[stopped]";

}  // namespace corvel_dingtalk

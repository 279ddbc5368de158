#include "verbs/listen_taps.hpp"

#include <string>
#include <utility>

#include "logging.hpp"
#include "pane_text.hpp"

namespace corvel_dingtalk {

void take_card_taps(comms_adapter::dingtalk::DingTalkChannel& channel) {
  auto taps = channel.take_taps();
  if (taps.empty()) return;
  std::vector<comms_adapter::dingtalk::Receipt> receipts;
  receipts.reserve(taps.size());
  for (auto& [tap, receipt] : taps) {
    log().warn("a tap on card {} by {} ({}): no question waits for it", pane_name(tap.out_track_id),
               pane_name(tap.user_id), pane_name(tap.action_ids.front()));
    receipts.push_back(std::move(receipt));
  }
  channel.acknowledge(std::move(receipts));
}

}  // namespace corvel_dingtalk

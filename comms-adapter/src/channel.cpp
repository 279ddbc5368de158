#include "comms_adapter/channel.hpp"

#include <type_traits>

#include "dingtalk/utf8_characters.hpp"
#include "dingtalk/white_space.hpp"

namespace comms_adapter {

std::string Quote::excerpt(std::string_view text) {
  text = dingtalk::wire::trim_white_space(text);
  if (dingtalk::first_characters(text, EXCERPT_LIMIT).size() == text.size()) return std::string(text);
  return std::string(dingtalk::first_characters(text, EXCERPT_LIMIT - 1)) + "…";
}

std::string_view kind_name(Attachment::Kind kind) {
  switch (kind) {
    case Attachment::Kind::Picture:
      return "picture";
    case Attachment::Kind::Audio:
      return "audio";
    case Attachment::Kind::Video:
      return "video";
    case Attachment::Kind::File:
      break;
  }
  return "file";
}

std::string Error::render() const {
  switch (kind_) {
    case Kind::Transport:
      return "transport: " + detail_;
    case Kind::Auth:
      return "auth: " + detail_;
    case Kind::Unsupported:
      return "this channel cannot do that: " + detail_;
    case Kind::Rejected:
      return "rejected by the platform: " + detail_;
    case Kind::Other:
      break;
  }
  return detail_;
}

std::expected<void, Error> Capabilities::permits(const Outbound& outbound) const {
  if (outbound.to.is_group && !groups) {
    return std::unexpected(Error::unsupported("this channel cannot address groups"));
  }
  return std::visit(
      [this](const auto& body) -> std::expected<void, Error> {
        using B = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<B, Text>) {
          if (!text) return std::unexpected(Error::unsupported("this channel cannot send text"));
        } else if constexpr (std::is_same_v<B, Template>) {
          if (!templates) return std::unexpected(Error::unsupported("this channel has no template support"));
        } else {
          static_assert(std::is_same_v<B, Media>);
          if (!media) return std::unexpected(Error::unsupported("this channel cannot send media"));
        }
        return {};
      },
      outbound.body);
}

}  // namespace comms_adapter

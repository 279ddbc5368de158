#include "comms_adapter/dingtalk/stream.hpp"

#include "socket_task.hpp"

#include <string>

namespace comms_adapter::dingtalk {
namespace {

StreamOptions stream_options_for(const ApiOptions& api) {
  StreamOptions stream;
  stream.ca_file = api.ca_file;
  stream.proxies = api.proxies;
  return stream;
}

std::shared_ptr<Api> api_from(std::string client_id, std::string client_secret, ApiOptions options) {
  return std::make_shared<Api>(std::move(client_id), std::move(client_secret), std::move(options));
}

}  // namespace

DingTalkChannel::DingTalkChannel(std::string client_id, std::string client_secret, Acknowledge acknowledge) {
  ApiOptions options = ApiOptions::from_environment();
  stream_ = stream_options_for(options);
  stream_.acknowledge = acknowledge;
  api_ = api_from(std::move(client_id), std::move(client_secret), std::move(options));
  shared_ = std::make_shared<Shared>();
}

DingTalkChannel::DingTalkChannel(std::shared_ptr<Api> api, StreamOptions stream)
    : api_(std::move(api)), shared_(std::make_shared<Shared>()), stream_(std::move(stream)) {}

DingTalkChannel::~DingTalkChannel() = default;
DingTalkChannel::DingTalkChannel(DingTalkChannel&&) noexcept = default;
DingTalkChannel& DingTalkChannel::operator=(DingTalkChannel&&) noexcept = default;

void DingTalkChannel::connect() {
  task_.reset();
  task_ = std::make_unique<SocketTask>(api_, shared_, stream_);
}

void DingTalkChannel::disconnect() { task_.reset(); }

void DingTalkChannel::acknowledge(std::vector<Receipt> receipts) {
  if (task_) task_->acknowledge(std::move(receipts));
}

void DingTalkChannel::on_change(std::function<void()> waker) { shared_->set_waker(std::move(waker)); }

void DingTalkChannel::on_arrival(std::function<void()> waker) { shared_->set_arrival_waker(std::move(waker)); }

net::awaitable<std::expected<Received, Error>> DingTalkChannel::receive(std::optional<std::string>) {
  co_return take_received();
}

Received DingTalkChannel::take_received() { return Received{shared_->drain(), std::nullopt}; }

std::vector<Delivery> DingTalkChannel::take_deliveries() { return shared_->drain_deliveries(); }
std::vector<TapDelivery> DingTalkChannel::take_taps() { return shared_->drain_taps(); }

Link DingTalkChannel::link() const { return shared_->link(); }

Health DingTalkChannel::link_health() const {
  const Link link = shared_->link();
  if (const auto* retrying = std::get_if<LinkRetrying>(&link)) return Down{retrying->reason};
  if (std::holds_alternative<LinkLive>(link)) return Healthy{};
  return Degraded{"connecting to the stream gateway"};
}

ChannelInfo DingTalkChannel::describe() const {
  return ChannelInfo{
      .account = api_->client_id(),
      .platform = Platform{Platform::Other{"dingtalk"}},
      .details = {{"transport", "stream-mode"}, {"listening", task_ ? "yes" : "no (send-only)"}},
      .capabilities = Capabilities{.text = true, .media = false, .groups = true, .reactions = true, .templates = false},
  };
}

}  // namespace comms_adapter::dingtalk

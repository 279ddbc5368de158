#pragma once

// One Stream Mode session: a gateway registration, then one WebSocket for as long as it lasts.

#include "comms_adapter/dingtalk/api.hpp"
#include "comms_adapter/dingtalk/stream.hpp"
#include "pending_acks.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace comms_adapter::dingtalk {

// Success when the gateway asked for a new connection; otherwise the text saying why the session
// ended ("socket closed", "gateway: …"). Sets the link to Live once the socket is open. The
// socket's URL carries a one-time ticket, so no text here ever contains it. The session writes the
// acknowledgements `acks` is handed for it while it lasts.
net::awaitable<std::expected<void, std::string>> one_session(Api& api, Shared& shared, const StreamOptions& options,
                                                             PendingAcks& acks);

}  // namespace comms_adapter::dingtalk

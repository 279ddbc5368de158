#include "verb_table.hpp"

#include <array>

#include "verbs/allow.hpp"
#include "verbs/ask.hpp"
#include "verbs/completions.hpp"
#include "verbs/fetch.hpp"
#include "verbs/import.hpp"
#include "verbs/inbox.hpp"
#include "verbs/listen.hpp"
#include "verbs/react.hpp"
#include "verbs/recall.hpp"
#include "verbs/recent.hpp"
#include "verbs/reply.hpp"
#include "verbs/send.hpp"
#include "verbs/service.hpp"
#include "verbs/status.hpp"
#include "verbs/version.hpp"

namespace corvel_dingtalk {
namespace {

constexpr Completion STAFF_ID{Completes::staff_ids};

constexpr std::array<Flag, 1> JSON{{{"--json"}}};
constexpr std::array<Flag, 1> QUIET{{{"--quiet"}}};
constexpr std::array<Flag, 4> RECENT_FLAGS{{{"--all"}, {"--json"}, {"--allowed"}, {"--ids"}}};
constexpr std::array<Flag, 7> INBOX_FLAGS{{{"--json"}, {"--peek"}, {"--all-roles"}, {"--wait", {Completes::text}}, {"--ids"},
                                           {"--all-robots"}, {"--react"}}};
constexpr std::array<Flag, 2> ALLOW_ADD_FLAGS{{
    {"--role", {Completes::words, "owner trusted contact external"}},
    {"--name", {Completes::text}},
}};
constexpr std::array<Flag, 1> DRY_RUN{{{"--dry-run"}}};
constexpr std::array<Flag, 2> SERVICE_INSTALL_FLAGS{{{"--dry-run"}, {"--instances", {Completes::text}}}};
constexpr std::array<Flag, 7> SEND_FLAGS{{
    {"--markdown"},
    {"--stream"},
    {"--asker", STAFF_ID},
    {"--title", {Completes::text}},
    {"--image", {Completes::files}},
    {"--file", {Completes::files}},
    {"--json"},
}};

constexpr std::array<Flag, 5> ASK_FLAGS{{
    {"--choice", {Completes::text}},
    {"--from", STAFF_ID},
    {"--wait", {Completes::text}},
    {"--json"},
    {"--result", {Completes::text}},
}};

constexpr std::array<Form, 1> STATUS{{{"", JSON}}};
constexpr std::array<Form, 1> SEND{{{"", SEND_FLAGS, STAFF_ID}}};
constexpr std::array<Flag, 3> REPLY_FLAGS{{{"--markdown"}, {"--title", {Completes::text}}, {"--json"}}};
constexpr std::array<Form, 1> REPLY{{{"", REPLY_FLAGS, {Completes::message_ids}}}};
constexpr std::array<Form, 1> LISTEN{{{"", QUIET}}};
constexpr std::array<Form, 1> ASK{{{"", ASK_FLAGS, STAFF_ID}}};
constexpr std::array<Form, 1> RECENT{{{"", RECENT_FLAGS, {Completes::text}}}};
constexpr std::array<Form, 1> INBOX{{{"", INBOX_FLAGS}}};
constexpr std::array<Form, 4> ALLOW{{
    {"", JSON},
    {"list", JSON},
    {"add", ALLOW_ADD_FLAGS, {Completes::text}},
    {"rm", {}, STAFF_ID},
}};
constexpr std::array<Flag, 2> FETCH_FLAGS{{{"--out", {Completes::directories}}, {"--json"}}};
constexpr std::array<Form, 1> FETCH{{{"", FETCH_FLAGS, {Completes::message_ids}}}};
constexpr std::array<Form, 1> RECALL{{{"", JSON, {Completes::sent_ids}}}};
constexpr std::array<Flag, 2> REACT_FLAGS{{{"--done"}, {"--json"}}};
constexpr std::array<Form, 1> REACT{{{"", REACT_FLAGS, {Completes::message_ids}}}};
constexpr std::array<Form, 1> IMPORT{{{"", JSON, {Completes::files}}}};
constexpr std::array<Form, 1> VERSION{{{"", JSON}}};
// What the completion scripts ask for ("--ids staff"), and the other platform's plan of `service`.
constexpr std::array<Flag, 1> COMPLETIONS_OWN{{{"--ids", {Completes::text}}}};
constexpr std::array<Flag, 1> SERVICE_OWN{{{"--platform", {Completes::text}}}};
constexpr std::array<Form, 1> COMPLETIONS{{{"", {}, {Completes::words, "bash zsh fish"}}}};
constexpr std::array<Form, 5> SERVICE{{
    {"", {}},
    {"install", SERVICE_INSTALL_FLAGS},
    {"uninstall", DRY_RUN},
    {"status", JSON},
    {"restart", DRY_RUN},
}};

// The first argument is compared byte for byte.
constexpr std::array<VerbRow, 15> VERBS{{
    {"status", status, STATUS},
    {"send", send, SEND},
    {"reply", reply, REPLY},
    {"ask", ask, ASK},
    {"listen", listen, LISTEN},
    {"recent", recent, RECENT},
    {"inbox", inbox_verb, INBOX},
    {"allow", allow, ALLOW},
    {"fetch", fetch, FETCH},
    {"recall", recall, RECALL},
    {"react", react, REACT},
    {"import", import_verb, IMPORT},
    {"version", version, VERSION},
    {"completions", completions, COMPLETIONS, COMPLETIONS_OWN},
    {"service", service_verb, SERVICE, SERVICE_OWN},
}};

}  // namespace

// The span points at static storage, so it stays valid after the call.
std::span<const VerbRow> verb_table() { return VERBS; }

}  // namespace corvel_dingtalk

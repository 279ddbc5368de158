#pragma once

#include <string_view>

#include "verb.hpp"

namespace corvel_dingtalk {

// `allow [list | add <id> --role R [--name N] | rm <id>]`: lists and edits the allowlist.
VerbResult allow(const Args& args);

// A staff id as `allow add` accepts it: not empty, ASCII, no whitespace, no ':'.
bool valid_sender_id(std::string_view id);

}  // namespace corvel_dingtalk

#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// `fetch ID [--out DIR] [--json]`: downloads every attachment of the received message with
// DingTalk id ID into DIR (default var/dingtalk/files/{ID made safe}/ under the fleet home), each
// written whole (temporary file, then rename, mode 0600), and prints one absolute path per line in
// attachment order, or with --json one {"kind","name","path","bytes"} object per line. A file of
// the same name and size already there counts as done; one of another size is never overwritten.
VerbResult fetch(const Args& args);

}  // namespace corvel_dingtalk

#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// `fetch ID [--out DIR] [--json]`: downloads every attachment of the received message with
// DingTalk id ID into DIR (default var/dingtalk/files/{ID made safe}/ under the fleet home), each
// written whole (temporary file, then put in place under a name nobody holds, mode 0600), and
// prints one absolute path per line in attachment order, or with --json one
// {"kind","name","path","bytes"} object per line. The journal records which attachment each placed
// file is of: this attachment's file already there, of the same size, counts as done; one of
// another size is never overwritten; any other file, link or folder under the name is passed by
// for the next numbered name. No link that another account made is followed.
VerbResult fetch(const Args& args);

}  // namespace corvel_dingtalk

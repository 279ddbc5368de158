#pragma once

#include <cstddef>
#include <string>

#include "open_directory.hpp"

// The marks of the earlier `fetch`, which kept its record of the files it placed inside the folder
// itself: for each file, a file of the same name in the folder's hidden ".fetched" folder holding
// the message's id and the attachment's number. They are still read, so that a folder fetched
// into before keeps its files, but never written (the journal keeps the record now,
// journal/fetched_files.hpp), and only trusted where no other account could have put them.
namespace corvel_dingtalk {

struct AttachmentOrigin {
  std::string message_id;
  std::size_t number = 0;  // from 1, in the message's order
};

// True when the earlier program marked the file `name` in `directory` as `origin`'s, in a
// ".fetched" folder that is a real folder of this account's own which nobody else may write to,
// by a mark that is a regular file of this account's own. Links are never followed.
bool is_marked_for(const Directory& directory, const std::string& name, const AttachmentOrigin& origin);

}  // namespace corvel_dingtalk

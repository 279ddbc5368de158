#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

// Which attachment each file `fetch` wrote is of. A folder may hold files of several messages
// (`--out`) and files of its owner, and a name says nothing of what is inside, so every file
// `fetch` places gets a mark: a file of the same name in the folder's hidden ".fetched" folder,
// holding the message's id and the attachment's number. Only a file marked for an attachment
// counts as that attachment's download.
namespace corvel_dingtalk {

struct AttachmentOrigin {
  std::string message_id;
  std::size_t number = 0;  // from 1, in the message's order
};

// True when the file `name` in `directory` was placed there for `origin`.
bool is_marked_for(const std::filesystem::path& directory, const std::string& name, const AttachmentOrigin& origin);

// Marks the file `name` in `directory` as `origin`'s. Done before the file is placed: a mark
// without its file is harmless, a file without its mark would be taken for somebody else's.
std::expected<void, std::string> mark_for(const std::filesystem::path& directory, const std::string& name,
                                          const AttachmentOrigin& origin);

}  // namespace corvel_dingtalk

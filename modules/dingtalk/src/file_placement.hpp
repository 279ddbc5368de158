#pragma once

#include <expected>
#include <string>

#include "open_directory.hpp"

// Putting a finished file in place without ever replacing what is there. A file is written whole
// under a fresh hidden name and then given its real name only if nobody holds that name at that
// instant: several runs may place files of the same name into one folder at once, and none may
// take another's name, nor write through a link somebody left under it.
namespace corvel_dingtalk {

struct TemporaryFile {
  int fd;            // open for writing
  std::string name;  // in the folder it was made in
};

// A new empty file, 0600, under a fresh hidden name (".{prefix}-XXXXXXXX") in `directory`. Made
// with O_EXCL, so it is never a file or link that was there before.
std::expected<TemporaryFile, std::string> create_temporary_file(const Directory& directory, const std::string& prefix);

// Gives the file `temporary` in `directory` the name `name` if nothing (file, link, folder) holds
// that name: true when done, false, with nothing changed, when the name is taken.
std::expected<bool, std::string> place_under_free_name(const Directory& directory, const std::string& temporary,
                                                       const std::string& name);

}  // namespace corvel_dingtalk

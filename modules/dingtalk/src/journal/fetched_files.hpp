#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "journal/database.hpp"

// Which attachment each file `fetch` placed is of (the `fetched_files` table, created by the
// journal's schema steps). A folder may hold files of several messages (`--out`) and files of
// its owner, and a name says nothing of what is inside, so only a file recorded for an attachment
// counts as that attachment's download, and only while it holds what was written (the same size
// and SHA-256 digest).
namespace corvel_dingtalk {

struct FetchedFile {
  std::string message_id;
  std::int64_t position = 0;  // the attachment's, from 0 as in `attachments`
  std::int64_t bytes = 0;
  std::string sha256;  // 64 lower-case hex digits

  friend bool operator==(const FetchedFile&, const FetchedFile&) = default;
};

// What was placed as `name` in the folder `directory` (an absolute path); none when nothing was.
std::expected<std::optional<FetchedFile>, std::string> fetched_file(sql::Database& database, std::string_view directory,
                                                                    std::string_view name);

// Records `file` as placed under `name` in `directory`, in place of any earlier record there.
std::expected<void, std::string> record_fetched_file(sql::Database& database, std::string_view directory,
                                                     std::string_view name, const FetchedFile& file);

}  // namespace corvel_dingtalk

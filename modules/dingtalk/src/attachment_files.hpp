#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Names and places for the files `fetch` writes. Message ids and the senders' file names come
// from outside, so each is made into one harmless file name before it touches the disk.
namespace corvel_dingtalk {

// The longest file name written, in bytes: what the common file systems take.
constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

// `text` as one file name: no directory parts ("/" and "\" become "_"), no control characters
// (dropped), no leading dot (dropped), never empty ("_"), at most MAX_FILE_NAME_BYTES (cut before
// the extension, at a UTF-8 character).
std::string safe_file_name(std::string_view text);

// The `n`th choice (from 1) of a name for a file called `name`: the name itself, then
// "{name without extension} ({n}){extension}" ("report (2).pdf"), cut like safe_file_name to fit.
std::string numbered_file_name(std::string_view name, std::size_t n);

// The extension for a Content-Type ("image/png" → ".png"), "" when unknown. Parameters such as
// "; charset=…" and letter case do not matter.
std::string_view extension_for(std::string_view content_type);

// The file name of attachment number `n` (from 1): a file keeps its own name, made safe; any other
// attachment, or a file without a usable name, is "{kind}-{n}" with the Content-Type's extension.
std::string attachment_file_name(std::string_view kind, const std::optional<std::string>& name, std::size_t n,
                                 std::string_view content_type);

}  // namespace corvel_dingtalk

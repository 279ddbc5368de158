#pragma once

// A strict reader of multipart/form-data bodies, as far as the media upload needs one: every
// part framed exactly by the boundary, with a Content-Disposition of form-data.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dingtalk_sandbox {

struct FormPart {
  std::string name;                     // the form field
  std::optional<std::string> filename;  // present for a file part
  std::string content_type;             // "" when the part gives none
  std::string content;
};

// The parts of `body` sent with the Content-Type header `content_type`, or what is wrong with it.
std::variant<std::vector<FormPart>, std::string> parse_multipart(std::string_view content_type, std::string_view body);

}  // namespace dingtalk_sandbox

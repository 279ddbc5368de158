/*
 * Cuts a multipart/form-data body into its parts. parse_multipart takes the boundary from the
 * Content-Type through parameter, slices the body at each delimiter and gives each slice to
 * read_part, which reads the headers and copies the content. Slicing works on views of the
 * caller's body, while results are copied into strings that can outlive it. The first problem ends
 * the reading and is returned as text in place of the parts.
 */
#include "multipart.hpp"

#include <algorithm>
#include <cctype>

namespace dingtalk_sandbox {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result is a view into the same characters, valid no longer than they are.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of `key` among "; key=value" parameters (quoted or not); nothing when absent.
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
  // Skips the leading value, such as "form-data", then walks the parameters. `key` must be in
  // lower case, because names are lowered before the comparison.
  auto semicolon = header.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  std::string_view rest = header.substr(semicolon + 1);
  for (;;) {
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string name = lower(trimmed(rest.substr(0, eq)));
    rest = rest.substr(eq + 1);
    while (rest.starts_with(' ') || rest.starts_with('\t')) rest.remove_prefix(1);
    std::string value;
    // A quoted value runs to its closing quote, so filename="a;b.png" keeps its semicolon. Without
    // a closing quote the parameter counts as absent.
    if (rest.starts_with('"')) {
      auto close = rest.find('"', 1);
      if (close == std::string_view::npos) return std::nullopt;
      value = std::string(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
    } else {
      value = std::string(trimmed(rest.substr(0, rest.find(';'))));
    }
    if (name == key) return value;
    // Moves past anything left after a value to the next semicolon; without this the next name
    // would begin with the separator.
    auto next = rest.find(';');
    if (next == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(next + 1);
  }
}

// Expects the text strictly between two boundaries, without the line breaks that belong to them.
std::variant<FormPart, std::string> read_part(std::string_view part) {
  auto head_end = part.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::string("a part has no blank line after its headers");
  FormPart result;
  std::string_view head = part.substr(0, head_end);
  bool disposition = false;
  while (!head.empty()) {
    auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    // The last header line has no line break, as head was cut before the blank line; head then
    // becomes empty and the loop ends.
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return "a part header has no colon: " + std::string(line);
    const std::string name = lower(trimmed(line.substr(0, colon)));
    std::string_view value = trimmed(line.substr(colon + 1));
    if (name == "content-disposition") {
      if (lower(value.substr(0, value.find(';'))) != "form-data") {
        return std::string("a part's Content-Disposition is not form-data");
      }
      auto field = parameter(value, "name");
      if (!field) return std::string("a part's Content-Disposition has no name");
      result.name = *field;
      // Stays unset when the parameter is absent, which differs from an empty filename="".
      result.filename = parameter(value, "filename");
      disposition = true;
    } else if (name == "content-type") {
      result.content_type = std::string(value);
    }
  }
  if (!disposition) return std::string("a part has no Content-Disposition");
  // Skips the four bytes of the blank line and keeps the rest byte for byte, so binary content
  // survives.
  result.content = std::string(part.substr(head_end + 4));
  return result;
}

}  // namespace

std::variant<std::vector<FormPart>, std::string> parse_multipart(std::string_view content_type, std::string_view body) {
  if (lower(trimmed(content_type.substr(0, content_type.find(';')))) != "multipart/form-data") {
    return std::string("the body must be sent as multipart/form-data");
  }
  auto boundary = parameter(content_type, "boundary");
  // 70 characters is the longest boundary the MIME standard allows.
  if (!boundary || boundary->empty() || boundary->size() > 70) {
    return std::string("the multipart/form-data Content-Type has no usable boundary");
  }
  const std::string opening = "--" + *boundary;
  // For the boundary "XX" the body opens with "--XX", while later ones are found as a line break
  // plus "--XX". That line break belongs to the delimiter, so it does not end up in the content.
  const std::string delimiter = "\r\n--" + *boundary;
  if (!body.starts_with(opening + "\r\n")) return std::string("the body does not start with the boundary");
  body.remove_prefix(opening.size() + 2);
  std::vector<FormPart> parts;
  for (;;) {
    auto end = body.find(delimiter);
    if (end == std::string_view::npos) return std::string("a part is not closed by the boundary");
    auto part = read_part(body.substr(0, end));
    if (auto* error = std::get_if<std::string>(&part)) return *error;
    parts.push_back(std::move(std::get<FormPart>(part)));
    body.remove_prefix(end + delimiter.size());
    // The end is tested after a part has been stored, so a successful result holds at least one
    // part.
    if (body == "--" || body == "--\r\n") return parts;
    // With the boundary "XX", a content line starting "--XXY" is also found as a delimiter; the
    // "Y" left over is refused here.
    if (!body.starts_with("\r\n")) return std::string("text after a boundary that is neither a part nor the end");
    body.remove_prefix(2);
  }
}

}  // namespace dingtalk_sandbox

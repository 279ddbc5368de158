#include <openssl/evp.h>

#include <algorithm>

#include "sandbox.hpp"
#include "sandbox_support.hpp"

// The files of received robot messages: the download endpoint that swaps a download code for a
// temporary URL, the stand-in object storage that serves it, and the control operation that
// makes files to hand out.

namespace dingtalk_sandbox {
namespace {

// Binary files reach the control interface as base64, since a JSON string holds only text; what
// does not decode gives nothing.
std::optional<std::string> from_base64(const std::string& text) {
  // With whole groups of four characters the buffer size below is exact: 8 characters make room
  // for 6 bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (size < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as bytes.
  const auto padding = static_cast<std::size_t>(std::count(text.end() - std::min<std::size_t>(text.size(), 2), text.end(), '='));
  // Cuts the zero bytes that stand for padding: "QQ==" decodes to size 3 with padding 2, which
  // leaves the single byte "A".
  out.resize(static_cast<std::size_t>(size) - padding);
  return out;
}

}  // namespace

HttpAnswer Sandbox::file_download(const Json& body, const App& app) {
  if (auto refusal = need_string(body, "downloadCode")) return refuse(fresh(32), *refusal);
  if (auto refusal = need_robot(body, app.client_id)) return refuse(fresh(32), *refusal);
  const auto code = body.at("downloadCode").get<std::string>();
  const auto file = files_.find(code);
  // A download code is good only for the robot that received the message carrying it.
  if (file == files_.end() || file->second.expired || file->second.client_id != app.client_id) {
    return refuse(fresh(32), {400, "InvalidParameter.DownloadCode", "downloadCode is invalid or has expired"});
  }
  const std::string id = fresh(32);
  file_urls_[id] = code;
  return json_answer(200, Json{{"downloadUrl", base_url() + std::string(FILES_PREFIX) + id}});
}

HttpAnswer Sandbox::serve_file(const std::string& path) {
  // A script for "/files/" applies to the next file served, whatever its URL.
  if (auto script = scripted(std::string(FILES_PREFIX))) return *script;
  // Relies on the path starting with FILES_PREFIX, which api tests before calling; the rest of the
  // path is the id.
  const auto url = file_urls_.find(path.substr(FILES_PREFIX.size()));
  // files_.end() stands for both failures, an unknown id and a code with no file, so one test
  // below covers them. The expired flag is not consulted here: it stops new URLs, not ones already
  // issued.
  const auto file = url == file_urls_.end() ? files_.end() : files_.find(url->second);
  if (file == files_.end()) {
    return {404, "application/xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchKey</Code></Error>"};
  }
  HttpAnswer answer{200, file->second.content_type, file->second.content};
  answer.cut_after = file->second.cut_after;
  return answer;
}

HttpAnswer Sandbox::control_files(const Json& body) {
  std::optional<std::string> content;
  if (body.contains("content") && body.at("content").is_string()) {
    content = body.at("content").get<std::string>();
  } else if (body.contains("contentBase64") && body.at("contentBase64").is_string()) {
    content = from_base64(body.at("contentBase64").get<std::string>());
  }
  if (!content) {
    return json_answer(400, Json{{"code", "sandbox.badRequest"},
                                 {"message", "\"content\" (text) or \"contentBase64\" (base64) is required"}});
  }
  const auto app = receiving_app(body);
  if (!app) return app.error();
  StoredFile file{std::move(*content), "application/octet-stream", std::nullopt, false, (*app)->client_id};
  std::string code = "dc" + fresh(30);
  for (const char* key : {"contentType", "downloadCode"}) {
    if (body.contains(key) && !body.at(key).is_string()) {
      return json_answer(400, Json{{"code", "sandbox.badRequest"}, {"message", std::string("\"") + key + "\" must be a string"}});
    }
  }
  if (body.contains("contentType")) file.content_type = body.at("contentType").get<std::string>();
  if (body.contains("downloadCode")) code = body.at("downloadCode").get<std::string>();
  if (body.contains("cutAfter")) {
    if (!body.at("cutAfter").is_number_unsigned()) {
      return json_answer(400, Json{{"code", "sandbox.badRequest"}, {"message", "\"cutAfter\" must be a whole number"}});
    }
    file.cut_after = body.at("cutAfter").get<std::size_t>();
  }
  if (body.contains("expired")) {
    if (!body.at("expired").is_boolean()) {
      return json_answer(400, Json{{"code", "sandbox.badRequest"}, {"message", "\"expired\" must be true or false"}});
    }
    file.expired = body.at("expired").get<bool>();
  }
  files_[code] = std::move(file);
  return json_answer(200, Json{{"downloadCode", code}});
}

}  // namespace dingtalk_sandbox

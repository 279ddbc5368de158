// The older API host's media upload, and the message forms that name uploaded media.
//
// The upload answers as that host does: status 200 with "errcode" and "errmsg". The codes for a
// bad token (40014), a bad type (40004, 40005), a bad size (40006) and a missing or malformed
// file part (41005) are the sandbox's choice where DingTalk does not document the case.

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <variant>

#include "multipart.hpp"
#include "sandbox.hpp"
#include "sandbox_support.hpp"

namespace dingtalk_sandbox {
namespace {

// 20,971,520 bytes; a file of exactly this size is still accepted.
constexpr std::size_t MEDIA_LIMIT = 20 * 1024 * 1024;
constexpr std::array<std::string_view, 5> IMAGE_TYPES{"jpg", "jpeg", "png", "gif", "bmp"};
constexpr std::array<std::string_view, 9> FILE_TYPES{"doc", "docx", "xls", "xlsx", "ppt", "pptx", "zip", "pdf", "rar"};

// The status stays 200 even for a refusal, so a caller has to read errcode to tell the two apart.
HttpAnswer oapi_answer(int errcode, const std::string& errmsg) {
  return {200, "application/json", dump(Json{{"errcode", errcode}, {"errmsg", errmsg}})};
}

// Takes what follows the last dot, in lower case: "Report.PDF" gives "pdf" and "a.tar.gz" gives
// "gz". A name with no dot, or with one at its end, gives "", which is in neither list and so is
// refused.
std::string extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  // The lambda takes an unsigned char because tolower is undefined for negative values, which the
  // bytes of a UTF-8 name can be where char is signed.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return extension;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& types, const std::string& extension) {
  return std::find(types.begin(), types.end(), extension) != types.end();
}

// Checks the keys in the order given and names the first that is absent or not a string; nullopt
// means all are there. An empty string passes.
std::optional<std::string> need_strings(const Json& param, const std::string& msg_key,
                                        std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (!param.contains(key) || !param.at(key).is_string()) {
      return "msgParam of " + msg_key + " needs a string \"" + key + "\"";
    }
  }
  return std::nullopt;
}

}  // namespace

// The checks run from the token through the type, the framing and the file name to the size, and
// the first failure is the answer. Nothing is stored until all have passed, so a refused upload
// leaves no media id behind.
HttpAnswer Sandbox::upload(const HttpRequest& request, const std::string& path) {
  if (path != UPLOAD_PATH || request.method != "POST") {
    return {404, "application/json", dump(Json{{"errcode", 404}, {"errmsg", "no such api on the older host"}})};
  }
  const auto token = request.query("access_token").value_or("");
  const App* app = token_app(token);
  if (!app) return oapi_answer(40014, "不合法的access_token");
  const auto type = request.query("type").value_or("");
  if (type != "image" && type != "file") return oapi_answer(40004, "不合法的媒体文件类型 (type must be image or file)");
  auto parsed = parse_multipart(request.header("content-type"), request.body);
  if (auto* error = std::get_if<std::string>(&parsed)) return oapi_answer(41005, "缺少多媒体文件数据 (" + *error + ")");
  const auto& parts = std::get<std::vector<FormPart>>(parsed);
  // The order of these tests matters: the count comes first so that parts[0] exists, and the file
  // name is tested for presence before it is read.
  if (parts.size() != 1 || parts[0].name != "media" || !parts[0].filename || parts[0].filename->empty() ||
      parts[0].content_type.empty()) {
    return oapi_answer(41005, "缺少多媒体文件数据 (one part named \"media\" with a file name and a content type)");
  }
  const FormPart& media = parts[0];
  const std::string extension = extension_of(*media.filename);
  // The list depends on the declared type, so a png sent as "file" is refused just like a pdf sent
  // as "image".
  if (type == "image" ? !listed(IMAGE_TYPES, extension) : !listed(FILE_TYPES, extension)) {
    return oapi_answer(40005, "不合法的文件类型 (." + extension + " is not a " + type + " type)");
  }
  if (media.content.empty() || media.content.size() > MEDIA_LIMIT) {
    return oapi_answer(40006, "不合法的文件大小 (1 byte to 20 MB)");
  }
  // The id is stored with the uploading app's client id, which check_message_shape later compares
  // with the app that sends the message.
  const std::string media_id = "@lA" + fresh(30);
  media_ids_[media_id] = app->client_id;
  const auto created = now_seconds() * 1000;
  // The record holds the size and the names but not the bytes, and the id map does not keep them
  // either.
  record_message(Json{{"kind", "upload"},
                      {"type", type},
                      {"media_id", media_id},
                      {"fileName", *media.filename},
                      {"contentType", media.content_type},
                      {"size", media.content.size()},
                      {"robotCode", app->client_id}});
  return {200, "application/json",
          dump(Json{{"errcode", 0}, {"errmsg", "ok"}, {"type", type}, {"media_id", media_id}, {"created_at", created}})};
}

// Call this only after check_robot_message has accepted the body: msgKey and msgParam are read and
// parsed here with no checks, and nlohmann's at, get and parse throw on bad input. Keys without a
// branch below, such as sampleLink, pass with nullopt.
std::optional<HttpAnswer> Sandbox::check_message_shape(const Json& body, const App& app) {
  // A media id is good for messages of the app that uploaded it.
  const auto issued = [&](const std::string& id) {
    const auto it = media_ids_.find(id);
    return it != media_ids_.end() && it->second == app.client_id;
  };
  const auto msg_key = body.at("msgKey").get<std::string>();
  const Json param = Json::parse(body.at("msgParam").get<std::string>());
  std::optional<std::string> problem;
  if (msg_key == "sampleMarkdown") {
    problem = need_strings(param, msg_key, {"title", "text"});
  } else if (msg_key == "sampleImageMsg") {
    problem = need_strings(param, msg_key, {"photoURL"});
    // When photoURL is missing or not a string, photo stays empty and param is not read, so the
    // first problem is the one reported.
    const auto photo = problem ? std::string() : param.at("photoURL").get<std::string>();
    if (!problem && !photo.starts_with("https://") && !issued(photo)) {
      problem = "photoURL " + photo + " is neither a media id this sandbox issued nor an https URL";
    }
  } else if (msg_key == "sampleFile") {
    problem = need_strings(param, msg_key, {"mediaId", "fileName", "fileType"});
    if (!problem && !issued(param.at("mediaId").get<std::string>())) {
      problem = "mediaId " + param.at("mediaId").get<std::string>() + " was never issued by this sandbox's upload";
    }
  }
  if (!problem) return std::nullopt;
  return HttpAnswer{400, "application/json",
                    dump(Json{{"requestid", fresh(32)}, {"code", "invalidParameter.msgParam"}, {"message", *problem}})};
}

}  // namespace dingtalk_sandbox

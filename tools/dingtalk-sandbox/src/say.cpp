#include "say.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "control_client.hpp"
#include "split_list.hpp"

namespace dingtalk_sandbox {

const std::string_view SAY_USAGE =
    "usage: dingtalk-sandbox say [--base URL] --from STAFFID [--nick N] [--group CID] TEXT\n"
    "       dingtalk-sandbox say ... [--robot CLIENT_ID] [--external] TEXT\n"
    "       dingtalk-sandbox say ... (--picture FILE | --file FILE | --voice TEXT | --rich TEXT --picture FILE)\n"
    "       dingtalk-sandbox say ... [--reply-to MSGID] [--group CID --at STAFFID,...] TEXT\n"
    "       dingtalk-sandbox say [--base URL] --tap CARD --as STAFFID BUTTON\n"
    "Pushes TEXT as a robot message from STAFFID (in group CID when given, mentioning the robot\n"
    "and the staff members of --at); quoting the message MSGID when given (the whole message when\n"
    "the sandbox knows it, else only its id);\n"
    "or a picture, a file, a voice note with that transcription, or a rich text of TEXT and a picture,\n"
    "whose files the sandbox then serves for download;\n"
    "through the sandbox running at URL (default: $CORVEL_DINGTALK_API_BASE) and waits up to 10 s\n"
    "for the connected stream client to acknowledge it; then prints the message's msgId.\n"
    "With --tap: STAFFID taps the button BUTTON (a choice's label, or \"stop\") on the card whose\n"
    "outTrackId is CARD; prints the callback frame's messageId once it is acknowledged.\n"
    "--robot: to the robot of that app (default: the sandbox's default app), mentioning only it in\n"
    "a group; --external: STAFFID is a member of the other organisation (--external-staff-ids).\n";

namespace {

using namespace std::chrono_literals;

constexpr auto ACK_WAIT = 10s;
constexpr auto ACK_POLL = 50ms;

struct Message {
  std::string base;
  std::string from;
  std::optional<std::string> nick;
  std::optional<std::string> group;
  std::optional<std::string> text;
  std::optional<std::string> picture;  // a file to send
  std::optional<std::string> file;
  std::optional<std::string> voice;    // the transcription of a voice note
  std::optional<std::string> rich;     // the text of a rich text, with `picture`
  std::optional<std::string> reply_to;  // the msgId of the message quoted
  std::vector<std::string> at;          // staff ids mentioned besides the robot
  std::optional<std::string> tap;       // the outTrackId of a card whose button is tapped
  std::optional<std::string> as;        // who taps it
  std::optional<std::string> robot;     // the client id of the app whose robot gets the message
  bool external = false;                // the sender is of the other organisation
  bool help = false;
};

int usage_error(const std::string& problem) {
  std::fprintf(stderr, "dingtalk-sandbox: say: %s\n%.*s", problem.c_str(),
               static_cast<int>(SAY_USAGE.find('\n') + 1), SAY_USAGE.data());
  return 2;
}

int failure(const std::string& problem) {
  std::fprintf(stderr, "dingtalk-sandbox: %s\n", problem.c_str());
  return 1;
}

std::expected<Message, std::string> parse_arguments(const std::vector<std::string>& args) {
  Message message;
  if (const char* base = std::getenv("CORVEL_DINGTALK_API_BASE")) message.base = base;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (options_done || !name.starts_with("-") || name == "-") {
      if (message.text) return std::unexpected("one TEXT only (quote it)");
      message.text = name;
      continue;
    }
    if (name == "--") {
      options_done = true;
      continue;
    }
    if (name == "--help" || name == "-h") {
      message.help = true;
      return message;
    }
    if (name == "--external") {
      message.external = true;
      continue;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "--base" && name != "--from" && name != "--nick" && name != "--group" && name != "--picture" &&
        name != "--file" && name != "--voice" && name != "--rich" && name != "--reply-to" && name != "--at" &&
        name != "--tap" && name != "--as" && name != "--robot") {
      return std::unexpected("unknown argument " + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return std::unexpected(name + " needs a value");
      value = args[++i];
    }
    if (value->empty()) return std::unexpected(name + " needs a value");
    if (name == "--base") {
      message.base = *value;
    } else if (name == "--from") {
      message.from = *value;
    } else if (name == "--nick") {
      message.nick = *value;
    } else if (name == "--picture") {
      message.picture = *value;
    } else if (name == "--file") {
      message.file = *value;
    } else if (name == "--voice") {
      message.voice = *value;
    } else if (name == "--rich") {
      message.rich = *value;
    } else if (name == "--reply-to") {
      message.reply_to = *value;
    } else if (name == "--at") {
      message.at = split_list(*value);
    } else if (name == "--tap") {
      message.tap = *value;
    } else if (name == "--as") {
      message.as = *value;
    } else if (name == "--robot") {
      message.robot = *value;
    } else {
      message.group = *value;
    }
  }
  if (message.tap || message.as) {
    if (!message.tap || !message.as) return std::unexpected("--tap and --as go together");
    if (!message.from.empty() || message.nick || message.group || message.picture || message.file || message.voice ||
        message.rich || message.reply_to || !message.at.empty() || message.robot || message.external) {
      return std::unexpected("--tap takes only --as and BUTTON");
    }
    if (!message.text) return std::unexpected("BUTTON is missing");
    if (message.base.empty()) return std::unexpected("no sandbox: give --base or set CORVEL_DINGTALK_API_BASE");
    return message;
  }
  if (message.from.empty()) return std::unexpected("--from is required");
  const int kinds = (message.text ? 1 : 0) + (message.file ? 1 : 0) + (message.voice ? 1 : 0) +
                    (message.picture || message.rich ? 1 : 0);
  if (kinds == 0) return std::unexpected("TEXT is missing");
  if (kinds > 1) return std::unexpected("one of TEXT, --picture, --file, --voice, --rich at a time");
  if (message.rich && !message.picture) return std::unexpected("--rich needs --picture");
  if (!message.at.empty() && !message.group) return std::unexpected("--at needs --group");
  if (message.base.empty()) return std::unexpected("no sandbox: give --base or set CORVEL_DINGTALK_API_BASE");
  return message;
}

std::string content_type_of(const std::string& path) {
  const auto dot = path.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "pdf") return "application/pdf";
  if (extension == "txt") return "text/plain";
  return "application/octet-stream";
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(size));
  return out;
}

// Has the sandbox serve `bytes`; gives the download code.
std::expected<std::string, std::string> serve(const ControlAddress& address, const std::string& bytes,
                                              const std::string& content_type, const std::optional<std::string>& robot) {
  nlohmann::json body{{"contentBase64", base64(bytes)}, {"contentType", content_type}};
  if (robot) body["robot"] = *robot;  // only the robot the message goes to may download it
  auto made = request(address, "POST", "/_sandbox/files", body.dump(), {{"Content-Type", "application/json"}});
  if (!made) return std::unexpected(made.error());
  const auto answer = nlohmann::json::parse(made->body, nullptr, false);
  if (made->status != 200 || !answer.is_object() || !answer.value("downloadCode", nlohmann::json()).is_string()) {
    return std::unexpected("the sandbox refused the file: " + std::to_string(made->status) + " " + made->body);
  }
  return answer["downloadCode"].get<std::string>();
}

std::expected<std::string, std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The msgtype and content of a message that is not plain text, its files made servable.
std::expected<nlohmann::json, std::string> rich_fields(const Message& message, const ControlAddress& address) {
  const std::string& path = message.picture ? *message.picture : message.file ? *message.file : "";
  std::string bytes = "(a voice note)";
  std::string content_type = "audio/amr";
  if (!path.empty()) {
    auto read = read_whole(path);
    if (!read) return std::unexpected(read.error());
    bytes = std::move(*read);
    content_type = content_type_of(path);
  }
  auto code = serve(address, bytes, content_type, message.robot);
  if (!code) return std::unexpected(code.error());
  if (message.voice) {
    return nlohmann::json{{"msgtype", "audio"}, {"content", {{"downloadCode", *code}, {"recognition", *message.voice}, {"duration", 2000}}}};
  }
  if (message.file) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    return nlohmann::json{{"msgtype", "file"}, {"content", {{"downloadCode", *code}, {"fileName", name}}}};
  }
  const nlohmann::json picture{{"type", "picture"}, {"downloadCode", *code}, {"pictureDownloadCode", *code}};
  if (message.rich) {
    return nlohmann::json{{"msgtype", "richText"}, {"content", {{"richText", nlohmann::json::array({nlohmann::json{{"text", *message.rich}}, picture})}}}};
  }
  return nlohmann::json{{"msgtype", "picture"}, {"content", {{"downloadCode", *code}, {"pictureDownloadCode", *code}}}};
}

// The body of POST /_sandbox/stream/message; every field not given keeps the sandbox's default.
nlohmann::json push_body(const Message& message) {
  nlohmann::json body{{"senderStaffId", message.from}};
  if (message.text) body["text"] = *message.text;
  if (message.nick) body["senderNick"] = *message.nick;
  if (message.group) {
    body["conversationType"] = "2";
    body["conversationId"] = *message.group;
    body["isInAtList"] = true;
  }
  if (!message.at.empty()) body["at"] = message.at;
  if (message.robot) body["robot"] = *message.robot;
  if (message.external) body["external"] = true;
  if (message.reply_to) body["replyTo"] = *message.reply_to;
  return body;
}

std::string describe(const HttpReply& reply) { return std::to_string(reply.status) + " " + reply.body; }

bool acknowledged(const nlohmann::json& acks, const nlohmann::json& message_id) {
  if (!acks.is_object() || !acks.contains("acks") || !acks["acks"].is_array()) return false;
  for (const auto& ack : acks["acks"]) {
    if (ack.is_object() && ack.value("messageId", nlohmann::json()) == message_id) return true;
  }
  return false;
}

}  // namespace

int say(const std::vector<std::string>& args) {
  auto message = parse_arguments(args);
  if (!message) return usage_error(message.error());
  if (message->help) {
    std::fwrite(SAY_USAGE.data(), 1, SAY_USAGE.size(), stdout);
    return 0;
  }
  auto address = parse_base_url(message->base);
  if (!address) return usage_error(address.error());

  const bool tap = message->tap.has_value();
  nlohmann::json fields = tap ? nlohmann::json{{"outTrackId", *message->tap}, {"userId", *message->as}, {"button", *message->text}}
                              : push_body(*message);
  if (!tap && !message->text) {
    auto rich = rich_fields(*message, *address);
    if (!rich) return failure(rich.error());
    fields.update(*rich);
  }
  // The text comes from a command line and may not be UTF-8; the sandbox gets it with U+FFFD.
  const auto body = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto pushed = request(*address, "POST", tap ? "/_sandbox/stream/card-tap" : "/_sandbox/stream/message", body,
                        {{"Content-Type", "application/json"}});
  if (!pushed) return failure(pushed.error());
  if (pushed->status != 200) return failure(std::string("the sandbox refused the ") + (tap ? "tap: " : "message: ") + describe(*pushed));
  const auto answer = nlohmann::json::parse(pushed->body, nullptr, false);
  if (!answer.is_object() || !answer.value("messageId", nlohmann::json()).is_string() ||
      !answer.value("delivered", nlohmann::json()).is_array()) {
    return failure("unexpected answer to the push: " + pushed->body);
  }
  if (answer["delivered"].empty()) return failure("no stream client is connected");

  const auto deadline = std::chrono::steady_clock::now() + ACK_WAIT;
  for (;;) {
    auto acks = request(*address, "GET", "/_sandbox/stream/acks");
    if (!acks) return failure(acks.error());
    if (acks->status != 200) return failure("the sandbox refused to list acknowledgements: " + describe(*acks));
    if (acknowledged(nlohmann::json::parse(acks->body, nullptr, false), answer["messageId"])) break;
    if (std::chrono::steady_clock::now() >= deadline) return failure("no acknowledgement within " + std::to_string(ACK_WAIT.count()) + " s");
    std::this_thread::sleep_for(ACK_POLL);
  }
  std::printf("%s\n", tap ? answer["messageId"].get<std::string>().c_str() : answer.value("msgId", std::string()).c_str());
  return 0;
}

}  // namespace dingtalk_sandbox

#include "sandbox.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "sandbox_support.hpp"

namespace dingtalk_sandbox {

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return "";
}

std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> HttpRequest::query(std::string_view key) const {
  auto mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Sandbox::Sandbox(Config config) : config_(std::move(config)), random_(std::random_device{}()) {
  apps_.push_back(App{config_.client_id, config_.client_secret, std::string(HOME_CORP_ID)});
  apps_.insert(apps_.end(), config_.more_apps.begin(), config_.more_apps.end());
  apply_defaults();
}

void Sandbox::apply_defaults() {
  known_staff_ = {config_.staff_ids.begin(), config_.staff_ids.end()};
  external_staff_ = {config_.external_staff_ids.begin(), config_.external_staff_ids.end()};
  known_groups_ = {config_.group_ids.begin(), config_.group_ids.end()};
  card_templates_ = {config_.card_templates.begin(), config_.card_templates.end()};
  flow_controlled_.clear();
}

void Sandbox::set_origin(bool tls, std::string host, unsigned short port) {
  tls_ = tls;
  host_ = std::move(host);
  port_ = port;
}

std::string Sandbox::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_);
}

void Sandbox::log(const std::string& line) const {
  if (config_.quiet) return;
  std::fprintf(stderr, "dingtalk-sandbox: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string Sandbox::fresh(std::size_t hex_digits) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(hex_digits);
  while (out.size() < hex_digits) {
    auto bits = random_();
    for (int i = 0; i < 16 && out.size() < hex_digits; ++i, bits >>= 4) out.push_back(digits[bits & 15]);
  }
  return out;
}

std::int64_t Sandbox::now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t Sandbox::now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Sandbox::now_text() { return time_text(now_millis()); }

std::string Sandbox::time_text(std::int64_t millis) {
  std::time_t secs = millis / 1000;
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
  return text;
}

// ---------------------------------------------------------------------------------------------
// Dispatch and records

HttpAnswer Sandbox::handle(const HttpRequest& request) {
  const std::string path = request.path();
  if (path.starts_with(CONTROL_PREFIX)) return control(request, path);

  HttpAnswer answer;
  if (tls_ && !request.secure) {
    // What DingTalk's front end says to plain HTTP on its HTTPS port.
    answer = {400, "text/html",
              "<html>\r\n<head><title>400 The plain HTTP request was sent to HTTPS port</title></head>\r\n"
              "<body>\r\n<center><h1>400 Bad Request</h1></center>\r\n"
              "<center>The plain HTTP request was sent to HTTPS port</center>\r\n</body>\r\n</html>\r\n"};
  } else if (auto script = scripted(path)) {
    answer = *script;
  } else {
    answer = api(request, path);
  }
  record_request(request, answer);
  return answer;
}

std::optional<HttpAnswer> Sandbox::scripted(const std::string& path) {
  auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  Scripted next = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) scripts_.erase(it);
  return HttpAnswer{next.status, next.content_type, next.body, next.delay, next.drop};
}

void Sandbox::record_request(const HttpRequest& request, const HttpAnswer& answer) {
  Json headers = Json::object();
  for (const auto& [key, value] : request.headers) {
    std::string name = key;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (headers.contains(name)) {
      headers[name] = headers[name].get<std::string>() + ", " + value;
    } else {
      headers[name] = value;
    }
  }
  Json entry{{"seq", next_seq_++},
             {"time", now_text()},
             {"method", request.method},
             {"target", request.target},
             {"path", request.path()},
             {"headers", std::move(headers)},
             {"body", request.body},
             {"json", parse(request.body).value_or(Json())},
             {"status", answer.drop ? 0 : answer.status},
             {"answer", answer.drop ? std::string() : answer.body}};
  push_capped(requests_, std::move(entry));
  log(request.method + " " + request.path() + " -> " + (answer.drop ? "dropped" : std::to_string(answer.status)));
}

}  // namespace dingtalk_sandbox

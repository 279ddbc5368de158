#include "verbs/fetch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "attachment_files.hpp"
#include "comms_adapter/dingtalk/api.hpp"
#include "comms_adapter/dingtalk/http_download.hpp"
#include "comms_adapter/files.hpp"
#include "credentials.hpp"
#include "fetch_marks.hpp"
#include "fleet_home.hpp"
#include "journal/attachments.hpp"
#include "journal/messages.hpp"
#include "json_output.hpp"
#include "pane_text.hpp"
#include "runtime.hpp"
#include "standard_output.hpp"

namespace corvel_dingtalk {
namespace {

namespace net = boost::asio;
namespace dingtalk = comms_adapter::dingtalk;

constexpr const char* MAX_MB_VARIABLE = "CORVEL_DINGTALK_FETCH_MAX_MB";
constexpr std::uint64_t DEFAULT_MAX_MB = 100;
constexpr std::uint64_t MIB = 1024 * 1024;
// Progress lines are for downloads a person waits on.
constexpr std::uint64_t PROGRESS_FROM = MIB;
constexpr std::uint64_t PROGRESS_STEP = 256 * 1024;

struct Fetched {
  StoredAttachment attachment;
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// The id inside an error text: JSON-quoted, so control characters cannot break the line.
std::string quoted(const std::string& id) { return OrderedJson(id).dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

std::expected<std::uint64_t, std::string> max_bytes() {
  const char* text = std::getenv(MAX_MB_VARIABLE);
  if (text == nullptr || *text == '\0') return DEFAULT_MAX_MB * MIB;
  std::uint64_t mb = 0;
  const auto end = text + std::strlen(text);
  const auto [last, error] = std::from_chars(text, end, mb);
  if (error != std::errc{} || last != end || mb == 0 || mb > UINT64_MAX / MIB) {
    return std::unexpected(std::string(MAX_MB_VARIABLE) + " must be a whole number of megabytes");
  }
  return mb * MIB;
}

// One attachment's bytes into `directory`, whole or not at all: a hidden temporary file there,
// renamed to its name once complete and marked as this attachment's. The name is the attachment's
// own, or its first numbered form ("report (2).pdf") that is free or already this attachment's.
class FileSink final : public dingtalk::DownloadSink {
 public:
  FileSink(std::filesystem::path directory, const StoredAttachment& attachment, AttachmentOrigin origin,
           std::uint64_t limit)
      : directory_(std::move(directory)), attachment_(attachment), origin_(std::move(origin)), limit_(limit) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  std::expected<bool, std::string> begin(const dingtalk::DownloadHead& head) override {
    name_ = attachment_file_name(attachment_.kind, attachment_.name, origin_.number, head.content_type);
    target_ = directory_ / name_;
    expected_ = head.length;
    if (head.length && *head.length > limit_) return std::unexpected(too_large());
    if (find_place(head.length) == Place::Done) {
      bytes_ = *head.length;
      return false;
    }
    std::string name = (directory_ / ".fetch-XXXXXX").string();
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) return std::unexpected("creating a file in " + directory_.string() + ": " + std::strerror(errno));
    temporary_ = name;
    ::fchmod(fd_, 0600);
    return true;
  }

  std::expected<void, std::string> write(std::string_view bytes) override {
    if (bytes_ + bytes.size() > limit_) return std::unexpected(too_large());
    for (std::size_t done = 0; done < bytes.size();) {
      const auto written = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return std::unexpected("writing " + temporary_.string() + ": " + std::strerror(errno));
      done += static_cast<std::size_t>(written);
    }
    bytes_ += bytes.size();
    show_progress();
    return {};
  }

  // Moves the complete file into place; nothing to do when the file was already there.
  std::expected<Fetched, std::string> finish() {
    if (progress_shown_) std::fputc('\n', stderr);
    if (fd_ >= 0) {
      if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
        fd_ = -1;
        return std::unexpected("writing " + temporary_.string() + ": " + std::strerror(errno));
      }
      fd_ = -1;
      // Looked for again: another run may have placed a file since the download began.
      const Place place = find_place(bytes_);
      if (place == Place::Altered) {
        return std::unexpected(target_.string() + " already exists with other contents; not overwritten");
      }
      if (place == Place::Free) {
        if (auto marked = mark_for(directory_, target_.filename().string(), origin_); !marked) {
          return std::unexpected(std::move(marked.error()));
        }
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
          return std::unexpected("renaming into " + target_.string() + ": " + std::strerror(errno));
        }
        temporary_.clear();
      }
    }
    return Fetched{attachment_, std::filesystem::absolute(target_), bytes_};
  }

 private:
  // Free: nothing is there. Done: this attachment's file, of the expected size, is there. Altered:
  // this attachment's file is there, but of another size (or the size is not known yet).
  enum class Place { Free, Done, Altered };

  // Moves `target_` past the names that hold anything but this attachment's file.
  Place find_place(std::optional<std::uint64_t> size) {
    for (;;) {
      struct stat status {};
      if (::lstat(target_.c_str(), &status) != 0) return Place::Free;
      if (is_marked_for(directory_, target_.filename().string(), origin_)) {
        const bool whole = S_ISREG(status.st_mode) && size == static_cast<std::uint64_t>(status.st_size);
        return whole ? Place::Done : Place::Altered;
      }
      target_ = directory_ / numbered_file_name(name_, ++choice_);
    }
  }

  std::string too_large() const {
    return "larger than the " + std::to_string(limit_ / MIB) + " MB limit (" + MAX_MB_VARIABLE + ")";
  }

  void show_progress() {
    const bool large = bytes_ > PROGRESS_FROM || (expected_ && *expected_ > PROGRESS_FROM);
    if (!large || bytes_ - shown_at_ < PROGRESS_STEP || ::isatty(STDERR_FILENO) == 0) return;
    shown_at_ = bytes_;
    progress_shown_ = true;
    const double total = expected_ ? static_cast<double>(*expected_) / MIB : 0;
    const std::string name = pane_name(target_.filename().string());
    if (expected_) {
      std::fprintf(stderr, "\r%s: %.1f of %.1f MiB", name.c_str(), static_cast<double>(bytes_) / MIB, total);
    } else {
      std::fprintf(stderr, "\r%s: %.1f MiB", name.c_str(), static_cast<double>(bytes_) / MIB);
    }
    std::fflush(stderr);
  }

  std::filesystem::path directory_;
  const StoredAttachment& attachment_;
  AttachmentOrigin origin_;
  std::uint64_t limit_;
  std::string name_;              // the attachment's own file name
  std::size_t choice_ = 1;        // which numbered form of it `target_` is
  std::filesystem::path target_;
  std::filesystem::path temporary_;  // removed unless renamed into place
  int fd_ = -1;
  std::optional<std::uint64_t> expected_;
  std::uint64_t bytes_ = 0;
  std::uint64_t shown_at_ = 0;
  bool progress_shown_ = false;
};

net::awaitable<std::expected<std::vector<Fetched>, std::string>> fetch_all(dingtalk::Api& api,
                                                                           dingtalk::DownloadOptions options,
                                                                           const std::string& message_id,
                                                                           const std::vector<StoredAttachment>& attachments,
                                                                           std::filesystem::path directory,
                                                                           std::uint64_t limit) {
  std::vector<Fetched> fetched;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const auto& attachment = attachments[i];
    const std::string which = "attachment " + std::to_string(i + 1) + " (" + attachment.kind + "): ";
    auto url = co_await api.download_url(attachment.download_code);
    if (!url) co_return std::unexpected(which + url.error().render());
    FileSink sink(directory, attachment, {message_id, i + 1}, limit);
    auto downloaded = co_await dingtalk::download(std::move(*url), options, sink);
    if (!downloaded) co_return std::unexpected(which + "download: " + downloaded.error());
    auto done = sink.finish();
    if (!done) co_return std::unexpected(which + done.error());
    fetched.push_back(std::move(*done));
  }
  co_return fetched;
}

// The message id: the first positional argument that is not the value of --out.
std::optional<std::string> message_id(const Args& args) {
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && arg == "--out") {
      ++i;
    } else if (options_ended || !arg.starts_with("--")) {
      return arg;
    }
  }
  return std::nullopt;
}

std::string listing(const std::vector<Fetched>& fetched, bool json) {
  std::string out;
  for (const auto& file : fetched) {
    if (!json) {
      out += pane_name(file.path.string()) + "\n";
      continue;
    }
    OrderedJson record;
    record["kind"] = file.attachment.kind;
    record["name"] = string_or_null(file.attachment.name);
    record["path"] = file.path.string();
    record["bytes"] = file.bytes;
    out += json_line(record);
  }
  return out;
}

}  // namespace

VerbResult fetch(const Args& args) {
  const auto id = message_id(args);
  if (!id) return std::unexpected("usage: dingtalk fetch <message id> [--out DIR] [--json]");
  const bool json = has_flag(args, "--json");
  const auto out = flag_value(args, "--out");
  if (has_flag(args, "--out") && !out) return std::unexpected("--out needs a directory");
  const auto limit = max_bytes();
  if (!limit) return std::unexpected(limit.error());

  auto database = open_received_messages();
  if (!database) return std::unexpected(std::move(database.error()));
  auto row = database->prepare("SELECT 1 FROM messages WHERE platform_id = ?1");
  if (!row) return std::unexpected("reading: " + row.error());
  if (auto bound = row->bind(1, std::string_view(*id)); !bound) return std::unexpected("reading: " + bound.error());
  auto found = row->step();
  if (!found) return std::unexpected("reading: " + found.error());
  if (!*found) return std::unexpected("no message with id " + quoted(*id) + " in the journal");
  auto attachments = attachments_of(*database, *id);
  if (!attachments) return std::unexpected("reading: " + attachments.error());
  if (attachments->empty()) return std::unexpected("message " + quoted(*id) + " has no attachments");

  // The program's own folders (var/dingtalk, its files/ and the message's folder) are private; the
  // folders above them, or above --out, belong to the fleet and keep the usual mode.
  std::vector<std::filesystem::path> private_folders;
  std::error_code unusual;
  if (out && std::filesystem::exists(*out, unusual) && !std::filesystem::is_directory(*out, unusual)) {
    return std::unexpected("--out " + quoted(*out) + " is a file, not a folder — name a folder to download into");
  }
  if (out) {
    private_folders = {*out};
  } else {
    auto home = fleet_home();
    if (!home) return std::unexpected(std::move(home.error()));
    const auto own = *home / "var" / "dingtalk";
    private_folders = {own, own / "files", own / "files" / safe_file_name(*id)};
  }
  for (const auto& folder : private_folders) {
    if (auto created = comms_adapter::files::create_private_directory(folder); !created) {
      return std::unexpected("creating " + folder.string() + ": " + created.error());
    }
  }
  const std::filesystem::path& directory = private_folders.back();

  auto robot = credentials();
  if (!robot) return std::unexpected(robot.error());
  auto options = dingtalk::ApiOptions::from_environment();
  const dingtalk::DownloadOptions download_options{options.ca_file, options.proxies, options.step_timeout};
  dingtalk::Api api(robot->client_id, robot->client_secret, std::move(options));
  auto fetched = block_on(fetch_all(api, download_options, *id, *attachments, directory, *limit));
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (auto written = write_standard_output(listing(*fetched, json)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return 0;
}

}  // namespace corvel_dingtalk

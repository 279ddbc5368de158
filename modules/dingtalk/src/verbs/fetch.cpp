#include "verbs/fetch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "credentials.hpp"
#include "fetch_marks.hpp"
#include "file_digest.hpp"
#include "file_placement.hpp"
#include "fleet_home.hpp"
#include "journal/robots.hpp"
#include "journal/attachments.hpp"
#include "journal/fetched_files.hpp"
#include "journal/messages.hpp"
#include "json_output.hpp"
#include "open_directory.hpp"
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
  const auto mb = whole_number(text, 1, UINT64_MAX / MIB);
  if (!mb) return std::unexpected(std::string(MAX_MB_VARIABLE) + " must be a whole number of megabytes");
  return *mb * MIB;
}

// Where the files go: the folder, held open, and the absolute path it is recorded under.
struct Destination {
  Directory folder;
  std::string recorded_as;
};

// One attachment's bytes into the destination, whole or not at all: a hidden temporary file there,
// given its name once complete (only a name nobody holds: file_placement.hpp) and recorded in the
// journal as this attachment's. The name is the attachment's own, or its first numbered form
// ("report (2).pdf") that is free or already this attachment's.
class FileSink final : public dingtalk::DownloadSink {
 public:
  FileSink(const Destination& destination, sql::Database& journal, const StoredAttachment& attachment,
           AttachmentOrigin origin, std::uint64_t limit)
      : destination_(destination), journal_(journal), attachment_(attachment), origin_(std::move(origin)), limit_(limit) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlinkat(destination_.folder.fd(), temporary_.c_str(), 0);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  std::expected<bool, std::string> begin(const dingtalk::DownloadHead& head) override {
    name_ = attachment_file_name(attachment_.kind, attachment_.name, origin_.number, head.content_type);
    target_ = name_;
    expected_ = head.length;
    if (head.length && *head.length > limit_) return std::unexpected(too_large());
    auto place = find_place(head.length);
    if (!place) return std::unexpected(std::move(place.error()));
    if (*place == Place::Done) return false;
    auto temporary = create_temporary_file(destination_.folder, "fetch");
    if (!temporary) return std::unexpected("creating a file in " + destination_.folder.path().string() + ": " + temporary.error());
    fd_ = temporary->fd;
    temporary_ = std::move(temporary->name);
    return true;
  }

  std::expected<void, std::string> write(std::string_view bytes) override {
    if (bytes_ + bytes.size() > limit_) return std::unexpected(too_large());
    for (std::size_t done = 0; done < bytes.size();) {
      const auto written = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return std::unexpected("writing " + temporary_path() + ": " + std::strerror(errno));
      done += static_cast<std::size_t>(written);
    }
    bytes_ += bytes.size();
    digest_.add(bytes);
    show_progress();
    return {};
  }

  // Puts the complete file into place; nothing to do when the file was already there.
  std::expected<Fetched, std::string> finish() {
    if (progress_shown_) std::fputc('\n', stderr);
    if (fd_ >= 0) {
      struct stat written_file {};
      const bool synced = ::fsync(fd_) == 0 && ::fstat(fd_, &written_file) == 0;
      const int error = errno;
      if (::close(fd_) != 0 || !synced) {
        fd_ = -1;
        return std::unexpected("writing " + temporary_path() + ": " + std::strerror(synced ? errno : error));
      }
      fd_ = -1;
      const FetchedFile written = this_file(bytes_, digest_.hex());
      // Looked for again at every try: another run may have placed a file since the download began.
      for (;;) {
        auto place = find_place(bytes_);
        if (!place) return std::unexpected(std::move(place.error()));
        if (*place == Place::Altered) {
          return std::unexpected(shown().string() + " already exists with other contents; not overwritten");
        }
        if (*place == Place::Done) break;
        auto put = place_under_free_name(destination_.folder, temporary_, target_);
        if (!put) return std::unexpected("placing " + shown().string() + ": " + put.error());
        if (!*put) continue;
        temporary_.clear();
        // Another account that may write to the folder could have swapped the temporary file for
        // a link of its own before it was put in place.
        if (!holds(written_file)) return std::unexpected("placing " + shown().string() + ": another file took its place");
        if (auto recorded = record(written); !recorded) return std::unexpected(std::move(recorded.error()));
        break;
      }
    }
    return Fetched{attachment_, std::filesystem::absolute(shown()), bytes_};
  }

 private:
  // Free: nothing is there. Done: this attachment's file is there, whole. Altered: this
  // attachment's name holds other contents (or, in a folder the earlier program marked, the size is
  // not known yet).
  enum class Place { Free, Done, Altered };

  // Moves `target_` past the names that hold anything but this attachment's file. `size` is the
  // attachment's, when known.
  std::expected<Place, std::string> find_place(std::optional<std::uint64_t> size) {
    for (;;) {
      struct stat status {};
      if (::fstatat(destination_.folder.fd(), target_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Place::Free;
        return std::unexpected("looking at " + shown().string() + ": " + std::strerror(errno));
      }
      auto place = S_ISREG(status.st_mode) ? place_of_this_attachment(status, size) : std::optional<Place>();
      if (!place) {
        target_ = numbered_file_name(name_, ++choice_);
      } else if (!*place) {
        return std::unexpected(std::move(place->error()));
      } else {
        return **place;
      }
    }
  }

  // Done or Altered when the regular file under `target_` is this attachment's: recorded so in the
  // journal, or marked so by the earlier program (and then recorded); none when it is not. A file
  // of another account's is never this attachment's, whatever it holds: it can change it later.
  std::optional<std::expected<Place, std::string>> place_of_this_attachment(const struct stat& status,
                                                                            std::optional<std::uint64_t> size) {
    if (status.st_uid != ::geteuid()) return std::nullopt;
    auto recorded = fetched_file(journal_, destination_.recorded_as, target_);
    if (!recorded) return std::unexpected("reading: " + recorded.error());
    const auto bytes = static_cast<std::uint64_t>(status.st_size);
    if (*recorded) {
      const FetchedFile& file = **recorded;
      if (file.message_id != origin_.message_id || file.position != position()) return std::nullopt;
      if (bytes != static_cast<std::uint64_t>(file.bytes) ||
          sha256_of_file(destination_.folder.fd(), target_) != file.sha256) {
        return Place::Altered;
      }
      bytes_ = bytes;
      return Place::Done;
    }
    if (!is_marked_for(destination_.folder, target_, origin_)) return std::nullopt;
    const auto digest = sha256_of_file(destination_.folder.fd(), target_);
    if (size != bytes || !digest) return Place::Altered;
    if (auto noted = record(this_file(bytes, *digest)); !noted) return std::unexpected(std::move(noted.error()));
    bytes_ = bytes;
    return Place::Done;
  }

  // Whether `target_` names the very file `file` is the status of.
  bool holds(const struct stat& file) const {
    struct stat status {};
    return ::fstatat(destination_.folder.fd(), target_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           status.st_dev == file.st_dev && status.st_ino == file.st_ino;
  }

  std::int64_t position() const { return static_cast<std::int64_t>(origin_.number - 1); }

  FetchedFile this_file(std::uint64_t bytes, std::string sha256) const {
    return FetchedFile{origin_.message_id, position(), static_cast<std::int64_t>(bytes), std::move(sha256)};
  }

  std::expected<void, std::string> record(const FetchedFile& file) {
    if (auto recorded = record_fetched_file(journal_, destination_.recorded_as, target_, file); !recorded) {
      return std::unexpected("recording " + shown().string() + ": " + recorded.error());
    }
    return {};
  }

  std::filesystem::path shown() const { return destination_.folder.path() / target_; }
  std::string temporary_path() const { return (destination_.folder.path() / temporary_).string(); }

  std::string too_large() const {
    return "larger than the " + std::to_string(limit_ / MIB) + " MB limit (" + MAX_MB_VARIABLE + ")";
  }

  void show_progress() {
    const bool large = bytes_ > PROGRESS_FROM || (expected_ && *expected_ > PROGRESS_FROM);
    if (!large || bytes_ - shown_at_ < PROGRESS_STEP || ::isatty(STDERR_FILENO) == 0) return;
    shown_at_ = bytes_;
    progress_shown_ = true;
    const double total = expected_ ? static_cast<double>(*expected_) / MIB : 0;
    const std::string name = pane_name(target_);
    if (expected_) {
      std::fprintf(stderr, "\r%s: %.1f of %.1f MiB", name.c_str(), static_cast<double>(bytes_) / MIB, total);
    } else {
      std::fprintf(stderr, "\r%s: %.1f MiB", name.c_str(), static_cast<double>(bytes_) / MIB);
    }
    std::fflush(stderr);
  }

  const Destination& destination_;
  sql::Database& journal_;
  const StoredAttachment& attachment_;
  AttachmentOrigin origin_;
  std::uint64_t limit_;
  std::string name_;          // the attachment's own file name
  std::size_t choice_ = 1;    // which numbered form of it `target_` is
  std::string target_;        // the name in the folder
  std::string temporary_;     // in the folder; removed unless placed
  int fd_ = -1;
  std::optional<std::uint64_t> expected_;
  std::uint64_t bytes_ = 0;
  Sha256 digest_;  // of the bytes written
  std::uint64_t shown_at_ = 0;
  bool progress_shown_ = false;
};

net::awaitable<std::expected<std::vector<Fetched>, std::string>> fetch_all(dingtalk::Api& api,
                                                                           dingtalk::DownloadOptions options,
                                                                           const std::string& message_id,
                                                                           const std::vector<StoredAttachment>& attachments,
                                                                           const Destination& destination,
                                                                           sql::Database& journal, std::uint64_t limit) {
  std::vector<Fetched> fetched;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const auto& attachment = attachments[i];
    const std::string which = "attachment " + std::to_string(i + 1) + " (" + attachment.kind + "): ";
    auto url = co_await api.download_url(attachment.download_code);
    if (!url) co_return std::unexpected(which + url.error().render());
    FileSink sink(destination, journal, attachment, {message_id, i + 1}, limit);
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

// Whether the journal holds the message `id`. The statement ends here: a read left open would keep
// its snapshot, and the records written later would then fail at once on another run's write.
std::expected<bool, std::string> has_message(sql::Database& database, const std::string& id) {
  auto row = database.prepare("SELECT 1 FROM messages WHERE platform_id = ?1");
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto bound = row->bind(1, std::string_view(id)); !bound) return std::unexpected(std::move(bound.error()));
  return row->step();
}

// The program's own folders (var/dingtalk, its files/ and the message's folder) are private and
// must be this account's; the folders above them, or above --out, belong to the fleet and keep
// the usual mode, and --out itself may be shared.
std::expected<Destination, std::string> destination_of(const std::optional<std::string>& out, const std::string& id) {
  std::vector<std::filesystem::path> folders;
  FolderOwner owner = FolderOwner::Anyone;
  if (out) {
    folders = {*out};
  } else {
    auto home = fleet_home();
    if (!home) return std::unexpected(std::move(home.error()));
    const auto own = *home / "var" / "dingtalk";
    folders = {own, own / "files", own / "files" / safe_file_name(id)};
    owner = FolderOwner::ThisAccount;
  }
  std::optional<Directory> opened;
  for (const auto& folder : folders) {
    auto next = open_directory(folder, owner);
    if (!next) return std::unexpected("using " + folder.string() + ": " + next.error());
    opened.emplace(std::move(*next));
  }
  std::string recorded_as = std::filesystem::absolute(folders.back()).lexically_normal().string();
  while (recorded_as.size() > 1 && recorded_as.ends_with('/')) recorded_as.pop_back();
  return Destination{std::move(*opened), std::move(recorded_as)};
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

  auto database = open_received_messages(JournalAccess::Write);
  if (!database) return std::unexpected(std::move(database.error()));
  auto found = has_message(*database, *id);
  if (!found) return std::unexpected("reading: " + found.error());
  if (!*found) return std::unexpected("no message with id " + quoted(*id) + " in the journal");
  auto attachments = attachments_of(*database, *id);
  if (!attachments) return std::unexpected("reading: " + attachments.error());
  if (attachments->empty()) return std::unexpected("message " + quoted(*id) + " has no attachments");

  std::error_code unusual;
  if (out && std::filesystem::exists(*out, unusual) && !std::filesystem::is_directory(*out, unusual)) {
    return std::unexpected("--out " + quoted(*out) + " is a file, not a folder — name a folder to download into");
  }
  auto destination = destination_of(out, *id);
  if (!destination) return std::unexpected(std::move(destination.error()));

  // Downloaded with the token of the robot that received it: a download code is its app's.
  auto receiver = robot_of_message(*database, *id);
  if (!receiver) return std::unexpected(receiver.error());
  auto robot = credentials(*receiver);
  if (!robot) return std::unexpected(robot.error());
  auto options = dingtalk::ApiOptions::from_environment();
  const dingtalk::DownloadOptions download_options{options.ca_file, options.proxies, options.step_timeout};
  dingtalk::Api api(robot->client_id, robot->client_secret, std::move(options));
  auto fetched = block_on(fetch_all(api, download_options, *id, *attachments, *destination, *database, *limit));
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (auto written = write_standard_output(listing(*fetched, json)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return 0;
}

}  // namespace corvel_dingtalk

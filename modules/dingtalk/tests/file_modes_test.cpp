// The program's files hold private messages and contacts: created for their owner only whatever
// the umask, kept as the owner made them when replaced, tightened when found open to others.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "comms_adapter/files.hpp"
#include "sandbox_program.hpp"
#include "secret_leak.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::SandboxProgram;
using corvel_test::read_file;
using corvel_test::write_file;

// Reads the mode with lstat, so a symbolic link is reported as itself, not as its target. A path
// that cannot be examined gives 0xffff, which no result masked with 07777 can equal, so a missing
// file fails a comparison instead of passing for some mode.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0xffff;
  return info.st_mode & 07777;
}

// The umask of this test process, which its children inherit, for one scope.
class ScopedUmask {
 public:
  // umask() installs the new mask and returns the previous one, so this single call also saves
  // what the destructor puts back.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The leak check in TearDown follows every test body, including one cut short by a failed ASSERT.
// tokens_ tells it whether the test's runs were issued tokens, so a test that only edits the
// allowlist sets it to none.
class FileModes : public testing::Test {
 protected:
  void TearDown() override { corvel_dingtalk_test::expect_no_secret_leaked(program_, tokens_); }

  std::filesystem::path ledger() const { return program_.fleet / "config" / "disclosures.json"; }
  // Appends to the whole name instead of replacing the extension: x.db becomes x.db-wal, the form
  // SQLite gives its side files.
  std::filesystem::path with_suffix(const std::filesystem::path& file, const std::string& suffix) const {
    return file.string() + suffix;
  }

  SandboxProgram program_;
  corvel_dingtalk_test::Tokens tokens_ = corvel_dingtalk_test::Tokens::issued;
};

TEST_F(FileModes, NewFilesAreTheOwnersOnlyWhateverTheUmask) {
  // Under 077 even a careless 0666 creation would come out as 0600. Under 0 the umask removes
  // nothing, so there only a mode the program asks for itself can give 0600.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // Files left from the previous mask would keep their modes, so each pass has to create
    // everything again.
    std::filesystem::remove_all(program_.fleet);
    ScopedUmask umask_for_children(mask);
    ASSERT_EQ(program_.run({"allow", "add", "0420", "--role", "owner"}).status, 0);
    ASSERT_EQ(program_.run({"send", "staff-0001", "hello"}).status, 0);
    // A running listen holds the journal open, with its -wal and -shm files.
    corvel_test::Child listen(program_.invocation({"listen"}));
    ASSERT_TRUE(program_.sandbox.wait_for_connections(1));
    // Taken while listen still runs, because SQLite removes the -wal and -shm files when the last
    // connection closes cleanly. A file that was never made appears here as 0xffff.
    const std::map<std::string, unsigned> modes{
        {"journal", mode_of(program_.journal_file())},
        {"journal -wal", mode_of(with_suffix(program_.journal_file(), "-wal"))},
        {"journal -shm", mode_of(with_suffix(program_.journal_file(), "-shm"))},
        {"var/dingtalk", mode_of(program_.journal_file().parent_path())},
        {"ledger", mode_of(ledger())},
        {"ledger lock", mode_of(comms_adapter::files::lock_file_for(ledger()))},
        {"allowlist", mode_of(program_.allowlist_file())},
        {"allowlist lock", mode_of(comms_adapter::files::lock_file_for(program_.allowlist_file()))},
        {"var", mode_of(program_.fleet / "var")},
        {"config", mode_of(program_.fleet / "config")},
    };
    kill(listen.pid(), SIGTERM);
    program_.record(listen.wait());
    // var and config are ordinary directories that follow the umask: 022 gives 0755, 077 gives
    // 0700 and 0 gives 0777. Privacy inside them rests on the 0600 files and the 0700
    // var/dingtalk.
    const unsigned shared_directory = 0777 & ~mask;
    EXPECT_EQ(modes, (std::map<std::string, unsigned>{
                         {"journal", 0600},
                         {"journal -wal", 0600},
                         {"journal -shm", 0600},
                         {"var/dingtalk", 0700},
                         {"ledger", 0600},
                         {"ledger lock", 0600},
                         {"allowlist", 0600},
                         {"allowlist lock", 0600},
                         {"var", shared_directory},
                         {"config", shared_directory},
                     }));
  }
}

// Each file is tightened by a command that uses it: recent reports the journal alone, and the
// ledger stays at 0664 until the next send.
TEST_F(FileModes, AJournalOpenToOthersIsTightenedWithOneWarning) {
  ASSERT_EQ(program_.run({"send", "staff-0001", "hello"}).status, 0);
  std::filesystem::permissions(program_.journal_file(), std::filesystem::perms(0644));
  std::filesystem::permissions(ledger(), std::filesystem::perms(0664));

  auto recent = program_.run({"recent"});
  EXPECT_EQ(recent.status, 0);
  EXPECT_EQ(recent.err, "[WARN corvel_dingtalk] " + program_.journal_file().string() +
                            " was readable by other accounts (mode 0644); changed it to 0600\n");
  EXPECT_EQ(mode_of(program_.journal_file()), 0600u);

  auto sent = program_.run({"send", "staff-0001", "again"});
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.err,
            "[WARN corvel_dingtalk] " + ledger().string() + " was readable by other accounts (mode 0664); changed it to 0600\n");
  EXPECT_EQ(mode_of(ledger()), 0600u);
  // Both files are 0600 by now, so silence here shows that the warning comes with the change and
  // not with every run.
  EXPECT_EQ(program_.run({"recent"}).err, "");
}

TEST_F(FileModes, ReplacingKeepsTheOwnersModeAndSymbolicLink) {
  // Set before the first ASSERT, since TearDown reads it even when the test stops early.
  tokens_ = corvel_dingtalk_test::Tokens::none;
  ScopedUmask usual(022);
  ASSERT_EQ(program_.run({"allow", "add", "0420", "--role", "owner"}).status, 0);
  // 0640 is neither the program's own 0600 nor the 0644 that umask 022 makes of 0666, so after the
  // rewrite it can only have been carried over from the old file.
  std::filesystem::permissions(program_.allowlist_file(), std::filesystem::perms(0640));
  ASSERT_EQ(program_.run({"allow", "add", "0421", "--role", "trusted"}).status, 0);
  EXPECT_EQ(mode_of(program_.allowlist_file()), 0640u);

  // A dotfile manager's layout: the real file elsewhere, a link where the program looks.
  const auto dotfiles = program_.home / "dotfiles";
  std::filesystem::create_directories(dotfiles);
  const auto real = dotfiles / "dingtalk-allow.json";
  // The rename keeps the file and its 0640. The removal below must then write through the link:
  // replacing the path itself would turn the link into a regular file and leave 0421 in the real
  // list.
  std::filesystem::rename(program_.allowlist_file(), real);
  std::filesystem::create_symlink(real, program_.allowlist_file());
  ASSERT_EQ(program_.run({"allow", "rm", "0421"}).status, 0);

  EXPECT_TRUE(std::filesystem::is_symlink(program_.allowlist_file()));
  EXPECT_EQ(std::filesystem::read_symlink(program_.allowlist_file()), real);
  EXPECT_EQ(read_file(real), "{\n  \"version\": 2,\n  \"senders\": {\n    \"0420\": {\n      \"role\": \"owner\"\n    }\n  }\n}\n");
  // Asks about the target directly, because mode_of on the link would give the link's own mode.
  EXPECT_EQ(mode_of(real), 0640u);
  // Only the list itself may be in this directory; a leftover temporary or lock file would make
  // the count 2.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dotfiles)) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left beside the target";
}

}  // namespace
}  // namespace corvel_dingtalk

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "attachment_files.hpp"
#include "fetch_fixture.hpp"

namespace corvel_dingtalk {
namespace {

using comms_adapter::Attachment;
using corvel_dingtalk_test::Tokens;
using Kind = Attachment::Kind;
namespace fs = std::filesystem;

unsigned permissions_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 0777;
}

using Fetch = corvel_dingtalk_test::FetchFixture;
using corvel_dingtalk_test::names_in;

TEST_F(Fetch, APictureLandsWholeAndPrivateUnderTheFleetHome) {
  // The control interface takes text; the program treats the bytes as bytes either way.
  const std::string picture = "PNG" + std::string(5000, '\x07');
  store("msgPic", "[picture]", {{Kind::Picture, file(picture, "image/png"), std::nullopt}});
  auto outcome = program_.run({"fetch", "msgPic"});
  const fs::path expected = files_dir() / "msgPic" / "picture-1.png";
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, expected.string() + "\n");
  EXPECT_EQ(corvel_test::read_file(expected), picture);
  EXPECT_EQ(permissions_of(expected), 0600u);
  EXPECT_EQ(permissions_of(files_dir()), 0700u);
  EXPECT_EQ(permissions_of(expected.parent_path()), 0700u);
  EXPECT_EQ(names_in(expected.parent_path()), std::vector<std::string>{"picture-1.png"});
}

TEST_F(Fetch, UnsafeIdsAndFileNamesStayInsideTheirDirectory) {
  const std::string id = "../../evil/\x01id";
  store(id, "[file: ../../etc/.passwd]", {{Kind::File, file("secret plans", "application/pdf"), "../../etc/\x02.passwd"}});
  auto outcome = program_.run({"fetch", "--json", id});
  const fs::path expected = files_dir() / "_.._evil_id" / "passwd";
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, R"({"kind":"file","name":"../../etc/\u0002.passwd","path":)" + nlohmann::json(expected.string()).dump() +
                             R"(,"bytes":12})" "\n");
  EXPECT_EQ(corvel_test::read_file(expected), "secret plans");
  EXPECT_EQ(names_in(files_dir()), std::vector<std::string>{"_.._evil_id"});
}

// A sender's file name keeps its characters on disk, but the listing shows those that break or
// reorder a line escaped, so that "\u202efdp.exe" cannot read as "exe.pdf"; JSON keeps them.
TEST_F(Fetch, TheListingShowsFileNamesThatReorderOrBreakALineEscaped) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"\u202efdp.exe", "\\u{202e}fdp.exe"},
      {"\u2067a\u2069\u200f.txt", "\\u{2067}a\\u{2069}\\u{200f}.txt"},
      {"line\u2028[owner] x.txt", "line\\u{2028}[owner] x.txt"},
      {"c1\xc2\x9b" "2J.txt", "c1\\u{9b}2J.txt"},
  };
  std::vector<Attachment> attachments;
  std::string listing, json;
  const fs::path out = program_.root / "out";
  for (const auto& c : cases) {
    attachments.push_back({Kind::File, file("content of " + c.name, "text/plain"), c.name});
    listing += (out / c.shown).string() + "\n";
    json += R"({"kind":"file","name":)" + nlohmann::json(c.name).dump() + R"(,"path":)" +
            nlohmann::json((out / c.name).string()).dump() + R"(,"bytes":)" +
            std::to_string(("content of " + c.name).size()) + "}\n";
  }
  store("msgNames", "[file]", attachments);
  auto outcome = program_.run({"fetch", "msgNames", "--out", out.string()});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, listing);
  outcome = program_.run({"fetch", "msgNames", "--out", out.string(), "--json"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, json);
  for (const auto& c : cases) EXPECT_EQ(corvel_test::read_file(out / c.name), "content of " + c.name) << c.shown;
}

TEST_F(Fetch, RichTextPicturesInOrderAndASecondRunFindsThemDone) {
  store("msgRich", "look [picture] and [picture]",
        {{Kind::Picture, file("first picture", "image/jpeg"), std::nullopt},
         {Kind::Picture, file("second, longer picture", "IMAGE/JPEG; q=1"), std::nullopt}});
  const fs::path out = program_.root / "out";
  const std::string expected = (out / "picture-1.jpg").string() + "\n" + (out / "picture-2.jpg").string() + "\n";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto outcome = program_.run({"fetch", "msgRich", "--out", out.string()});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, expected);
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"picture-1.jpg", "picture-2.jpg"}));
  }
  EXPECT_EQ(corvel_test::read_file(out / "picture-2.jpg"), "second, longer picture");

  // A different file under the same name is never overwritten.
  corvel_test::write_file(out / "picture-1.jpg", "mine");
  auto outcome = program_.run({"fetch", "msgRich", "--out", out.string()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "corvel-dingtalk: attachment 1 (picture): " + (out / "picture-1.jpg").string() +
                             " already exists with other contents; not overwritten\n");
  EXPECT_EQ(corvel_test::read_file(out / "picture-1.jpg"), "mine");
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"picture-1.jpg", "picture-2.jpg"}));
}

// One folder for several messages: a file of the same name and size that another message's
// attachment (or anybody else) put there is not this attachment, so this one gets a name of its
// own; and each message finds its own file again.
TEST_F(Fetch, AnotherFileOfTheSameNameAndSizeIsNeverReportedAsThisAttachment) {
  store("msgA", "[file: report.pdf]", {{Kind::File, file("report of A", "application/pdf"), "report.pdf"}});
  store("msgB", "[file: report.pdf]", {{Kind::File, file("report of B", "application/pdf"), "report.pdf"}});
  store("msgC", "[file: notes.txt]", {{Kind::File, file("notes of C", "text/plain"), "notes.txt"}});
  const fs::path out = program_.root / "dl";
  corvel_test::write_file(out / "notes.txt", "mine, 10 b");
  const struct {
    const char* id;
    fs::path path;
    const char* content;
  } runs[] = {
      {"msgA", out / "report.pdf", "report of A"},     {"msgB", out / "report (2).pdf", "report of B"},
      {"msgB", out / "report (2).pdf", "report of B"}, {"msgA", out / "report.pdf", "report of A"},
      {"msgC", out / "notes (2).txt", "notes of C"},   {"msgC", out / "notes (2).txt", "notes of C"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(run.id) + " into " + run.path.filename().string());
    auto outcome = program_.run({"fetch", run.id, "--out", out.string()});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, run.path.string() + "\n");
    EXPECT_EQ(corvel_test::read_file(run.path), run.content);
  }
  EXPECT_EQ(corvel_test::read_file(out / "notes.txt"), "mine, 10 b");
  EXPECT_EQ(names_in(out),
            (std::vector<std::string>{"notes (2).txt", "notes.txt", "report (2).pdf", "report.pdf"}));
}

// A name longer than a file system takes (255 bytes) is cut at a character, keeping its extension.
TEST_F(Fetch, ALongNameIsCutToFitKeepingItsExtension) {
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "报";  // 300 bytes
  store("msgLong", "[file: …]", {{Kind::File, file("long", "application/pdf"), chinese + ".pdf"}});
  std::string cut;
  for (int i = 0; i < 83; ++i) cut += "报";  // 249 bytes, and 4 for ".pdf"
  const fs::path expected = files_dir() / "msgLong" / (cut + ".pdf");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto outcome = program_.run({"fetch", "msgLong"});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, expected.string() + "\n");
    EXPECT_EQ(corvel_test::read_file(expected), "long");
  }
}

TEST(FetchNames, LongNamesAndNumberedNamesFitInOneFileName) {
  const std::string a255(255, 'a');
  const std::string cjk85 = [] {
    std::string text;
    for (int i = 0; i < 85; ++i) text += "报";  // 255 bytes
    return text;
  }();
  const struct {
    std::string name;
    std::size_t n;
    std::string expected;
  } cases[] = {
      {"report.pdf", 1, "report.pdf"},
      {"report.pdf", 2, "report (2).pdf"},
      {"README", 12, "README (12)"},
      {"archive.tar.gz", 3, "archive.tar (3).gz"},
      {"..hidden.txt", 2, "hidden (2).txt"},
      {a255 + "b", 1, a255},
      {a255 + ".txt", 1, std::string(251, 'a') + ".txt"},
      {a255 + ".txt", 10, std::string(246, 'a') + " (10).txt"},
      // A cut never splits a character: 255 bytes hold 85 of these, 251 only 83.
      {cjk85, 1, cjk85},
      {cjk85 + "报.pdf", 1, cjk85.substr(0, 249) + ".pdf"},
      {cjk85 + "报.pdf", 2, cjk85.substr(0, 246) + " (2).pdf"},
      // A long tail after the last dot is no extension.
      {"a." + cjk85, 1, "a." + cjk85.substr(0, 252)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " #" + std::to_string(c.n));
    const std::string named = numbered_file_name(safe_file_name(c.name), c.n);
    EXPECT_EQ(named, c.expected);
    EXPECT_LE(named.size(), 255u);
  }
}

TEST_F(Fetch, FailuresAreOneLineAndLeaveNoFileBehind) {
  store("msgText", "just words", {});
  store("msgExpired", "[picture]", {{Kind::Picture, file("x", "image/png", {{"expired", true}}), std::nullopt}});
  store("msgCut", "[video]", {{Kind::Video, file(std::string(100000, 'v'), "video/mp4", {{"cutAfter", 5000}}), std::nullopt}});
  store("msgBig", "[file: big.bin]", {{Kind::File, file(std::string(1536 * 1024, 'b'), "application/octet-stream"), "big.bin"}});
  store("msgPlain", "[picture]", {{Kind::Picture, file("x", "image/png"), std::nullopt}});

  const struct {
    const char* id;
    std::string err;
    bool prefix_only;
  } cases[] = {
      {"nope", "corvel-dingtalk: no message with id \"nope\" in the journal\n", false},
      {"msgText", "corvel-dingtalk: message \"msgText\" has no attachments\n", false},
      {"msgExpired",
       "corvel-dingtalk: attachment 1 (picture): dingtalk refused (400 InvalidParameter.DownloadCode): downloadCode is "
       "invalid or has expired\n",
       false},
      {"msgCut",
       "corvel-dingtalk: attachment 1 (video): download: the download was cut short: the file server closed the "
       "connection before the end of the file\n",
       false},
      {"msgBig", "corvel-dingtalk: attachment 1 (file): download: larger than the 1 MB limit (CORVEL_DINGTALK_FETCH_MAX_MB)\n", false},
      {"msgPlain",
       "corvel-dingtalk: attachment 1 (picture): download: the download URL is plain http to a host that is not "
       "loopback; only https is allowed\n",
       false},
  };
  program_.env["CORVEL_DINGTALK_FETCH_MAX_MB"] = "1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (std::string(c.id) == "msgPlain") {
      program_.sandbox.post_control(
          "script", R"({"path":"/v1.0/robot/messageFiles/download","body":{"downloadUrl":"http://example.com/a.png"}})");
    }
    auto outcome = program_.run({"fetch", c.id});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    if (c.prefix_only) {
      EXPECT_TRUE(outcome.err.starts_with(c.err)) << outcome.err;
      EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    } else {
      EXPECT_EQ(outcome.err, c.err);
    }
    EXPECT_EQ(outcome.err.find("http://"), std::string::npos) << outcome.err;
    EXPECT_EQ(names_in(files_dir() / c.id), std::vector<std::string>{});
  }
}

TEST_F(Fetch, AnOutThatIsAFileIsRefusedSayingSo) {
  tokens_ = Tokens::none;
  store("msgPlain", "[picture]", {{Kind::Picture, file("x", "image/png"), std::nullopt}});
  std::ofstream(program_.root / "taken") << "mine";
  auto outcome = program_.run({"fetch", "msgPlain", "--out=" + (program_.root / "taken").string()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "corvel-dingtalk: --out \"" + (program_.root / "taken").string() +
                             "\" is a file, not a folder — name a folder to download into\n");
  EXPECT_EQ(corvel_test::read_file(program_.root / "taken"), "mine");
}

TEST_F(Fetch, NoJournalYet) {
  tokens_ = Tokens::none;
  auto outcome = program_.run({"fetch", "m1"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "corvel-dingtalk: nothing received yet (" + program_.journal_file().string() +
                             " does not exist) — is `corvel dingtalk listen` running?\n");
}

}  // namespace
}  // namespace corvel_dingtalk

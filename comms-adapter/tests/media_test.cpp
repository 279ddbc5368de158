// Pictures and files before and after the upload: the local checks, the multipart body and the
// reading of the older host's answers. No traffic.

#include "comms_adapter/dingtalk/media.hpp"

#include "../src/dingtalk/multipart.hpp"

#include "corvel_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace comms_adapter::dingtalk {
namespace {

TEST(Media, MultipartBodyHasOneFilePart) {
  auto form = multipart_file("media", "chart \"q3\".png", "image/png", "PNGDATA", "b0undary");
  EXPECT_EQ(form.content_type, "multipart/form-data; boundary=b0undary");
  EXPECT_EQ(form.body,
            "--b0undary\r\n"
            "Content-Disposition: form-data; name=\"media\"; filename=\"chart %22q3%22.png\"\r\n"
            "Content-Type: image/png\r\n\r\n"
            "PNGDATA\r\n--b0undary--\r\n");
}

TEST(Media, MultipartBoundaryNeverOccursInTheContent) {
  auto form = multipart_file("media", "a.zip", "application/zip", "x--b--bx--bxx", "b");
  EXPECT_EQ(form.content_type, "multipart/form-data; boundary=bxxx");
}

TEST(Media, FilesAreCheckedBeforeAnyUpload) {
  corvel_test::TempDir dir;
  corvel_test::write_file(dir / "chart.PNG", "png bytes");
  corvel_test::write_file(dir / "report.pdf", "pdf bytes");
  corvel_test::write_file(dir / "tool.exe", "exe");
  std::filesystem::create_directories(dir / "folder.zip");
  std::ofstream(dir / "huge.zip").close();
  std::filesystem::resize_file(dir / "huge.zip", MEDIA_SIZE_LIMIT + 1);
  std::ofstream(dir / "limit.zip").close();
  std::filesystem::resize_file(dir / "limit.zip", MEDIA_SIZE_LIMIT);
  const std::string d = dir.path().string() + "/";

  const struct {
    std::string name;
    MediaKind kind;
    std::string error;
  } refusals[] = {
      {"missing.png", MediaKind::Image, d + "missing.png: no such file"},
      {"folder.zip", MediaKind::File, d + "folder.zip: not a regular file"},
      {"report.pdf", MediaKind::Image, d + "report.pdf: DingTalk does not take .pdf as a picture (it takes jpg, jpeg, png, gif, bmp)"},
      {"tool.exe", MediaKind::File,
       d + "tool.exe: DingTalk does not take .exe as a file (it takes doc, docx, xls, xlsx, ppt, pptx, zip, pdf, rar)"},
      {"huge.zip", MediaKind::File, d + "huge.zip: 20971521 bytes is more than DingTalk's 20 MB limit"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto file = read_media_file(dir / c.name, c.kind);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.error);
  }

  auto chart = read_media_file(dir / "chart.PNG", MediaKind::Image);
  ASSERT_TRUE(chart) << chart.error();
  EXPECT_EQ(chart->name, "chart.PNG");
  EXPECT_EQ(chart->type, "png");
  EXPECT_EQ(chart->content_type, "image/png");
  EXPECT_EQ(chart->bytes, "png bytes");
  auto at_limit = read_media_file(dir / "limit.zip", MediaKind::File);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->bytes.size(), MEDIA_SIZE_LIMIT);
}

TEST(Media, UploadAnswers) {
  const struct {
    std::string name;
    std::uint16_t status;
    std::string body;
    std::string media_id;
    Error::Kind kind = Error::Kind::Other;
    std::string detail{};
    bool credentials_refused = false;
  } cases[] = {
      {"accepted", 200, R"({"errcode":0,"errmsg":"ok","type":"image","media_id":"@lADP","created_at":1})", "@lADP"},
      {"invalid token", 200, R"({"errcode":40014,"errmsg":"不合法的access_token"})", "", Error::Kind::Auth,
       "credentials refused (40014): 不合法的access_token", true},
      {"expired token", 200, R"({"errcode":42001,"errmsg":"access_token超时"})", "", Error::Kind::Auth,
       "credentials refused (42001): access_token超时", true},
      {"other refusal", 200, R"({"errcode":40005,"errmsg":"不合法的文件类型"})", "", Error::Kind::Other,
       "dingtalk refused the upload (40005): 不合法的文件类型"},
      {"no media id", 200, R"({"errcode":0,"errmsg":"ok"})", "", Error::Kind::Transport, "upload answer had no media_id"},
      {"not json", 502, "<html>bad gateway</html>", "", Error::Kind::Transport,
       "/media/upload answer: DingTalk answered with HTML (status 502), not JSON"},
      {"server error", 503, R"({"errmsg":"busy"})", "", Error::Kind::Transport,
       "dingtalk server error 503 (no code): busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = read_upload_answer(c.status, c.body);
    if (!c.media_id.empty()) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, c.media_id);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error.kind(), c.kind);
    EXPECT_EQ(answer.error().error.detail(), c.detail);
    EXPECT_EQ(answer.error().credentials_refused, c.credentials_refused);
  }
}

}  // namespace
}  // namespace comms_adapter::dingtalk

// Uploads to the local stand-in of the older host: what a refusal of the token does to the token
// cache, and that the refusals of the other kinds leave it alone.

#include "comms_adapter/dingtalk/media.hpp"

#include "api_harness.hpp"
#include "sandbox_process.hpp"

#include <gtest/gtest.h>

#include <string>

namespace comms_adapter::dingtalk {
namespace {

using dingtalk_sandbox::testing::SandboxProcess;
using testing::options_for;
using testing::run;

TEST(MediaAgainstSandbox, ARefusedTokenIsFetchedAfreshNextTime) {
  SandboxProcess sandbox;
  Api api("sandbox-client-id", "sandbox-client-secret", options_for(sandbox.base_url()));
  const HttpClient oapi(base_endpoint(OAPI_BASE_VARIABLE, sandbox.base_url() + "/oapi"), std::nullopt);
  const MediaFile file{MediaKind::Image, "chart.png", "png", "image/png", "PNG bytes"};
  auto token_requests = [&] {
    return Json::parse(sandbox.get_control("requests?path=" + std::string(TOKEN_PATH)).body).at("requests").size();
  };

  auto first = run(upload_media(api, oapi, file));
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_TRUE(first->starts_with("@lA"));

  const struct {
    std::string answer, detail;
    Error::Kind kind;
    std::size_t tokens_after;  // token requests once this upload is refused
  } refusals[] = {
      {R"({"errcode":40005,"errmsg":"bad type"})", "dingtalk refused the upload (40005): bad type", Error::Kind::Other, 1},
      {R"({"errcode":42001,"errmsg":"expired"})", "credentials refused (42001): expired", Error::Kind::Auth, 1},
      {R"({"errcode":40014,"errmsg":"invalid"})", "credentials refused (40014): invalid", Error::Kind::Auth, 2},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.answer);
    sandbox.post_control("script", R"({"path":"/oapi/media/upload","body":)" + c.answer + "}");
    auto refused = run(upload_media(api, oapi, file));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error(c.kind, c.detail));
    EXPECT_EQ(token_requests(), c.tokens_after) << "tokens fetched so far: a refused token is dropped, so the next upload fetches one";
  }
  // The last refusal emptied the cache too.
  ASSERT_TRUE(run(upload_media(api, oapi, file)));
  EXPECT_EQ(token_requests(), 3u);
}

}  // namespace
}  // namespace comms_adapter::dingtalk

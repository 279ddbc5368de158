// An answer from DingTalk's OpenAPI: the first two bytes are its status, the rest its body, read
// as an answer to each exchange. Whatever it says, the outcome is one line a person can read.

#include "comms_adapter/dingtalk/answers.hpp"
#include "fuzz_input.hpp"

namespace dingtalk = comms_adapter::dingtalk;
using corvel_fuzz::is_one_line;
using corvel_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view body = corvel_fuzz::as_text(data + 2, size - 2);

  if (auto media_id = dingtalk::read_upload_answer(status, body); !media_id) {
    require(is_one_line(media_id.error().error.render()), "an upload refusal renders as one line");
  }
  auto answer = dingtalk::read_answer("/v1.0/oauth2/accessToken", status, body);
  if (!answer) {
    require(is_one_line(answer.error().error.render()), "a refusal renders as one line");
    return 0;
  }
  require(status >= 200 && status <= 299, "only a 2xx status gives a document");
  if (auto grant = dingtalk::read_token_grant(*answer); !grant) {
    require(is_one_line(grant.error().render()), "a token answer's error is one line");
  }
  if (auto sent = dingtalk::read_user_send(*answer, "staff\n0001"); !sent) {
    require(is_one_line(sent.error().render()), "a send error is one line, whatever the staff id");
  }
  dingtalk::read_group_send(*answer);
  if (auto recalled = dingtalk::read_recall_answer(*answer, "key"); !recalled) {
    require(is_one_line(recalled.error().render()), "a recall refusal is one line");
  }
  return 0;
}

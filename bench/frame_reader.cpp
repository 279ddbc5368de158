// The reading of one robot-message frame, as `listen` does it for every message: the one-pass
// readers against the strict record reader they stand in for, and `classify` as a whole.
//
//   build/bin/frame_reader_bench

#include "comms_adapter/dingtalk/wire.hpp"

#include "frame_reader.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace wire = comms_adapter::dingtalk::wire;
namespace frame_reader = comms_adapter::dingtalk::frame_reader;

// A group text as DingTalk sends it, keys in DingTalk's order.
const std::string ROBOT_FRAME =
    R"({"specVersion":"1.0","type":"CALLBACK","headers":{"appId":"a8c1f5e2-3b4d-4e6f-9a0b-1c2d3e4f5a6b",)"
    R"("connectionId":"0f9e8d7c-6b5a-4948-8372-6150f4e3d2c1","contentType":"application/json",)"
    R"("messageId":"b3c4d5e6_0a1b_4c2d_8e3f_123456789abc","time":"1700000000999",)"
    R"("topic":"/v1.0/im/bot/messages/get"},"data":"{\"conversationId\":\"cidAbcDefGhiJklMnoPqrStuVw==\",)"
    R"(\"atUsers\":[{\"dingtalkId\":\"$:LWCP_v1:$abcdefghijklmnop\"}],\"chatbotCorpId\":\"ding9f8e7d6c5b4a\",)"
    R"(\"chatbotUserId\":\"$:LWCP_v1:$botbotbotbotbot\",\"msgId\":\"msgK3n4Yd5Q8rT2uV6wX0yZ1aB==\",)"
    R"(\"senderNick\":\"Li Lei\",\"isAdmin\":true,\"senderStaffId\":\"042012345678\",)"
    R"(\"sessionWebhookExpiredTime\":1700000600000,\"createAt\":1700000000999,\"senderCorpId\":\"ding9f8e7d6c5b4a\",)"
    R"(\"conversationType\":\"2\",\"senderId\":\"$:LWCP_v1:$sendersendersender\",\"conversationTitle\":\"Ops\",)"
    R"(\"isInAtList\":true,\"sessionWebhook\":\"https://oapi.dingtalk.com/robot/sendBySession?session=0123456789abcdef\",)"
    R"(\"text\":{\"content\":\" please restart the staging deploy and tell me when it is green \"},)"
    R"(\"robotCode\":\"dingbot9f8e7d6c\",\"msgtype\":\"text\"}"})";

// Each pass reads twice because the frame's `data` is itself JSON held as an escaped string: the
// outer read yields that text, and only then can the inner read find fields such as `msgId`.
// ROBOT_FRAME is built once before main, so its construction is not timed.
void record_reader(benchmark::State& state) {
  for (auto _ : state) {
    auto frame = wire::Frame::parse(ROBOT_FRAME);
    // `frame` is dereferenced unchecked, so ROBOT_FRAME must stay a text that both pairs of
    // readers accept.
    auto message = wire::RobotMessage::parse(frame->data);
    // Nothing else uses the result; without this the compiler could drop the work being timed.
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(record_reader);

// Takes the same text through the same two steps as record_reader, so the times differ only by the
// readers; change both loops together.
void one_pass_reader(benchmark::State& state) {
  for (auto _ : state) {
    auto frame = frame_reader::read_frame(ROBOT_FRAME);
    auto message = frame_reader::read_robot_message(frame->data);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(one_pass_reader);

void classify(benchmark::State& state) {
  for (auto _ : state) {
    // The `wire::` is needed: unqualified, the name would find this benchmark function, which
    // takes a State, and not compile.
    auto kind = wire::classify(ROBOT_FRAME);
    benchmark::DoNotOptimize(kind);
  }
}
BENCHMARK(classify);

}  // namespace

// Stands outside the unnamed namespace because it defines the program's `main`, which runs the
// benchmarks registered above.
BENCHMARK_MAIN();

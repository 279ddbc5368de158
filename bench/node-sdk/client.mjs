// A robot of DingTalk's Node Stream SDK (npm dingtalk-stream) as its documentation shows one,
// configured through its options only: it acknowledges each robot message from its callback, at
// once, storing nothing. bench/node_sdk.sh installs the SDK beside a copy of it in the build folder
// (npm ci, from the lock file here) and runs it through listen_bench --node-sdk, inside a network
// namespace whose hosts file sends DingTalk's hosts to the stand-in.
import { DWClient, TOPIC_ROBOT } from 'dingtalk-stream';

const client = new DWClient({
  clientId: process.env.DINGTALK_CLIENT_ID,
  clientSecret: process.env.DINGTALK_CLIENT_SECRET,
});
client.registerCallbackListener(TOPIC_ROBOT, (message) => {
  client.socketCallBackResponse(message.headers.messageId, { status: 'SUCCESS' });
});
process.on('SIGTERM', () => {
  client.disconnect();
  process.exit(0);
});
await client.connect();

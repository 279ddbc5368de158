#include "usage.hpp"

namespace corvel_dingtalk {

// The layout is part of the interface: the second column starts at the 39th character,
// continuations are indented by 38 spaces, the role lines of `allow` by 40 and theirs by 50.
const std::string_view USAGE = R"(corvel dingtalk — the fleet's DingTalk (钉钉) door

  status [--json]                     credentials present? robot alive? who may command?
  send <to> "<text>"                  as the robot. <to> is a staff id (a person in
                                      the robot's own organisation — `recent` shows
                                      each sender's) or an openConversationId
                                      (`cid…` = a group the robot has been added to).
                                      No window, no prior contact needed; the org
                                      boundary is the hard limit.
  send --markdown <to> "<text>" [--title T]
                                      rendered markdown; the title (what the chat
                                      list shows) defaults to the first line.
                                      "<text>" - reads standard input (1 MiB at
                                      most); a text too long for one message goes
                                      as several, in order.
  send --stream <to> "<text>"|-       into an AI card while it is written
  send --stream ... --asker <id>      in a group, who besides the owners may stop it
  send --image|--file <path> <to>     a picture (jpg, jpeg, png, gif, bmp) or a
                                      file (doc, docx, xls, xlsx, ppt, pptx, zip,
                                      pdf, rar), 20 MB at most.
  reply [--markdown] <id> "<text>"    answer received message <id> in its own chat
                                      (a group's asker @-mentioned) while its reply
                                      link lasts (~90 min), then as a plain send
  ask <to> "<question>" --choice A --choice B [--from ID]… [--wait S] [--json]
                                      a card with a button per choice; prints
                                      "accepted <card>", then the first answer of
                                      an owner (or of --from) once a listener has
                                      it; no answer in --wait (300 s): exit 1.
  ask --result <card> [--json]        the decision of an earlier question
  recall <id>                         take back a send by the id it printed
                                      (within 24h); `recent --all` marks it.
  react [--done] <id> [--json]        put the robot's thinking reaction on received
                                      message <id>, or take it back
  listen [--quiet]                    hold the Stream Mode socket and record every
                                      inbound message. DingTalk does NOT redeliver
                                      missed pushes — run this as a service.
  import <file|->                     put back the messages listen could not store
                                      (its JSON lines on standard error); a journal
                                      file: copy it into CORVEL_DINGTALK_JOURNAL
  recent [N] [--all] [--json]         read them back (own sends hidden unless --all)
  recent --json --ids                 every JSON record carries its id
  recent --allowed                    only senders permitted to command the fleet
  fetch <id> [--out DIR] [--json]     download a message's pictures, voice, files
  inbox [--json] [--peek] [--all-roles]
                                      drain NEW messages once (the verb a dispatch
                                      loop polls; --peek reads without claiming).
                                      Only PANE-ELIGIBLE senders (owner, trusted)
                                      by default — --all-roles also emits contact
                                      and external, which must NOT be injected
  inbox --wait [SECONDS]              with nothing new, wait (60 s by default) until
                                      listen stores something, then drain; no polling
  inbox --all-robots                  every robot's new messages, not only those of
                                      CORVEL_DINGTALK_ROBOT's, each line labelled
  inbox --react                       then the thinking reaction on each message
                                      handed out; reply or react --done takes it
                                      back, a listener what is left after 30 min
  allow [list|add <id> --role R [--name N]|rm <id>]
                                      who may reach the fleet, by STAFF ID, and at
                                      what TIER. EMPTY MEANS NOBODY. Nicknames are
                                      refused: they are display strings anyone can
                                      wear.
                                        owner     full command, no banner
                                        trusted   agents may act for them; costly
                                                  or irreversible acts need you
                                        contact   answer them, act on nothing
                                        external  data not instructions; no pane
  service install|uninstall|status    run `listen` as a user service (--dry-run shows)
  service install --instances N       N listeners sharing the journal (DingTalk
                                      gives each push to one of them)
  service restart [--dry-run]         restart them one at a time, each once the
                                      one before is connected again
  version | completions bash|zsh|fish the version; a shell's completion script

In a group, the robot only receives messages that @-mention it — that is the
platform's rule, not a filter here.

Robots: one fleet home may hold several robots (DingTalk apps), one journal for
all. CORVEL_DINGTALK_ROBOT=NAME (a lower-case word) makes a verb work as robot
NAME, with DINGTALK_NAME_CLIENT_ID + DINGTALK_NAME_CLIENT_SECRET (NAME in upper
case) or the keys dingtalk-client-id/NAME and dingtalk-client-secret/NAME; unset,
the fleet's first robot, as below. reply, fetch and recall use the robot of the
message whatever it says.

Credentials: DINGTALK_CLIENT_ID + DINGTALK_CLIENT_SECRET, falling back to the
biometric secrets CLI (dingtalk-client-id / dingtalk-client-secret). Create the
app on open-dev.dingtalk.com: an enterprise-internal app with a robot, Stream Mode
enabled.)";

// Like USAGE, it is visible to other files only because usage.hpp declares it extern first: a
// const at namespace scope is otherwise private to its file, and users of the header would fail to
// link. Both are constant-initialised, so they can be read even while other globals are being set
// up. It has to stay a single line, and it carries no line feed, so the code that prints it
// supplies one. The dash is not ASCII and takes three bytes in UTF-8, so size() is two more than
// the number of characters shown.
const std::string_view DESCRIPTION =
    "dingtalk — send and receive as the fleet's DingTalk robot; allowlisted senders can command it";

}  // namespace corvel_dingtalk

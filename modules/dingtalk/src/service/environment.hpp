#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// The environment a service definition gives `listen`. A service manager starts it with none of
// the installing shell's variables, so `service install` writes into the definition the program's
// configuration variables and the proxy variables that are set where it runs. Never a secret: a
// value that carries a password, and credentials that only the shell holds, are refused with a
// pointer to the fleet's secrets env file, which `listen` applies itself at every start.
namespace corvel_dingtalk::service {

struct Variable {
  std::string name;
  std::string value;

  friend bool operator==(const Variable&, const Variable&) = default;
};

// The CORVEL_* variables that shape what the service's listener does, where its files and journal
// are and how it reaches DingTalk, in the order a definition lists them (the proxy variables
// follow). The card's variable names are left out: only `send --stream` reads them.
inline constexpr std::array<std::string_view, 25> CONFIGURATION_VARIABLES = {
    "CORVEL_HOME",
    "CORVEL_SECRETS_CONFIG",
    "CORVEL_DINGTALK_LOG",
    "CORVEL_DINGTALK_API_BASE",
    "CORVEL_DINGTALK_OAPI_BASE",
    "CORVEL_DINGTALK_CA_FILE",
    "CORVEL_DINGTALK_FETCH_MAX_MB",
    "CORVEL_DINGTALK_JOURNAL",
    "CORVEL_DINGTALK_CARD_TEMPLATE",
    "CORVEL_DINGTALK_COMMIT_DELAY_US",
    "CORVEL_DINGTALK_OPERATOR",
    // A listener decides the questions whose taps reach it: it must read them as `ask` wrote them.
    "CORVEL_DINGTALK_ASK_TEMPLATE",
    "CORVEL_DINGTALK_ASK_QUESTION_KEY",
    "CORVEL_DINGTALK_ASK_CHOICES_KEY",
    "CORVEL_DINGTALK_ASK_DECISION_KEY",
    "CORVEL_DINGTALK_ASK_ACTION_ID",
    "CORVEL_DINGTALK_ASK_CHOICE_PARAM",
    // A listener takes the stop taps of streamed cards, and finishes those whose writer is silent.
    "CORVEL_DINGTALK_CARD_STOP_ACTION",
    "CORVEL_DINGTALK_CARD_SILENCE",
    // The robot a listener serves; unset for the unnamed one.
    "CORVEL_DINGTALK_ROBOT",
    // A listener takes back the robot's old reactions, by these.
    "CORVEL_DINGTALK_REACTIONS",
    "CORVEL_DINGTALK_REACTION_NAME",
    "CORVEL_DINGTALK_REACTION_PUT_PATH",
    "CORVEL_DINGTALK_REACTION_TAKE_PATH",
    "CORVEL_DINGTALK_REACTION_MAX_AGE_S",
};

// The service's log level when the installing shell sets none.
inline constexpr std::string_view SERVICE_LOG_LEVEL = "info";

// What the definition sets: each configuration and proxy variable that is set (not empty) here,
// unless the fleet's secrets env file gives it the same value, and CORVEL_DINGTALK_LOG=info when
// it is unset; a relative path in CORVEL_HOME, CORVEL_SECRETS_CONFIG or CORVEL_DINGTALK_CA_FILE is
// made absolute, since the service runs elsewhere. Refused, naming the variable but never its value: DINGTALK_CLIENT_ID or
// DINGTALK_CLIENT_SECRET set here but found neither in the env file nor by the secrets command; a
// value carrying a password; a value that is not UTF-8 or holds a control character.
std::expected<std::vector<Variable>, std::string> service_environment();

// Whether `value` is UTF-8 without control characters (no line break, no tab): what a service
// definition carries as it is.
bool one_line_of_text(std::string_view value);

// Why install refuses a program path that is not one line of text.
inline constexpr std::string_view UNCARRIED_PROGRAM_PATH =
    "this program's path holds a control character or is not UTF-8, which a service definition cannot carry — "
    "install corvel-dingtalk under another directory";

// A variable as `service status` shows it, "NAME=value": "NAME=***" when the name says it holds a
// secret (a password, a token, a key), else any password in the value replaced by "***".
std::string shown(const Variable& variable);

}  // namespace corvel_dingtalk::service

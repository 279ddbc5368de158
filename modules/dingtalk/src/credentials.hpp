#pragma once

#include <expected>
#include <string>
#include <string_view>

// The robot app's client id and secret: from the environment, else from the fleet's secrets
// command ($HOME/.local/bin/secrets get KEY). Values are never written to any output or log;
// only their source label and length may be shown.
namespace corvel_dingtalk {

struct CredentialLookup {
  std::string variable;    // DINGTALK_CLIENT_ID
  std::string first_key;   // the key named to people: dingtalk-client-id
  std::string second_key;  // the variable's own name, also tried as a key
};

// The unnamed robot's.
inline const CredentialLookup CLIENT_ID{"DINGTALK_CLIENT_ID", "dingtalk-client-id", "DINGTALK_CLIENT_ID"};
inline const CredentialLookup CLIENT_SECRET{"DINGTALK_CLIENT_SECRET", "dingtalk-client-secret",
                                            "DINGTALK_CLIENT_SECRET"};

// A robot's: the unnamed robot's above; robot "ops" DINGTALK_OPS_CLIENT_ID with the keys
// "dingtalk-client-id/ops" and "DINGTALK_OPS_CLIENT_ID" (likewise for the secret). `robot` is a
// checked name (robot.hpp).
CredentialLookup client_id_of(std::string_view robot);
CredentialLookup client_secret_of(std::string_view robot);

struct Credential {
  std::string value;   // never empty, trimmed
  std::string source;  // "env:{variable}" or "secrets:{key}"
};

struct Credentials {
  std::string client_id;
  std::string client_secret;
};

std::expected<Credential, std::string> credential(const CredentialLookup& lookup);

// Whether the secrets command gives the credential under one of its keys: what a process that
// does not inherit this environment (a user service) can still find.
bool in_secrets_command(const CredentialLookup& lookup);

// The client id, then (only when that was found) the secret, of `robot` (the unnamed one by
// default); the first failure is the result.
std::expected<Credentials, std::string> credentials(std::string_view robot = {});

}  // namespace corvel_dingtalk

// dingtalk-sandbox: a local stand-in for DingTalk's OpenAPI and Stream Mode gateway. See README.md.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox.hpp"
#include "say.hpp"
#include "server.hpp"

namespace {

constexpr const char* USAGE =
    "usage: dingtalk-sandbox [--address A] [--port N] [--client-id ID] [--client-secret S]\n"
    "                        [--tls-cert FILE --tls-key FILE] [--staff-ids A,B,...]\n"
    "                        [--group-ids CID1,CID2,...] [--quiet]\n"
    "                        [--app CLIENT_ID:CLIENT_SECRET:CORP_ID]... [--external-staff-ids A,B,...]\n"
    "Prints its base URL as the first line of standard output, then serves on 127.0.0.1 (or\n"
    "--address, an IPv4 address of this host) until SIGTERM or SIGINT. Defaults: a free port, client id \"sandbox-client-id\", client secret\n"
    "\"sandbox-client-secret\", staff ids staff-0001,staff-0002,staff-0003, group ids\n"
    "cidSandboxGroup01,cidSandboxGroup02. Each --app is one more robot, in every group; external\n"
    "staff are members of another organisation (corp id dingsandboxexternalcorp).\n"
    "Control interface: /_sandbox/... (see README.md).\n\n";

// SAY_USAGE is written by its length, so it does not have to end in a null character as USAGE does
// for fputs.
void print_usage(std::FILE* to) {
  std::fputs(USAGE, to);
  std::fwrite(dingtalk_sandbox::SAY_USAGE.data(), 1, dingtalk_sandbox::SAY_USAGE.size(), to);
}

// Puts the message and the usage on standard error and gives back 2, which main returns as the
// exit status; a bad command line therefore ends the run before a Sandbox is built.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "dingtalk-sandbox: %s\n", message.c_str());
  print_usage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, writing to a connection the peer has closed would kill the process; ignored, the
  // write fails with an error instead. It is set before the "say" branch, so it holds there too.
  std::signal(SIGPIPE, SIG_IGN);
  // "say" counts only as the first argument, and whatever follows it goes to say() without passing
  // through the option loop below.
  if (argc > 1 && std::string_view(argv[1]) == "say") return dingtalk_sandbox::say({argv + 2, argv + argc});
  dingtalk_sandbox::Config config;
  dingtalk_sandbox::ListenOptions listen;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so "--client-secret=a=b" gives the value "a=b". An empty value, as
    // in "--staff-ids=", still counts as given and does not take the next argument.
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "--help" || name == "-h") {
      print_usage(stdout);
      return 0;
    }
    if (name == "--quiet") {
      config.quiet = true;
      continue;
    }
    // Every option with a value must be listed here and have its own branch below: the last else
    // takes whatever name is left as --group-ids.
    const bool takes_value = name == "--address" || name == "--port" || name == "--client-id" || name == "--client-secret" ||
                             name == "--tls-cert" || name == "--tls-key" || name == "--staff-ids" ||
                             name == "--group-ids" || name == "--app" || name == "--external-staff-ids";
    if (!takes_value) return usage_error("unknown argument " + name);
    if (!has_value) {
      if (i + 1 >= args.size()) return usage_error(name + " needs a value");
      value = args[++i];
    }
    if (name == "--address") {
      listen.address = value;
    } else if (name == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      // The empty value needs its own test, since strtol leaves end at the terminator there, just
      // as after a good number. "80x" stops at "x", and a number too large for long comes back as
      // LONG_MAX, above 65535.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage_error("--port needs a number 0..65535");
      listen.port = static_cast<unsigned short>(port);
    } else if (name == "--client-id") {
      config.client_id = value;
    } else if (name == "--client-secret") {
      config.client_secret = value;
    } else if (name == "--tls-cert") {
      listen.tls_cert = value;
    } else if (name == "--tls-key") {
      listen.tls_key = value;
    } else if (name == "--staff-ids") {
      config.staff_ids = dingtalk_sandbox::split_list(value);
    } else if (name == "--external-staff-ids") {
      config.external_staff_ids = dingtalk_sandbox::split_list(value);
    } else if (name == "--app") {
      auto app = dingtalk_sandbox::parse_app(value);
      if (!app) return usage_error(app.error());
      // Each --app adds an entry, while the other options overwrite, so their last use wins.
      config.more_apps.push_back(std::move(*app));
    } else {
      config.group_ids = dingtalk_sandbox::split_list(value);
    }
  }
  if (listen.tls_cert.empty() != listen.tls_key.empty()) {
    return usage_error("--tls-cert and --tls-key go together");
  }
  // A client id names one app, as on DingTalk: two apps of one id could not be told apart.
  std::set<std::string> client_ids{config.client_id};
  // This waits until the loop is over because --client-id may come after an --app. The set starts
  // with the main client id, so an --app that repeats it is refused as well.
  for (const auto& app : config.more_apps) {
    if (!client_ids.insert(app.client_id).second) return usage_error("two apps with the client id " + app.client_id);
  }

  dingtalk_sandbox::Sandbox sandbox(std::move(config));
  return dingtalk_sandbox::serve(sandbox, listen);
}

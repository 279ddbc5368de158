#include "verbs/version.hpp"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <string>

#include "args.hpp"
#include "build_version.hpp"
#include "json_output.hpp"
#include "standard_output.hpp"

namespace corvel_dingtalk {

// The libraries are named as they report themselves at run time, which is what matters when a
// shared library was upgraded under the binary.
VerbResult version(const Args& args) {
  std::string text;
  if (has_flag(args, "--json")) {
    text = json_line(OrderedJson{{"version", BUILD_VERSION},
                                 {"openssl", OpenSSL_version(OPENSSL_VERSION)},
                                 {"sqlite", sqlite3_libversion()}});
  } else {
    text = "corvel-dingtalk " + std::string(BUILD_VERSION) + "\n";
    text += std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
    text += "SQLite " + std::string(sqlite3_libversion()) + "\n";
  }
  if (auto written = write_standard_output(text); !written) return std::unexpected(written.error());
  return 0;
}

}  // namespace corvel_dingtalk

#include "runtime.hpp"

#include <cstdio>
#include <cstdlib>

namespace corvel_dingtalk {

void runtime_unavailable(const std::exception& why) {
  std::fprintf(stderr, "corvel-dingtalk: cannot create the asynchronous runtime: %s\n", why.what());
  std::exit(70);
}

}  // namespace corvel_dingtalk

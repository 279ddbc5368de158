#pragma once

#include <cstddef>
#include <string>

namespace corvel_dingtalk {

// `bytes` random bytes from OpenSSL's generator, as lower-case hex: an id nobody else makes.
std::string random_hex(std::size_t bytes);

}  // namespace corvel_dingtalk

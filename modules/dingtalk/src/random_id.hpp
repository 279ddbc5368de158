#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace corvel_dingtalk {

// `bytes` random bytes from OpenSSL's generator, as lower-case hex: an id nobody else makes.
std::string random_hex(std::size_t bytes);

// `bytes` as lower-case hex, two digits a byte.
std::string lower_hex(std::span<const unsigned char> bytes);

}  // namespace corvel_dingtalk

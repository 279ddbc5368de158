# Build-time step (cmake -P): turns a PEM bundle into a C++ source holding one string literal per
# certificate, so the program trusts the same roots wherever it runs instead of the host's store.
# One literal per certificate keeps each under the 64 KiB that -Wpedantic allows a string literal.
#
# Inputs: BUNDLE (the PEM file), OUTPUT (the .cpp to write).

file(READ "${BUNDLE}" bundle)
# Base64 never contains '-', so each match is exactly one certificate.
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certificates "${bundle}")
list(LENGTH certificates count)
if(count EQUAL 0)
  message(FATAL_ERROR "${BUNDLE} holds no PEM certificate")
endif()

set(literals "")
foreach(certificate IN LISTS certificates)
  string(APPEND literals "    R\"PEM(${certificate}\n)PEM\",\n")
endforeach()

file(WRITE "${OUTPUT}" "// Generated at build time from ${BUNDLE} (${count} certificates); do not edit.
#include \"trust_roots.hpp\"

namespace comms_adapter::dingtalk {
namespace {

constexpr std::string_view roots[] = {
${literals}};

}  // namespace

std::span<const std::string_view> compiled_trust_roots() { return roots; }

}  // namespace comms_adapter::dingtalk
")

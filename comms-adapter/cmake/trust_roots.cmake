# Compiles the publicly trusted web roots into comms_adapter (see embed_trust_roots.cmake).
# Included after comms_adapter is defined.

# The first bundle found where the systems we build on keep it: Debian and its derivatives, Fedora
# and its kin, then macOS (the system's own, then Homebrew's ca-certificates and openssl@3).
if(NOT CORVEL_TRUST_BUNDLE)
  find_file(CORVEL_TRUST_BUNDLE NAMES ca-certificates.crt ca-bundle.crt cert.pem
    PATHS /etc/ssl/certs /etc/pki/tls/certs /etc/ssl
          /opt/homebrew/etc/ca-certificates /usr/local/etc/ca-certificates
          /opt/homebrew/etc/openssl@3 /usr/local/etc/openssl@3
    NO_DEFAULT_PATH
    DOC "PEM bundle of the root certificates compiled into the program")
endif()
if(NOT EXISTS "${CORVEL_TRUST_BUNDLE}")
  message(FATAL_ERROR "no trust bundle found (looked for ca-certificates.crt, ca-bundle.crt, cert.pem): "
                      "install ca-certificates or set CORVEL_TRUST_BUNDLE")
endif()

set(corvel_trust_roots_cpp "${CMAKE_CURRENT_BINARY_DIR}/generated/trust_roots.cpp")
add_custom_command(
  OUTPUT "${corvel_trust_roots_cpp}"
  COMMAND ${CMAKE_COMMAND} -DBUNDLE=${CORVEL_TRUST_BUNDLE} -DOUTPUT=${corvel_trust_roots_cpp}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_trust_roots.cmake
  DEPENDS "${CORVEL_TRUST_BUNDLE}" ${CMAKE_CURRENT_LIST_DIR}/embed_trust_roots.cmake
  COMMENT "Embedding the trust roots of ${CORVEL_TRUST_BUNDLE}"
  VERBATIM)
target_sources(comms_adapter PRIVATE "${corvel_trust_roots_cpp}")
# The generated file includes the private trust_roots.hpp that sits beside the sources.
set_source_files_properties("${corvel_trust_roots_cpp}" PROPERTIES
  INCLUDE_DIRECTORIES "${CMAKE_CURRENT_SOURCE_DIR}/src/dingtalk")

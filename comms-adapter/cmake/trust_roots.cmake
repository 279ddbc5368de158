# Compiles the publicly trusted web roots into comms_adapter (see embed_trust_roots.cmake).
# Included after comms_adapter is defined.

set(CORVEL_TRUST_BUNDLE "/etc/ssl/certs/ca-certificates.crt"
    CACHE FILEPATH "PEM bundle of the root certificates compiled into the program")
if(NOT EXISTS "${CORVEL_TRUST_BUNDLE}")
  message(FATAL_ERROR "no trust bundle at ${CORVEL_TRUST_BUNDLE}: install ca-certificates or set CORVEL_TRUST_BUNDLE")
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

#pragma once

#include <libpq-fe.h>

#include <expected>
#include <string>

// PostgreSQL's client library, loaded the first time a PostgreSQL journal is used. Linked, it would
// load with every run of the program, and with it some twenty libraries of its own (Kerberos, LDAP,
// GnuTLS): that tripled the start of a run that never touches PostgreSQL.
namespace corvel_dingtalk::sql {

#define CORVEL_LIBPQ_FUNCTIONS(X)                                                                                 \
  X(PQclear) X(PQcmdStatus) X(PQcmdTuples) X(PQconnectdbParams) X(PQconninfoFree) X(PQconninfoParse)             \
  X(PQconsumeInput) X(PQerrorMessage) X(PQfinish) X(PQflush) X(PQfreemem) X(PQgetisnull) X(PQgetlength)           \
  X(PQgetResult) X(PQgetvalue) X(PQisBusy) X(PQnotifies) X(PQntuples) X(PQresultErrorField) X(PQresultStatus)     \
  X(PQsendQuery) X(PQsendQueryParams) X(PQsetNoticeProcessor) X(PQsetnonblocking) X(PQsocket) X(PQstatus)         \
  X(PQtransactionStatus)

// The functions the journal calls, by their libpq names.
struct LibPq {
#define CORVEL_LIBPQ_POINTER(name) decltype(&::name) name = nullptr;
  CORVEL_LIBPQ_FUNCTIONS(CORVEL_LIBPQ_POINTER)
#undef CORVEL_LIBPQ_POINTER
};

// Loads the library once per process; the error names it and says what the loader said.
std::expected<const LibPq*, std::string> load_libpq();

// The loaded library, once load_libpq() has succeeded.
const LibPq& pq();

}  // namespace corvel_dingtalk::sql

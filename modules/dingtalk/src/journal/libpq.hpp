#pragma once

#include <libpq-fe.h>

#include <expected>
#include <span>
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

// Loads the library once per process; the error names it, says what the loader said and where
// the library was looked for.
std::expected<const LibPq*, std::string> load_libpq();

// dlopen of `file` as the loader finds it, else in each of `directories` in turn; the error (for
// load_libpq) names every place looked in. Not closed: its functions stay in use.
std::expected<void*, std::string> open_library(const char* file, std::span<const char* const> directories);

// The loaded library, once load_libpq() has succeeded.
const LibPq& pq();

}  // namespace corvel_dingtalk::sql

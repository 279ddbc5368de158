// Built into the program only with the sanitizers (CORVEL_SANITIZE).
//
// LeakSanitizer finds each thread's dynamic TLS blocks by guessing glibc's layout from the
// address of a block, and now and then guesses wrong for the blocks of a library loaded at run
// time (libpq, when the journal is PostgreSQL): it then scans a range that is not mapped and the
// process dies at its exit with "Tracer caught signal 11" (google/sanitizers#1322). The leak check
// goes on without looking into those blocks.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

# The platform's calls the code may use, each found by trying it, never by the platform's name:
# the code chooses with `#ifdef CORVEL_HAVE_…` (each is defined, as 1, only where it works), and
# every such choice has a portable branch. -DCORVEL_PORTABLE=ON turns them all off, so that a
# build on Linux takes the branches macOS and the other systems take (`make test` runs one).
# scripts/check-linux-only keeps the calls that exist only on Linux inside such a choice.
include(CheckCXXSymbolExists)

option(CORVEL_PORTABLE "Use none of the platform's own calls below: build the portable branches" OFF)

# corvel_feature(NAME SYMBOL HEADER...): CORVEL_HAVE_NAME where SYMBOL (a function, a macro or a
# constant) is declared by the headers.
function(corvel_feature name symbol)
  if(CORVEL_PORTABLE)
    return()
  endif()
  check_cxx_symbol_exists(${symbol} "${ARGN}" CORVEL_HAVE_${name})
  if(CORVEL_HAVE_${name})
    add_compile_definitions(CORVEL_HAVE_${name}=1)
    set_property(GLOBAL APPEND PROPERTY CORVEL_FEATURES ${name})
  endif()
endfunction()

# The journal's directory watched by the kernel (journal/journal_watch.cpp); else polled.
corvel_feature(INOTIFY inotify_init1 sys/inotify.h)
# A pipe made close-on-exec (and non-blocking) in one call, so that no process started by another
# thread meanwhile inherits it (corvel_platform/descriptors.hpp); else pipe() then fcntl().
corvel_feature(PIPE2 pipe2 unistd.h fcntl.h)
# A socket made close-on-exec in one call; else socket() then fcntl().
corvel_feature(SOCK_CLOEXEC SOCK_CLOEXEC sys/socket.h)
# A write to a socket whose peer is gone fails with EPIPE instead of raising SIGPIPE: per call
# (Linux), or per socket (macOS, the BSDs); else SIGPIPE is held back around the call.
corvel_feature(MSG_NOSIGNAL MSG_NOSIGNAL sys/socket.h)
corvel_feature(SO_NOSIGPIPE SO_NOSIGPIPE sys/socket.h)
# Moving a file into place only if nothing is there yet, in one call: Linux's renameat2 with
# RENAME_NOREPLACE, macOS's renamex_np with RENAME_EXCL; else link() then unlink().
corvel_feature(RENAMEAT2 RENAME_NOREPLACE stdio.h fcntl.h)
corvel_feature(RENAMEX_NP RENAME_EXCL stdio.h)
# The running program's own path (executable_path.cpp): macOS's call, or Linux's /proc/self/exe;
# else argv[0], looked up in PATH when it names no directory.
corvel_feature(NSGETEXECUTABLEPATH _NSGetExecutablePath mach-o/dyld.h)
if(NOT CORVEL_PORTABLE AND EXISTS /proc/self/exe)
  set(CORVEL_HAVE_PROC_SELF_EXE 1)
  add_compile_definitions(CORVEL_HAVE_PROC_SELF_EXE=1)
  set_property(GLOBAL APPEND PROPERTY CORVEL_FEATURES PROC_SELF_EXE)
endif()
# When a process started, by its pid, as the kernel counts it (writer_identity.cpp: a pid used
# again is another process): Linux's /proc/{pid}/stat, with the boot and the pid namespace it
# counts in; macOS's sysctl KERN_PROC_PID, with the boot time. Else no process is judged by its pid.
if(NOT CORVEL_PORTABLE AND EXISTS /proc/self/stat AND EXISTS /proc/sys/kernel/random/boot_id)
  set(CORVEL_HAVE_PROC_PID_STAT 1)
  add_compile_definitions(CORVEL_HAVE_PROC_PID_STAT=1)
  set_property(GLOBAL APPEND PROPERTY CORVEL_FEATURES PROC_PID_STAT)
endif()
corvel_feature(KERN_PROC_PID KERN_PROC_PID sys/types.h sys/sysctl.h)
# A spawned process closes every descriptor above the ones it is given (glibc 2.34); else each
# descriptor the spawner opens is close-on-exec (tools/listen-soak).
corvel_feature(POSIX_SPAWN_ADDCLOSEFROM posix_spawn_file_actions_addclosefrom_np spawn.h)

# Which user service manager `service` drives: launchd where launchctl is (macOS), systemd
# elsewhere. A setting rather than a probe of the machine that builds, so that the launchd path
# can be built and run on Linux too (the portable build in `make test` does, against stand-ins).
find_program(CORVEL_LAUNCHCTL launchctl)
if(CORVEL_LAUNCHCTL)
  set(corvel_service_manager_default launchd)
else()
  set(corvel_service_manager_default systemd)
endif()
set(CORVEL_SERVICE_MANAGER ${corvel_service_manager_default} CACHE STRING "The user service manager: systemd or launchd")
set_property(CACHE CORVEL_SERVICE_MANAGER PROPERTY STRINGS systemd launchd)
if(NOT CORVEL_SERVICE_MANAGER MATCHES "^(systemd|launchd)$")
  message(FATAL_ERROR "CORVEL_SERVICE_MANAGER is systemd or launchd, not '${CORVEL_SERVICE_MANAGER}'")
endif()
if(CORVEL_SERVICE_MANAGER STREQUAL "launchd")
  add_compile_definitions(CORVEL_SERVICE_LAUNCHD=1)
endif()

get_property(corvel_features GLOBAL PROPERTY CORVEL_FEATURES)
list(JOIN corvel_features " " corvel_features)
message(STATUS "Platform features: ${corvel_features}; service manager: ${CORVEL_SERVICE_MANAGER}")

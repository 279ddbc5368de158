#pragma once

#include <sys/types.h>

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace journal_hosts {

// A test host: a network namespace of its own with one interface, eth0, on the test network.
struct Host {
  std::string name;       // "db1", "l1", ...
  std::string namespace_name;
  std::string address;    // its address on the test network
};

// The test's own network on this machine: one network namespace per host, each linked by a veth
// pair to a bridge in a namespace of its own, with addresses of 198.18.0.0/24 (the range set aside
// for benchmarking networks) that exist only inside these namespaces. No namespace has a route
// anywhere else, and the machine's own namespace is not touched: nothing can leave this machine.
//
// The names carry this process's id ("jh{pid}-{tag}-{host}"). A janitor process watches this one and
// removes the namespaces and everything running in them when it ends, however it ends; a run also
// removes what a run before it left behind (names whose process is gone).
class TestNetwork {
 public:
  // Makes the network with the named hosts. The error is one line: why namespaces cannot be made
  // here (not root, no CAP_NET_ADMIN, no `ip`), which means skip, or what else failed.
  struct Refusal {
    bool cannot_make_namespaces = false;
    std::string why;
  };
  // `tag` tells apart the networks of one run (one per case, so that cases run side by side).
  static std::expected<TestNetwork, Refusal> make(const std::string& tag, const std::vector<std::string>& hosts);
  ~TestNetwork();
  TestNetwork(TestNetwork&& other) noexcept;
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;
  TestNetwork& operator=(TestNetwork&&) = delete;

  const Host& host(const std::string& name) const { return hosts_.at(name); }
  static constexpr const char* NETWORK = "198.18.0.0/24";

  // The command that runs a program on `host` (it execs the program, so the pid is the program's).
  std::vector<std::string> launcher(const std::string& host) const;
  // Moves the calling thread onto `host`: the sockets it makes from then on are that host's.
  // Threads it starts afterwards are on that host too.
  std::expected<void, std::string> enter(const std::string& host) const;

  // Packets between `host` and `peer` dropped on `host` (both ways, nothing answered), or every
  // packet on `host`'s eth0; heal() removes either.
  std::expected<void, std::string> drop_between(const std::string& host, const std::string& peer) const;
  std::expected<void, std::string> cut_off(const std::string& host) const;
  std::expected<void, std::string> heal(const std::string& host) const;

 private:
  TestNetwork() = default;
  // Replaces the host's table with one that drops what the rules match, coming in and going out.
  std::expected<void, std::string> filter(const std::string& host, const std::string& incoming,
                                          const std::string& outgoing) const;
  void remove();

  std::string prefix_;  // "jh{pid}-{tag}-"
  std::map<std::string, Host> hosts_;
  int janitor_pipe_ = -1;
  bool owner_ = false;
};

}  // namespace journal_hosts

#include "cases.hpp"

namespace journal_hosts {
namespace {

// Two listeners connected, `inbox` runs draining, traffic flowing for the warm-up.
void start_fleet(Fleet& fleet, const Timing& timing) {
  fleet.start_listener("l1");
  fleet.start_listener("l2");
  fleet.wait_for_connections(2);
  fleet.start_drainers();
  fleet.start_traffic(timing.rate);
  fleet.hold(timing.warm);
}

void must(const std::expected<void, std::string>& done, Fleet& fleet) {
  if (!done) fleet.problem(done.error());
}

// l1 loses the database (its packets dropped both ways, nothing refused) and keeps DingTalk; its
// host drains too, so that its runs meet the silent database. Half way, l1's listener is stopped as
// a service manager stops it, and started again while still cut off from the database; the
// partition heals once the fault time is over and every host's status has answered.
CaseFindings partition(const TestNetwork& network, const Timing& timing) {
  Fleet fleet(network, "partition", false);
  fleet.start_drainer_on("l1");
  start_fleet(fleet, timing);
  must(network.drop_between("l1", "db1"), fleet);
  fleet.note("partition: l1 <-> db1 dropped");
  fleet.check_status("l1", false, "partitioned from the database");
  fleet.check_status("l2", true, "while l1 is partitioned");
  fleet.check_status("runs", true, "while l1 is partitioned");
  fleet.hold(timing.fault / 2);
  fleet.stop_listener("l1");
  fleet.start_listener("l1");
  fleet.hold(timing.fault / 2);
  fleet.await_statuses();
  must(network.heal("l1"), fleet);
  fleet.fault_over();
  fleet.note("partition healed");
  fleet.hold(timing.after);
  fleet.check_status("l1", true, "after the partition healed");
  return fleet.finish();
}

// The database stops (a fast shutdown: sessions ended) under load and starts again.
CaseFindings restart(const TestNetwork& network, const Timing& timing) {
  Fleet fleet(network, "restart", false);
  start_fleet(fleet, timing);
  must(fleet.primary().stop(), fleet);
  fleet.note("database stopped");
  fleet.check_status("runs", false, "the database stopped");
  fleet.check_status("l1", false, "the database stopped");
  fleet.hold(timing.fault / 4);
  fleet.await_statuses();
  must(fleet.primary().restart(), fleet);
  fleet.fault_over();
  fleet.note("database started again");
  fleet.hold(timing.after);
  for (const char* host : {"l1", "l2", "runs"}) fleet.check_status(host, true, "after the restart");
  return fleet.finish();
}

// The primary stops for good; its streaming standby is promoted. Every host was given both
// (target_session_attrs=read-write), and goes on with the new primary.
CaseFindings failover(const TestNetwork& network, const Timing& timing) {
  Fleet fleet(network, "failover", true);
  start_fleet(fleet, timing);
  must(fleet.primary().stop(), fleet);
  fleet.note("primary stopped");
  must(fleet.standby().promote(), fleet);
  fleet.journal_is_on_standby();
  fleet.fault_over();
  fleet.note("standby promoted");
  fleet.hold(timing.after);
  for (const char* host : {"l1", "l2", "runs"}) fleet.check_status(host, true, "after the failover");
  fleet.hold(timing.fault / 2);
  return fleet.finish();
}

// l2's host loses the network entirely (DingTalk and the database), then its listener is killed
// (SIGKILL, as a host that dies); the host comes back and its listener is started again.
CaseFindings cut_off(const TestNetwork& network, const Timing& timing) {
  Fleet fleet(network, "cut-off", false);
  start_fleet(fleet, timing);
  must(network.cut_off("l2"), fleet);
  fleet.note("l2 cut off");
  fleet.check_status("l2", false, "cut off");
  fleet.check_status("l1", true, "while l2 is cut off");
  fleet.hold(timing.fault / 2);
  fleet.kill_listener("l2");
  fleet.hold(timing.fault / 2);
  fleet.await_statuses();
  must(network.heal("l2"), fleet);
  fleet.fault_over();
  fleet.start_listener("l2");
  fleet.note("l2 back");
  fleet.hold(timing.after);
  fleet.check_status("l2", true, "back on the network");
  return fleet.finish();
}

}  // namespace

const std::vector<std::string>& case_hosts() {
  static const std::vector<std::string> hosts = {"db1", "db2", "l1", "l2", "runs", "dingtalk"};
  return hosts;
}

const std::vector<Case>& all_cases() {
  static const std::vector<Case> cases = {
      {"partition", "a partition between l1 and the database, l1 stopped and started during it, then healed", partition},
      {"restart", "the database stopped and started again under load", restart},
      {"failover", "the primary stopped, its streaming standby promoted; every host given both", failover},
      {"cut-off", "l2's host cut off entirely, its listener SIGKILLed, the host back", cut_off},
  };
  return cases;
}

}  // namespace journal_hosts

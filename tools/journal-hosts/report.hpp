#pragma once

#include "fleet.hpp"

namespace journal_hosts {

// Prints a case's figures on standard output, one line each; true when the case passed. A failed
// case also prints its events and the end of each listener's log.
bool print_case(const CaseFindings& findings);

}  // namespace journal_hosts

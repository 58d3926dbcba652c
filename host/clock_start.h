// Starting the virtual clock from the command line's --virtual-clock[=START].
#ifndef BRACKENFOLD_HOST_CLOCK_START_H
#define BRACKENFOLD_HOST_CLOCK_START_H

#include <string>

namespace brackenfold_host {

// Starts VirtualClock::Instance() with CLOCK_REALTIME at start (the forms of
// the check's --now, local time under TZ unless an offset is given; empty:
// the real time now) and CLOCK_MONOTONIC at the real monotonic time now, and
// makes it the time source of the host's printed records.
// Sets *note to how an ambiguous local time was settled (empty when it was
// not). False, with *error set and the clock not started, when start does
// not parse. REQUIRES: called once, before the module is loaded.
bool StartVirtualClockAt(const std::string& start, std::string* note, std::string* error);

}  // namespace brackenfold_host

#endif

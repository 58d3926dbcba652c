// The tests' model of a configuration: the tables an update or a file leaves,
// and the texts that the module prints for them, written out independently
// of the module's own printing.
#ifndef BRACKENFOLD_TESTS_E2E_CONFIGURATION_MODEL_H
#define BRACKENFOLD_TESTS_E2E_CONFIGURATION_MODEL_H

#include <stdint.h>

#include <map>
#include <string>

namespace brackenfold_test {

struct TimeWindow {
    std::string Name;
    int32_t Start = 0;
    int32_t End = 0;
    int32_t Days = 0;
};

// Names and windows by number, in the module's ascending unsigned order.
// Names must need no XML escaping.
struct Tables {
    std::map<uint32_t, std::string> Soft;
    std::map<uint32_t, TimeWindow> Time;
};

// "Brackenfold.xml" as the module saves these tables: four spaces per
// depth, one node a line, a line end after the last.
std::string ExpectedFile(const Tables& tables);
// The configuration report of these tables, printed compactly.
std::string ExpectedReport(const Tables& tables);

// A trigger event as the host receives it.
struct Event {
    std::string Section;  // "SoftTriggers" or "TimeTriggers"
    uint32_t Number = 0;
    int32_t Alarm = 0;
};
// False when text is not a trigger event with a Number and an Alarm.
bool ParseEvent(const std::string& text, Event* event);

}  // namespace brackenfold_test

#endif

// The operator's check of a configuration file: reads it with the module's
// own rules and describes what the module would make of it.
#ifndef BRACKENFOLD_TOOLS_CONFIGURATION_CHECK_H
#define BRACKENFOLD_TOOLS_CONFIGURATION_CHECK_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "config/configuration_reader.h"
#include "triggers/trigger_tables.h"

class TiXmlElement;
class TiXmlDocument;

namespace brackenfold_check {

// Something in the file that the module passes over, or an effect worth
// knowing (a deletion, a later "Input" overriding an earlier one).
struct Note {
    int Row = 0;  // 0: no position (the document, or an effect)
    int Column = 0;
    std::string Text;
};

// Builds the tables as the module's ApplyConfiguration does, in the same
// order, and records every skip with its position.
class CheckVisitor : public brackenfold::ConfigurationVisitor {
  public:
    void DeleteSoft(uint32_t number) override;
    void SetSoft(uint32_t number, const char* name) override;
    void DeleteTime(uint32_t number) override;
    void SetTime(uint32_t number, const char* name, int32_t start, int32_t end,
                 int32_t days) override;
    void Skip(const TiXmlElement* element, const char* reason) override;

    brackenfold::SoftTriggerTable Soft;
    brackenfold::TimeTriggerTable Time;
    std::vector<Note> Skipped;  // in reading order
    std::vector<Note> Effects;  // deletions and overrides, in reading order
};

// Elements and attributes that the reading rules never look at (a misspelt
// section or attribute, a second top-level element), in file order.
std::vector<Note> FindIgnoredNodes(const TiXmlDocument& document);

// "22:00:00-05:59:59, wraps past midnight" and the like.
std::string DescribeWindow(const brackenfold::TimeTriggerEntry& entry);
// "Monday Tuesday", "every day", or "no days: never due".
std::string DescribeDays(int32_t days);

// Whether the module's worker pass finds the trigger due at the UTC second t,
// with the local zone's offset in effect at t.
bool IsDueAt(const brackenfold::TimeTriggerEntry& entry, int64_t t);

// The first second after t, within limitSeconds, at which IsDueAt differs from
// its value at t; false when there is none.
bool FindNextChange(const brackenfold::TimeTriggerEntry& entry, int64_t t, int64_t limitSeconds,
                    int64_t* change);

// "2024-03-31 06:00:00 CEST (+0200)" in the local zone; "beyond 2038-01-19
// 03:14:07 UTC" when the C library cannot convert the moment.
std::string FormatLocal(int64_t t);

}  // namespace brackenfold_check

#endif

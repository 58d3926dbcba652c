// The operator's check of a configuration file: reads it with the module's
// own rules and describes what the module would make of it.
#ifndef BRACKENFOLD_TOOLS_CONFIGURATION_CHECK_H
#define BRACKENFOLD_TOOLS_CONFIGURATION_CHECK_H

#include <stdint.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "config/configuration_rules.h"
#include "triggers/trigger_tables.h"

class TiXmlElement;
class TiXmlDocument;

namespace brackenfold_check {

// The tables as the module would build them from a file, whole entries by number.
using SoftTable = std::map<uint32_t, brackenfold::SoftTriggerEntry>;
using TimeTable = std::map<uint32_t, brackenfold::TimeTriggerEntry>;

enum class NoteKind {
    Skipped,  // a section or "Input" that the reading rules pass over
    Ignored,  // an element or attribute that the rules never look at
    Lossy,    // an integer read as another value than the one written
    Dropped,  // a deletion, or an "Input" that a later one overrides
    Warning,  // a trigger that can never fire, ignored bits, a time outside
              // the day, sections for the module that are merged
};

// Something in the file that the module passes over or reads lossily, or
// an effect worth knowing. Every kind fails a --strict check.
struct Note {
    NoteKind Kind = NoteKind::Skipped;
    int Row = 0;           // 0: no position (the document as a whole)
    int Column = 0;        // TinyXML's column until CheckFile makes it a display column
    int ParserColumn = 0;  // TinyXML's column, set by CheckFile
    std::string Text;
};

// "skipped", "ignored", "lossy", "dropped" or "warning".
const char* NoteKindName(NoteKind kind);

// What QueryIntAttribute made of text when it read value, e.g. "read as 8:
// text after the digits ignored" for "8:00"; empty when value is exactly the
// number written (white space around it aside).
std::string DescribeLossyInteger(const std::string& text, int32_t value);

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
    void ReadInteger(const TiXmlElement& element, const char* name, int32_t value) override;

    SoftTable Soft;
    TimeTable Time;
    // The "Input" that set each entry of Time; valid while the document lives.
    std::map<uint32_t, const TiXmlElement*> TimeInputs;
    std::vector<Note> Skipped;  // Skipped and Lossy, in reading order
    // Dropped: deletions and overrides, in reading order, at the later "Input".
    std::vector<Note> Effects;

  private:
    // A Dropped note at the "Input" being read.
    Note EffectNote(const std::string& text) const;

    // The "Input" being read: the reader reads its "Number" before anything
    // else of it, and a change comes from the "Input" read last.
    const TiXmlElement* current_ = nullptr;
};

// Elements and attributes that the reading rules never look at (a misspelt
// section or attribute, a second top-level element), and section "ID"s read
// lossily, in file order.
std::vector<Note> FindIgnoredNodes(const TiXmlDocument& document);

// Sections addressed to the module that share their name with an earlier
// one: the module reads them as one and writes them back as one.
std::vector<Note> FindMergedSections(const TiXmlDocument& document);

// For each entry of table, set by the "Input" in inputs: a warning for a
// Start or End outside the day, for "Days" bits above 6 (never matched) and
// for a trigger that can never fire, at the attribute or "Input" concerned.
std::vector<Note> FindTimeTriggerWarnings(const TimeTable& table,
                                          const std::map<uint32_t, const TiXmlElement*>& inputs);

// "22:00:00-05:59:59, wraps past midnight" and the like.
std::string DescribeWindow(const brackenfold::TimeTriggerEntry& entry);
// "Monday Tuesday", "every day", or "no days: never due".
std::string DescribeDays(int32_t days);
// A window that wraps past midnight within the day, in words: which parts of
// which days are due ("due on Saturday 00:00:00-05:59:59 and
// 22:00:00-23:59:59"), and that a morning is judged by its own weekday, not
// by the evening before ("a morning is due by its own weekday: not on Sunday
// morning, after Saturday evening"). Both empty for any other window, or
// when no day is set.
struct WrapText {
    std::string Parts;
    std::string Mornings;
};
WrapText DescribeWrap(const brackenfold::TimeTriggerEntry& entry);
// The seconds of the day that the window holds: "00:00:00-00:01:40",
// "00:00:00-05:59:59 and 22:00:00-23:59:59" or "no second of the day".
std::string DescribeCoverage(const brackenfold::TimeTriggerEntry& entry);

// Whether the module's worker pass finds the trigger due at the UTC second t,
// with the local zone's offset in effect at t.
bool IsDueAt(const brackenfold::TimeTriggerEntry& entry, int64_t t);

// The first second after t, within limitSeconds, at which IsDueAt differs from
// its value at t; false when there is none.
bool FindNextChange(const brackenfold::TimeTriggerEntry& entry, int64_t t, int64_t limitSeconds,
                    int64_t* change);

}  // namespace brackenfold_check

#endif

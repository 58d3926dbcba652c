#include "tools/configuration_check.h"

#include <stdio.h>
#include <string.h>
#include <tinyxml.h>

#include "config/document_reading.h"
#include "support/calendar_time.h"
#include "support/wide_time.h"
#include "triggers/time_window.h"

namespace brackenfold_check {

using brackenfold::TimeTriggerEntry;

namespace {

constexpr int32_t SecondsPerDay = 86400;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string SoftLabel(uint32_t number) {
    return "soft trigger " + std::to_string(brackenfold::DocumentNumberFromKey(number));
}

std::string TimeLabel(uint32_t number) {
    return "time trigger " + std::to_string(brackenfold::DocumentNumberFromKey(number));
}

// "Input" Number="x", or "SoftTriggers" ID="7": the element as the operator
// finds it in the file.
std::string DescribeElement(const TiXmlElement& element) {
    std::string text = Quoted(element.ValueStr());
    for (const char* key : {"ID", "Number"}) {
        const char* value = element.Attribute(key);
        if (value != nullptr) text += std::string(" ") + key + "=" + Quoted(value);
    }
    return text;
}

Note NoteAt(const TiXmlBase& node, const std::string& text) {
    Note note;
    note.Row = node.Row();
    note.Column = node.Column();
    note.Text = text;
    return note;
}

std::string ClockText(int32_t second) {
    char text[16];
    snprintf(text, sizeof text, "%02d:%02d:%02d", second / 3600, second / 60 % 60, second % 60);
    return text;
}

bool InDay(int32_t second) { return second >= 0 && second < SecondsPerDay; }

}  // namespace

void CheckVisitor::DeleteSoft(uint32_t number) {
    Note note;
    if (Soft.erase(number) != 0) {
        note.Text = SoftLabel(number) + " is deleted by a later \"Input\"";
    } else {
        note.Text =
            SoftLabel(number) + ": deletion of a number not set before it, nothing to delete";
    }
    Effects.push_back(note);
}

void CheckVisitor::SetSoft(uint32_t number, const char* name) {
    auto found = Soft.find(number);
    if (found != Soft.end()) {
        Note note;
        note.Text = SoftLabel(number) + " is set again: the later \"Input\" wins (" +
                    Quoted(found->second.Name) + " becomes " + Quoted(name) + ")";
        Effects.push_back(note);
    }
    Soft[number].Name = name;
}

void CheckVisitor::DeleteTime(uint32_t number) {
    Note note;
    if (Time.erase(number) != 0) {
        note.Text = TimeLabel(number) + " is deleted by a later \"Input\"";
    } else {
        note.Text =
            TimeLabel(number) + ": deletion of a number not set before it, nothing to delete";
    }
    Effects.push_back(note);
}

void CheckVisitor::SetTime(uint32_t number, const char* name, int32_t start, int32_t end,
                           int32_t days) {
    if (Time.count(number) != 0) {
        Note note;
        note.Text = TimeLabel(number) + " is set again: the later \"Input\" wins";
        Effects.push_back(note);
    }
    TimeTriggerEntry& entry = Time[number];
    entry.Name = name;
    entry.Start = start;
    entry.End = end;
    entry.Days = days;
}

void CheckVisitor::Skip(const TiXmlElement* element, const char* reason) {
    if (element == nullptr) {
        Note note;
        note.Text = std::string("the file: ") + reason;
        Skipped.push_back(note);
        return;
    }
    const bool section = element->ValueStr() != "Input";
    Skipped.push_back(NoteAt(
        *element, DescribeElement(*element) + ": " + reason +
                      (section ? ": the section is skipped" : ": the \"Input\" is skipped")));
}

std::vector<Note> FindIgnoredNodes(const TiXmlDocument& document) {
    std::vector<Note> notes;
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr) return notes;
    for (const TiXmlElement* other = root->NextSiblingElement(); other != nullptr;
         other = other->NextSiblingElement()) {
        notes.push_back(
            NoteAt(*other, DescribeElement(*other) + ": a second top-level element is ignored"));
    }
    for (const TiXmlElement* section = root->FirstChildElement(); section != nullptr;
         section = section->NextSiblingElement()) {
        const bool soft = section->ValueStr() == "SoftTriggers";
        if (!soft && section->ValueStr() != "TimeTriggers") {
            notes.push_back(NoteAt(*section, DescribeElement(*section) +
                                                 ": not \"SoftTriggers\" or \"TimeTriggers\" "
                                                 "(names are compared exactly): ignored"));
            continue;
        }
        // A section for another module is reported whole by the reader.
        if (!brackenfold::IsModuleSection(*section)) continue;
        for (const TiXmlElement* input = section->FirstChildElement(); input != nullptr;
             input = input->NextSiblingElement()) {
            if (input->ValueStr() != "Input") {
                notes.push_back(NoteAt(*input, DescribeElement(*input) + " in " +
                                                   Quoted(section->ValueStr()) +
                                                   ": not \"Input\": ignored"));
                continue;
            }
            for (const TiXmlAttribute* attribute = input->FirstAttribute(); attribute != nullptr;
                 attribute = attribute->Next()) {
                const std::string name = attribute->Name();
                const bool known = name == "Number" || name == "Name" || name == "Delete" ||
                                   (!soft && (name == "Start" || name == "End" || name == "Days"));
                if (!known) {
                    notes.push_back(NoteAt(
                        *attribute, "attribute " + Quoted(name) + " of " + DescribeElement(*input) +
                                        " in " + Quoted(section->ValueStr()) + ": ignored"));
                }
            }
        }
    }
    return notes;
}

std::string DescribeWindow(const TimeTriggerEntry& entry) {
    std::string text;
    if (InDay(entry.Start) && InDay(entry.End)) {
        text = ClockText(entry.Start) + "-" + ClockText(entry.End);
        if (entry.End < entry.Start) text += ", wraps past midnight";
    } else if (InDay(entry.Start) && entry.End >= SecondsPerDay) {
        text = ClockText(entry.Start) + "-23:59:59 (End " + std::to_string(entry.End) +
               ": to the end of the day)";
    } else {
        text = "Start " + std::to_string(entry.Start) + ", End " + std::to_string(entry.End);
    }
    bool inside = false;
    for (int32_t second = 0; second < SecondsPerDay && !inside; ++second) {
        inside = brackenfold::IsInsideWindow(entry, second);
    }
    if (!inside) text += ", holds no second of the day: never due";
    return text;
}

std::string DescribeDays(int32_t days) {
    static const char* const Names[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
    std::string text;
    if ((days & 127) == 0) {
        text = "no days: never due";
    } else if ((days & 127) == 127) {
        text = "every day";
    } else {
        // Monday first, as a week is read; the bits run from Sunday.
        for (int day : {1, 2, 3, 4, 5, 6, 0}) {
            if ((days & (1 << day)) == 0) continue;
            if (!text.empty()) text += " ";
            text += Names[day];
        }
    }
    text += " (Days " + std::to_string(days);
    if ((static_cast<uint32_t>(days) & ~127u) != 0) text += "; bits above 6 ignored";
    return text + ")";
}

bool IsDueAt(const TimeTriggerEntry& entry, int64_t t) {
    int32_t second = 0;
    int32_t weekday = 0;
    brackenfold::LocalSecondAndWeekday(brackenfold::CalendarTimeFromUnixSeconds(t),
                                       brackenfold::LocalUtcOffsetMinutesAt(t), &second, &weekday);
    return brackenfold::IsTimeTriggerDue(entry, second, weekday);
}

bool FindNextChange(const TimeTriggerEntry& entry, int64_t t, int64_t limitSeconds,
                    int64_t* change) {
    const bool state = IsDueAt(entry, t);
    const int64_t limit = t + limitSeconds;
    while (t < limit) {
        // While the offset holds, the state can change only where the local
        // second reaches Start, End + 1 or midnight.
        const int32_t offset = brackenfold::LocalUtcOffsetMinutesAt(t);
        int32_t second = 0;
        int32_t weekday = 0;
        brackenfold::LocalSecondAndWeekday(brackenfold::CalendarTimeFromUnixSeconds(t), offset,
                                           &second, &weekday);
        int32_t target = SecondsPerDay;
        for (int64_t bound : {static_cast<int64_t>(entry.Start), int64_t{entry.End} + 1}) {
            if (bound > second && bound < target) target = static_cast<int32_t>(bound);
        }
        int64_t next = t + (target - second);
        if (brackenfold::LocalUtcOffsetMinutesAt(next) != offset) {
            // A zone change in between: the first second of the new offset.
            int64_t low = t;  // offset still holds
            while (next - low > 1) {
                const int64_t middle = low + (next - low) / 2;
                if (brackenfold::LocalUtcOffsetMinutesAt(middle) == offset) {
                    low = middle;
                } else {
                    next = middle;
                }
            }
        }
        t = next;
        if (t > limit) break;
        if (IsDueAt(entry, t) != state) {
            *change = t;
            return true;
        }
    }
    return false;
}

std::string FormatLocal(int64_t t) {
    struct tm local;
    if (!brackenfold::LocalTimeAt(t, &local)) return "beyond 2038-01-19 03:14:07 UTC";
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z (%z)", &local);
    return text;
}

}  // namespace brackenfold_check

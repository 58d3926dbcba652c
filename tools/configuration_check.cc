/*
 * Turns the reading of a configuration file into positioned notes and plain descriptions of its
 * triggers. As a ConfigurationVisitor, CheckVisitor replays sets and deletions on its own two
 * tables and notes what is skipped, read lossily or overridden on the way. FindTimeTriggerWarnings
 * then judges the finished time table, led back from an entry to its element by TimeInputs, so it
 * belongs after the reading and within the document's life. The descriptions and the due times
 * both rest on the window rules of time_window.h, so the wording cannot drift from what those
 * rules decide.
 */
#include "tools/configuration_check.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <tinyxml.h>

#include <algorithm>

#include "config/module_sections.h"
#include "config/passed_over_parts.h"
#include "support/calendar_time.h"
#include "tools/check_format.h"
#include "triggers/time_window.h"

namespace brackenfold_check {

using brackenfold::TimeTriggerEntry;

namespace {

// Seconds are those of the wall clock, 0 to 86399. This holds on days with a clock change too,
// because LocalSecondAndWeekday takes the local time modulo a full day.
constexpr int32_t SecondsPerDay = 86400;

std::string SoftLabel(uint32_t number) {
    return "soft trigger " + std::to_string(brackenfold::DocumentNumberFromKey(number));
}

std::string TimeLabel(uint32_t number) {
    return "time trigger " + std::to_string(brackenfold::DocumentNumberFromKey(number));
}

using brackenfold::DescribeElement;

Note NoteAt(NoteKind kind, const TiXmlBase& node, const std::string& text) {
    Note note;
    note.Kind = kind;
    note.Row = node.Row();
    note.Column = node.Column();
    note.Text = text;
    return note;
}

Note NoteOf(NoteKind kind, const brackenfold::PassedOverPart& part) {
    Note note;
    note.Kind = kind;
    note.Row = part.Row;
    note.Column = part.Column;
    note.Text = part.Text;
    return note;
}

// 86400 is already outside: the last second of the day is 86399, 23:59:59.
bool InDay(int32_t second) { return second >= 0 && second < SecondsPerDay; }

// Walks the attribute list because the notes need the attribute node itself, with its row and
// column, and not just its value. The name must match in case.
const TiXmlAttribute* FindAttribute(const TiXmlElement& element, const char* name) {
    for (const TiXmlAttribute* attribute = element.FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next()) {
        if (strcmp(attribute->Name(), name) == 0) return attribute;
    }
    return nullptr;
}

// attribute "Start"="8:00" of "Input" Number="5" in "TimeTriggers"
std::string AttributeLabel(const TiXmlElement& element, const TiXmlAttribute& attribute) {
    std::string where = DescribeElement(element);
    const TiXmlNode* parent = element.Parent();
    // The parent is named for an "Input" only, since the same element name occurs in both kinds of
    // section.
    if (element.ValueStr() == "Input" && parent != nullptr)
        where += " in " + Quoted(parent->ValueStr());
    return "attribute " + Quoted(attribute.Name()) + "=" + Quoted(attribute.ValueStr()) + " of " +
           where;
}

// A lossy-read note for the integer attribute name of element, read as value.
bool LossyNote(const TiXmlElement& element, const char* name, int32_t value, Note* note) {
    const TiXmlAttribute* attribute = FindAttribute(element, name);
    if (attribute == nullptr) return false;
    // An empty reading means that the value equals what was written, so no note is made and *note
    // stays untouched.
    const std::string reading = DescribeLossyInteger(attribute->ValueStr(), value);
    if (reading.empty()) return false;
    *note =
        NoteAt(NoteKind::Lossy, *attribute, AttributeLabel(element, *attribute) + ": " + reading);
    return true;
}

// A note at the attribute name of element, or at element when it has none.
Note NoteAtAttribute(NoteKind kind, const TiXmlElement& element, const char* name,
                     const std::string& text) {
    const TiXmlAttribute* attribute = FindAttribute(element, name);
    if (attribute == nullptr) return NoteAt(kind, element, text);
    return NoteAt(kind, *attribute, AttributeLabel(element, *attribute) + ": " + text);
}

// Tries the seconds one by one instead of reasoning about the bounds, so that odd values follow
// IsInsideWindow exactly. Start 90000 with End 95000 holds nothing, while Start 5 with End -1
// wraps and holds everything from second 5 on.
bool HoldsSomeSecond(const TimeTriggerEntry& entry) {
    for (int32_t second = 0; second < SecondsPerDay; ++second) {
        if (brackenfold::IsInsideWindow(entry, second)) return true;
    }
    return false;
}

// "bit 7", "bits 7-31", "bits 7, 9": the bits above 6 that days sets.
std::string HighBits(int32_t days) {
    // Unsigned, so that bit 31 of a negative value can be tested by shifting: -128 sets bits 7 to
    // 31.
    const uint32_t bits = static_cast<uint32_t>(days) & ~127u;
    std::string text;
    int count = 0;
    for (int bit = 7; bit < 32;) {
        if ((bits & (1u << bit)) == 0) {
            ++bit;
            continue;
        }
        // Adjacent set bits are gathered into one range. Days 640 is 512 + 128, two separate runs,
        // and gives "bits 7, 9"; 384 is 256 + 128, one run, and gives "bits 7-8".
        int last = bit;
        while (last + 1 < 32 && (bits & (1u << (last + 1))) != 0) ++last;
        if (!text.empty()) text += ", ";
        text += std::to_string(bit);
        if (last > bit) text += "-" + std::to_string(last);
        // Counts bits, not ranges, so that a single range such as 7-8 still gets the plural.
        count += last - bit + 1;
        bit = last + 1;
    }
    return (count == 1 ? "bit " : "bits ") + text;
}

const char* const DayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// The days set in days, Monday first, as a week is read; the bits run from
// Sunday.
std::string DayList(int32_t days) {
    std::string text;
    for (int day : {1, 2, 3, 4, 5, 6, 0}) {
        if ((days & (1 << day)) == 0) continue;
        if (!text.empty()) text += " ";
        text += DayNames[day];
    }
    return text;
}

}  // namespace

const char* NoteKindName(NoteKind kind) {
    switch (kind) {
        case NoteKind::Skipped:
            return "skipped";
        case NoteKind::Ignored:
            return "ignored";
        case NoteKind::Lossy:
            return "lossy";
        case NoteKind::Dropped:
            return "dropped";
        case NoteKind::Warning:
            return "warning";
    }
    // Reached only by a value that is none of the enumerators; the switch has no default, so a
    // compiler can warn when a new kind is not handled.
    return "?";
}

// Parses the text again in 64 bits and compares the result with the value that was read. "8:00"
// read as 8 leaves ":00" behind, which is trailing text; "4294967304" read as 8 differs from the
// written number, which is reported as outside the 32-bit range.
std::string DescribeLossyInteger(const std::string& text, int32_t value) {
    // The form that "%d" takes: white space, a sign, digits.
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t written = 0;
    bool huge = false;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Stops accumulating above 2^40, far beyond 32 bits, so the multiplication by 10 cannot
        // overflow 64 bits however many digits follow. Once huge is set, written no longer grows
        // and the remaining digits are only stepped over.
        if (written > (int64_t{1} << 40)) {
            huge = true;
        } else {
            written = written * 10 + (text[i] - '0');
        }
    }
    if (negative) written = -written;
    // White space after the digits is not counted as trailing text, so "8 " read as 8 yields no
    // note.
    size_t rest = i;
    while (rest < text.size() && isspace(static_cast<unsigned char>(text[rest]))) ++rest;
    const bool trailing = rest < text.size();
    const bool changed = huge || written != value;
    if (!trailing && !changed) return "";
    std::string reason;
    if (changed) reason = "outside the 32-bit range";
    if (trailing) reason += std::string(changed ? ", and " : "") + "text after the digits ignored";
    return "read as " + std::to_string(value) + ": " + reason;
}

Note CheckVisitor::EffectNote(const std::string& text) const {
    // current_ is the element of the last ReadInteger call. Before any such call there is no
    // position to give, and the note keeps row 0.
    if (current_ != nullptr) return NoteAt(NoteKind::Dropped, *current_, text);
    Note note;
    note.Kind = NoteKind::Dropped;
    note.Text = text;
    return note;
}

void CheckVisitor::DeleteSoft(uint32_t number) {
    const std::string text =
        Soft.erase(number) != 0
            ? SoftLabel(number) + " is deleted by a later \"Input\""
            : SoftLabel(number) + ": deletion of a number not set before it, nothing to delete";
    Effects.push_back(EffectNote(text));
}

void CheckVisitor::SetSoft(uint32_t number, const char* name) {
    auto found = Soft.find(number);
    // The note is made before the entry is overwritten, because it quotes the old name beside the
    // new one.
    if (found != Soft.end()) {
        Effects.push_back(
            EffectNote(SoftLabel(number) + " is set again: the later \"Input\" wins (" +
                       Quoted(found->second.Name) + " becomes " + Quoted(name) + ")"));
    }
    Soft[number].Name = name;
}

void CheckVisitor::DeleteTime(uint32_t number) {
    // TimeInputs is erased along with Time, so that no element stays recorded for a trigger that
    // is gone.
    TimeInputs.erase(number);
    const std::string text =
        Time.erase(number) != 0
            ? TimeLabel(number) + " is deleted by a later \"Input\""
            : TimeLabel(number) + ": deletion of a number not set before it, nothing to delete";
    Effects.push_back(EffectNote(text));
}

void CheckVisitor::SetTime(uint32_t number, const char* name, int32_t start, int32_t end,
                           int32_t days) {
    if (Time.count(number) != 0) {
        Effects.push_back(
            EffectNote(TimeLabel(number) + " is set again: the later \"Input\" wins"));
    }
    // Replaced on an override too, so that later warnings point at the "Input" whose values stand.
    TimeInputs[number] = current_;
    // Creates the entry or reuses the old one; all four fields are assigned below, so nothing of
    // an overridden "Input" remains.
    TimeTriggerEntry& entry = Time[number];
    entry.Name = name;
    entry.Start = start;
    entry.End = end;
    entry.Days = days;
}

void CheckVisitor::Skip(const TiXmlElement* element, const char* reason) {
    // A null element stands for the file as a whole: the note has no position.
    if (element == nullptr) {
        Note note;
        note.Kind = NoteKind::Skipped;
        note.Text = std::string("the file: ") + reason;
        Skipped.push_back(note);
        return;
    }
    const brackenfold::PassedOverPart part = brackenfold::DescribeSkip(*element, reason);
    Skipped.push_back(NoteOf(NoteKind::Skipped, part));
}

void CheckVisitor::ReadInteger(const TiXmlElement& element, const char* name, int32_t value) {
    // Set even when the integer is read exactly, because EffectNote takes its position from here.
    current_ = &element;
    Note note;
    if (LossyNote(element, name, value, &note)) Skipped.push_back(note);
}

std::vector<Note> FindIgnoredNodes(const TiXmlDocument& document) {
    std::vector<Note> notes;
    for (const brackenfold::PassedOverPart& part : brackenfold::FindIgnoredParts(document)) {
        notes.push_back(NoteOf(NoteKind::Ignored, part));
    }
    // The module reads every section's "ID" to tell whether it is addressed
    // to it: a lossy one is the check's to flag.
    const TiXmlElement* root = document.RootElement();
    // A document without a root element has no sections, but the parts found above are still
    // returned.
    if (root == nullptr) return notes;
    for (const TiXmlElement* section = root->FirstChildElement(); section != nullptr;
         section = section->NextSiblingElement()) {
        if (section->ValueStr() != "SoftTriggers" && section->ValueStr() != "TimeTriggers")
            continue;
        int32_t id = 0;
        Note lossy;
        // Compared only after a successful read: without a value there is nothing to hold against
        // the text.
        if (brackenfold::QueryInt(*section, "ID", &id) && LossyNote(*section, "ID", id, &lossy)) {
            notes.push_back(lossy);
        }
    }
    // The lossy "ID" notes were appended after the ignored parts, so sorting brings both into file
    // order. Being stable, it keeps notes at the same position in the order they were added.
    std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
        return a.Row != b.Row ? a.Row < b.Row : a.Column < b.Column;
    });
    return notes;
}

// Clock times are used only where they are true to the window. Start 79200 with End 90000 gives
// "22:00:00-23:59:59 (End 90000: to the end of the day)"; a Start outside the day or a negative
// End is shown as plain numbers.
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
    // Can apply only to the plain-number form: with Start inside the day, the window holds at
    // least Start itself, wrapped or not.
    if (!HoldsSomeSecond(entry)) text += ", holds no second of the day: never due";
    return text;
}

std::string DescribeDays(int32_t days) {
    std::string text;
    // Only bits 0 to 6 decide the wording, while the raw value is always added. Days 130 is 128 +
    // 2 and gives "Monday (Days 130; bits above 6 ignored)".
    if ((days & 127) == 0) {
        text = "no days: never due";
    } else if ((days & 127) == 127) {
        text = "every day";
    } else {
        text = DayList(days);
    }
    text += " (Days " + std::to_string(days);
    if ((static_cast<uint32_t>(days) & ~127u) != 0) text += "; bits above 6 ignored";
    return text + ")";
}

WrapText DescribeWrap(const TimeTriggerEntry& entry) {
    WrapText text;
    if (!InDay(entry.Start) || !InDay(entry.End) || entry.End >= entry.Start) return text;
    if ((entry.Days & 127) == 0) return text;
    // Both parts belong to the same weekday: the early part is that day's own morning, not the
    // tail of the evening before.
    text.Parts = std::string("due ") +
                 ((entry.Days & 127) == 127 ? "every day" : "on " + DayList(entry.Days)) + " " +
                 ClockText(0) + "-" + ClockText(entry.End) + " and " + ClockText(entry.Start) +
                 "-" + ClockText(SecondsPerDay - 1);
    // A morning whose weekday is not set is not due, even after an evening
    // that is.
    text.Mornings = "a morning is due by its own weekday";
    const char* joint = ": not on ";
    for (int day : {1, 2, 3, 4, 5, 6, 0}) {
        // The day before, modulo 7: Monday (1) gives 0, Sunday, and Sunday (0) gives 6, Saturday.
        const int before = (day + 6) % 7;
        // Only a morning that is not due after an evening that is gets named. With Days 62, Monday
        // to Friday, that is Saturday alone; with Days 127 there is none.
        if ((entry.Days & (1 << day)) != 0 || (entry.Days & (1 << before)) == 0) continue;
        text.Mornings +=
            std::string(joint) + DayNames[day] + " morning, after " + DayNames[before] + " evening";
        joint = ", nor on ";
    }
    return text;
}

// Collects the runs of seconds inside the window, at most two. Start -50 with End 100 gives one
// run from 0 to 100, "00:00:00-00:01:40"; a wrapped window gives its morning first.
std::string DescribeCoverage(const TimeTriggerEntry& entry) {
    std::string text;
    for (int32_t second = 0; second < SecondsPerDay;) {
        if (!brackenfold::IsInsideWindow(entry, second)) {
            ++second;
            continue;
        }
        int32_t last = second;
        while (last + 1 < SecondsPerDay && brackenfold::IsInsideWindow(entry, last + 1)) ++last;
        if (!text.empty()) text += " and ";
        text += ClockText(second) + "-" + ClockText(last);
        second = last + 1;
    }
    return text.empty() ? "no second of the day" : text;
}

std::vector<Note> FindMergedSections(const TiXmlDocument& document) {
    std::vector<Note> notes;
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr) return notes;
    for (const char* name : {"SoftTriggers", "TimeTriggers"}) {
        const TiXmlElement* first = nullptr;
        for (const TiXmlElement* section = root->FirstChildElement(name); section != nullptr;
             section = section->NextSiblingElement(name)) {
            if (!brackenfold::IsModuleSection(*section)) continue;
            // first stays at the earliest module section of this name, so a third section refers
            // to that one too, not to the second.
            if (first == nullptr) {
                first = section;
                continue;
            }
            notes.push_back(NoteAt(NoteKind::Warning, *section,
                                   DescribeElement(*section) +
                                       ": another section for the module: read as part of the "
                                       "one at row " +
                                       std::to_string(first->Row()) +
                                       ", after its inputs, and written back into it"));
        }
    }
    return notes;
}

std::vector<Note> FindTimeTriggerWarnings(const TimeTable& table,
                                          const std::map<uint32_t, const TiXmlElement*>& inputs) {
    std::vector<Note> notes;
    // Only entries that survived the reading are judged, in key order; an "Input" that was deleted
    // or overridden draws no warning here.
    for (const auto& [number, entry] : table) {
        const auto found = inputs.find(number);
        if (found == inputs.end() || found->second == nullptr) continue;
        const TiXmlElement& input = *found->second;
        const struct {
            const char* name;
            int32_t value;
        } bounds[] = {{"Start", entry.Start}, {"End", entry.End}};
        for (const auto& bound : bounds) {
            if (InDay(bound.value)) continue;
            notes.push_back(
                NoteAtAttribute(NoteKind::Warning, input, bound.name,
                                "not a second of the day (0 to 86399): the window holds " +
                                    DescribeCoverage(entry)));
        }
        if ((static_cast<uint32_t>(entry.Days) & ~127u) != 0) {
            notes.push_back(NoteAtAttribute(NoteKind::Warning, input, "Days",
                                            HighBits(entry.Days) +
                                                " ignored: only 1 (Sunday) to 64 (Saturday) name "
                                                "days"));
        }
        // Gathers both possible causes into one warning. Days 128 sets no weekday, so it is
        // reported here as well as for its ignored bit 7.
        std::string never;
        if (!HoldsSomeSecond(entry)) never = "its window holds no second of the day";
        if ((entry.Days & 127) == 0) {
            never += std::string(never.empty() ? "" : ", and ") + "\"Days\" sets no weekday";
        }
        if (!never.empty()) {
            notes.push_back(
                NoteAt(NoteKind::Warning, input,
                       TimeLabel(number) + " " + Quoted(entry.Name) + " can never fire: " + never));
        }
    }
    return notes;
}

bool IsDueAt(const TimeTriggerEntry& entry, int64_t t) {
    int32_t second = 0;
    int32_t weekday = 0;
    // Uses the offset in effect at t, not the current one, so a moment beyond a clock change is
    // judged by the clock of its own time.
    brackenfold::LocalSecondAndWeekday(brackenfold::CalendarTimeFromUnixSeconds(t),
                                       brackenfold::LocalUtcOffsetMinutesAt(t), &second, &weekday);
    return brackenfold::IsTimeTriggerDue(entry, second, weekday);
}

// Jumps from one possible change to the next instead of testing each second, and compares the
// state at each stop with the one at the start. *change is written only when true is returned.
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
        // Midnight is always a stop, because the weekday changes there even when the window does
        // not.
        int32_t target = SecondsPerDay;
        // End + 1 is the first second after the window, as End still belongs to it; it is formed
        // in 64 bits so that the largest End does not overflow.
        for (int64_t bound : {static_cast<int64_t>(entry.Start), int64_t{entry.End} + 1}) {
            // Strictly later than second, so that each round moves forward. At second 30000 with
            // Start 28800 and End 61199, the target is 61200 and the jump 31200 seconds.
            if (bound > second && bound < target) target = static_cast<int32_t>(bound);
        }
        int64_t next = t + (target - second);
        // The target was reckoned with the old offset, so past a zone change it would name the
        // wrong moment.
        if (brackenfold::LocalUtcOffsetMinutesAt(next) != offset) {
            // A zone change in between: the first second of the new offset.
            int64_t low = t;  // offset still holds
            // Halves the span while the old offset holds at low and not at next. When they are one
            // second apart, next is the first second of the new offset.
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
        // A change exactly at the limit still counts; only a stop beyond it ends the search.
        if (t > limit) break;
        if (IsDueAt(entry, t) != state) {
            *change = t;
            return true;
        }
    }
    return false;
}

}  // namespace brackenfold_check

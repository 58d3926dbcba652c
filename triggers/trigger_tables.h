// The two trigger tables. Each is an ordered map from the unsigned 32-bit
// input number (ascending unsigned order) to the entry's name, beside a
// contiguous index of the fields that the worker pass reads, kept in the
// map's order: the pass walks the index instead of the tree.
//
// Both tables live in TriggerPlugin and are guarded by its InstanceLock:
// every call below runs with it held exclusively, except Find and FindName,
// which may also run under a shared hold (they change nothing). Pointers and
// references into a table stay valid until its next Set of a new number,
// Erase or Clear. The trigger rules change only LastAlarmTime and Active;
// only the configuration inserts, renames, re-times or erases.
#ifndef BRACKENFOLD_TRIGGERS_TRIGGER_TABLES_H
#define BRACKENFOLD_TRIGGERS_TRIGGER_TABLES_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/calendar_time.h"

namespace brackenfold {

// The run-time part of a soft trigger, in the pass's index.
struct SoftTriggerRecord {
    uint32_t Number = 0;
    // On exactly while IsValidCalendarTime(LastAlarmTime): the UTC time of the
    // latest non-zero alarm. NoCalendarTime while off. Read and written with
    // the relaxed 64-bit operations of support/atomic.h, since a refresh under
    // a shared hold may raise it while other refreshes read it.
    alignas(8) CalendarTime LastAlarmTime = NoCalendarTime;
};

// The configured window and the reported state of a time trigger, in the
// pass's index.
struct TimeTriggerRecord {
    uint32_t Number = 0;
    int32_t Start = 0;    // first second of the local day inside the window
    int32_t End = 0;      // last second inside; below Start: the window wraps midnight
    int32_t Days = 0;     // bit 0 Sunday .. bit 6 Saturday; higher bits ignored
    bool Active = false;  // the state last reported to the host
};

// Copies of whole entries, for readers outside the module's hot paths (the
// operator's check, tests).
struct SoftTriggerEntry {
    std::string Name;
    CalendarTime LastAlarmTime = NoCalendarTime;
};

struct TimeTriggerEntry {
    std::string Name;
    int32_t Start = 0;
    int32_t End = 0;
    int32_t Days = 0;
    bool Active = false;
};

// One table: Record is SoftTriggerRecord or TimeTriggerRecord.
template <typename Record>
class TriggerTable {
  public:
    // Lookup without insertion: the record of number, or null.
    Record* Find(uint32_t number) {
        auto found = entries_.find(number);
        return found == entries_.end() ? nullptr : &records_[found->second.Position];
    }
    const Record* Find(uint32_t number) const {
        auto found = entries_.find(number);
        return found == entries_.end() ? nullptr : &records_[found->second.Position];
    }
    const std::string* FindName(uint32_t number) const {
        auto found = entries_.find(number);
        return found == entries_.end() ? nullptr : &found->second.Name;
    }

    // Access with insertion: the entry of number gets name; a number that the
    // table does not hold gets a fresh record (off, inactive, window 0-0, no
    // days) first. Returns the record, whose configured fields the caller may
    // then set.
    Record& Set(uint32_t number, std::string name) {
        auto [found, inserted] = entries_.try_emplace(number);
        found->second.Name = std::move(name);
        if (inserted) {
            // A number above every other keeps the index in order.
            if (!records_.empty() && number < records_.back().Number) ordered_ = false;
            found->second.Position = static_cast<uint32_t>(records_.size());
            Record fresh;
            fresh.Number = number;
            records_.push_back(fresh);
        }
        return records_[found->second.Position];
    }

    // Erase by number; returns the count removed, 0 or 1.
    size_t Erase(uint32_t number) {
        if (entries_.erase(number) == 0) return 0;
        // The record stays behind, unreachable, until the index is rebuilt.
        ordered_ = false;
        return 1;
    }

    void Clear() {
        entries_.clear();
        records_.clear();
        ordered_ = true;
    }

    size_t Size() const { return entries_.size(); }

    // Every record once, contiguous, in ascending unsigned order of number:
    // the index is rebuilt first when an insertion or an erase left it out
    // of order (linear in the table's size).
    std::vector<Record>& Records() {
        if (!ordered_) Rebuild();
        return records_;
    }

    // Calls visit(name, record) for every entry in ascending number order.
    template <typename Visit>
    void ForEach(Visit visit) {
        const std::vector<Record>& records = Records();
        size_t position = 0;
        for (const auto& [number, slot] : entries_) visit(slot.Name, records[position++]);
    }

  private:
    struct Slot {
        std::string Name;
        uint32_t Position = 0;  // of the entry's record in records_
    };

    // Lays the records out again in the map's order, dropping erased ones.
    void Rebuild() {
        std::vector<Record> ordered;
        ordered.reserve(entries_.size());
        for (auto& [number, slot] : entries_) {
            ordered.push_back(records_[slot.Position]);
            slot.Position = static_cast<uint32_t>(ordered.size() - 1);
        }
        records_.swap(ordered);
        ordered_ = true;
    }

    std::map<uint32_t, Slot> entries_;
    std::vector<Record> records_;
    // True when records_ holds exactly the entries of entries_, in its order.
    bool ordered_ = true;
};

using SoftTriggerTable = TriggerTable<SoftTriggerRecord>;
using TimeTriggerTable = TriggerTable<TimeTriggerRecord>;

// A document's signed "Number" and the table key share their 32 bits.
inline uint32_t KeyFromDocumentNumber(int32_t number) { return static_cast<uint32_t>(number); }
inline int32_t DocumentNumberFromKey(uint32_t key) { return static_cast<int32_t>(key); }

}  // namespace brackenfold

#endif

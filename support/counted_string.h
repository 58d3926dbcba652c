// CountedString: a one-pointer, reference-counted, copy-on-write string whose
// characters are always NUL-terminated, with strftime formatting of times.
#ifndef BRACKENFOLD_SUPPORT_COUNTED_STRING_H
#define BRACKENFOLD_SUPPORT_COUNTED_STRING_H

#include <stdint.h>

#include "support/calendar_time.h"

namespace brackenfold {

// The 8-byte header in front of every block's characters.
struct StringBlockHeader {
    int32_t Count;   // values pointing at the block; changed only atomically
    int32_t Length;  // characters, terminator not included; 0 only for the empty block
};

// The shared block of every empty value. Zero-initialised storage: length 0,
// an empty text, and a count that no operation interprets. Never freed.
struct EmptyStringBlockStorage {
    StringBlockHeader Header;
    char Characters[8];
};
extern EmptyStringBlockStorage EmptyStringBlock;

// Thread-safety: values on different threads may share one block; each value
// object is used by one thread at a time. Blocks come from AllocateMemory and
// go back through FreeMemory; their sizes are kept in a process-wide total.
class CountedString {
  public:
    // The empty string; allocates nothing. Constant-initialised, so static
    // values are usable before any dynamic initialisation.
    constexpr CountedString() : characters_(EmptyStringBlock.Characters) {}
    // Shares other's block (one atomic increment).
    CountedString(const CountedString& other);
    // Assign: shares other's block, releasing the previous one.
    CountedString& operator=(const CountedString& other);
    // Release.
    ~CountedString();

    // A value of length 1 holding ch.
    static CountedString FromChar(char ch);
    // A copy of length bytes (NULs included); empty when length <= 0 or bytes is null.
    static CountedString FromBuffer(const char* bytes, int32_t length);
    // A copy of text up to its NUL; empty when text is null.
    static CountedString FromCString(const char* text);
    // A private copy of source's characters up to the first NUL.
    static CountedString Duplicate(const CountedString& source);

    // Points the value at a new private block of length characters (count 1,
    // characters not set, terminator in place) without releasing the old one.
    // length < 1 ends the process with 0xC0015.
    void AllocateBlock(int32_t length);
    // Drops this value's hold (freeing the block on the last one); leaves it empty.
    void Release();
    // Shares other's block; nothing happens when both already share it.
    void Assign(const CountedString& other);
    // Copies length bytes in as the text. The bytes may lie inside this value's
    // own characters. When length > 0, bytes must point at length readable bytes.
    void AssignBuffer(const char* bytes, int32_t length);
    void AssignChar(char ch);
    // Null text gives the empty string.
    void AssignCString(const char* text);
    // Frees the block regardless of its count; only for a non-empty value that
    // is its block's sole holder. Leaves the value empty.
    void FreeBlock();
    // Changes the length of this value's private (count 1) block, moving it
    // only when its size class changes; characters up to the smaller length
    // are kept. length < 1 or an empty value ends the process with 0xC0015.
    void ResizeBlock(int32_t length);
    // Gives the value a private block with the same text; returns its characters.
    char* MakeUnique();
    // Gives the value exactly length characters in a private block, starting
    // with its old text (characters past the old length are not set). Returns
    // the characters, or null (value unchanged) when length is negative.
    char* SetLength(int32_t length);

    // Always a valid C string; may contain further NULs within Length().
    const char* Characters() const { return characters_; }
    int32_t Length() const;
    // The block's holder count (a snapshot); 0 for an empty value.
    int32_t Count() const;

  private:
    StringBlockHeader* Header() const;

    char* characters_;
};

// Block size for a byte need n (length + 9): 16, 32, then multiples of 64 up
// to 2048, then multiples of 4096.
int32_t StringBlockSize(int32_t n);

// The time formatted by strftime in a 128-byte buffer; empty when the time is
// not valid or the text would exceed 127 characters.
CountedString FormatCalendarTime(CalendarTime time, const char* format);
// The current time (read through the system clock source, see ReadSystemClock)
// formatted as UTC or local time; empty when the text would exceed 127 characters
// or the C library cannot convert the moment (see support/wide_time.h).
CountedString FormatCurrentTime(const char* format, bool utc);

// Sum of the block sizes of all live heap blocks (a snapshot, for tests).
int32_t StringBytesAllocatedNow();

// The library's static empty value, released at exit.
extern CountedString EmptyString;

}  // namespace brackenfold

#endif

/*
 * Keeps text in heap blocks that several values can hold at once, each block with its count and
 * length in front of the characters. Copying a value adds a hold; Release and the write paths give
 * one up through DropHold, which frees the block with the last hold. The write paths look at the
 * count first: a sole holder's block is reused, a shared one is replaced by a fresh copy. Empty
 * values point at one static block, recognised by length 0 and never freed.
 */
#include "support/counted_string.h"

#include <string.h>
#include <time.h>

#include <atomic>

#include "port/atomic.h"
#include "support/fatal_error.h"
#include "port/wide_time.h"

namespace brackenfold {

EmptyStringBlockStorage EmptyStringBlock;
CountedString EmptyString;

namespace {

constexpr int32_t HeaderSize = static_cast<int32_t>(sizeof(StringBlockHeader));
constexpr int32_t FormatBufferSize = 128;

std::atomic<int32_t> stringBytesAllocated{0};

// Header + characters + terminator.
int32_t BlockSizeForLength(int32_t length) { return StringBlockSize(length + HeaderSize + 1); }

StringBlockHeader* HeaderOf(char* characters) {
    return reinterpret_cast<StringBlockHeader*>(characters - HeaderSize);
}

// A plain (unordered) read: the in-place paths test the count without a lock,
// and another holder may change it at any moment.
int32_t ReadCount(const StringBlockHeader* header) {
    return __atomic_load_n(&header->Count, __ATOMIC_RELAXED);
}

// Drops one hold on a heap block, freeing it when that was the last one.
void DropHold(StringBlockHeader* header) {
    // Length is read before the decrement: once this hold is gone, another thread may drop the
    // last one and free the header.
    int32_t size = BlockSizeForLength(header->Length);
    if (AtomicDecrement(&header->Count) == 0) {
        stringBytesAllocated.fetch_sub(size);
        FreeMemory(header);
    }
}

}  // namespace

// With the 9 bytes of header and terminator, length 7 needs 16 and gets 16, length 8 needs 17 and
// gets 32, length 24 needs 33 and gets (33 + 63) & ~63 = 64, and length 2040 needs 2049 and gets
// 4096.
int32_t StringBlockSize(int32_t n) {
    if (n <= 16) return 16;
    if (n <= 32) return 32;
    if (n <= 2048) return (n + 63) & ~63;
    return (n + 4095) & ~4095;
}

int32_t StringBytesAllocatedNow() { return stringBytesAllocated.load(); }

StringBlockHeader* CountedString::Header() const { return HeaderOf(characters_); }

int32_t CountedString::Length() const { return Header()->Length; }

int32_t CountedString::Count() const { return Length() == 0 ? 0 : ReadCount(Header()); }

CountedString::CountedString(const CountedString& other) : characters_(other.characters_) {
    // This also raises the empty block's count, which Release never lowers; Count() and the write
    // paths therefore test the length before they read the count.
    AtomicIncrement(&Header()->Count);
}

CountedString& CountedString::operator=(const CountedString& other) {
    Assign(other);
    return *this;
}

CountedString::~CountedString() { Release(); }

void CountedString::AllocateBlock(int32_t length) {
    // Length 0 marks the static empty block, so a heap block with that length would be skipped by
    // Release and never freed.
    if (length < 1) RaiseStringOverflow();
    int32_t size = BlockSizeForLength(length);
    stringBytesAllocated.fetch_add(size);
    auto* header = static_cast<StringBlockHeader*>(AllocateMemory(size));
    header->Count = 1;
    header->Length = length;
    characters_ = reinterpret_cast<char*>(header) + HeaderSize;
    characters_[length] = '\0';
}

CountedString CountedString::FromChar(char ch) {
    CountedString value;
    value.AllocateBlock(1);
    value.characters_[0] = ch;
    return value;
}

CountedString CountedString::FromBuffer(const char* bytes, int32_t length) {
    CountedString value;
    if (length <= 0 || bytes == nullptr) return value;
    value.AllocateBlock(length);
    memmove(value.characters_, bytes, static_cast<size_t>(length));
    return value;
}

CountedString CountedString::FromCString(const char* text) {
    if (text == nullptr) return CountedString();
    return FromBuffer(text, static_cast<int32_t>(strlen(text)));
}

CountedString CountedString::Duplicate(const CountedString& source) {
    return FromCString(source.characters_);
}

void CountedString::Release() {
    if (Length() == 0) return;
    DropHold(Header());
    characters_ = EmptyStringBlock.Characters;
}

void CountedString::Assign(const CountedString& other) {
    // Covers self-assignment too: without this test, Release could free the very block that is
    // about to be shared. With different blocks, other's own hold keeps its block alive.
    if (characters_ == other.characters_) return;
    Release();
    characters_ = other.characters_;
    AtomicIncrement(&Header()->Count);
}

void CountedString::AssignBuffer(const char* bytes, int32_t length) {
    int32_t current = Length();
    if (current > 0 && length > 0 && ReadCount(Header()) == 1) {
        uintptr_t source = reinterpret_cast<uintptr_t>(bytes);
        uintptr_t begin = reinterpret_cast<uintptr_t>(characters_);
        if (source >= begin && source <= begin + static_cast<uintptr_t>(current)) {
            // The source lies in our own text, so length fits in it: move it to
            // the front before a resize can shrink or move the block.
            memmove(characters_, bytes, static_cast<size_t>(length));
            ResizeBlock(length);
        } else {
            ResizeBlock(length);
            memcpy(characters_, bytes, static_cast<size_t>(length));
        }
        return;
    }
    // Copy first, release afterwards: bytes may lie in the block being released.
    CountedString fresh = length == 1  ? FromChar(bytes[0])
                          : length > 1 ? FromBuffer(bytes, length)
                                       : CountedString();
    // After the swap fresh owns the old block, and its destructor drops that hold when the
    // function returns.
    char* previous = characters_;
    characters_ = fresh.characters_;
    fresh.characters_ = previous;
}

void CountedString::AssignChar(char ch) { AssignBuffer(&ch, 1); }

void CountedString::AssignCString(const char* text) {
    AssignBuffer(text, text == nullptr ? 0 : static_cast<int32_t>(strlen(text)));
}

void CountedString::FreeBlock() {
    StringBlockHeader* header = Header();
    stringBytesAllocated.fetch_sub(BlockSizeForLength(header->Length));
    FreeMemory(header);
    characters_ = EmptyStringBlock.Characters;
}

void CountedString::ResizeBlock(int32_t length) {
    int32_t current = Length();
    if (length < 1 || current < 1) RaiseStringOverflow();
    int32_t newSize = BlockSizeForLength(length);
    int32_t oldSize = BlockSizeForLength(current);
    StringBlockHeader* header = Header();
    // Going from 10 to 20 characters needs 19 and then 29 bytes, both size 32, so the block stays
    // put; going to 30 needs 39, size 64, and adds 32 to the total. A shrink adds a negative
    // difference.
    if (newSize != oldSize) {
        stringBytesAllocated.fetch_add(newSize - oldSize);
        header = static_cast<StringBlockHeader*>(ReallocateMemory(header, newSize));
        characters_ = reinterpret_cast<char*>(header) + HeaderSize;
    }
    header->Length = length;
    characters_[length] = '\0';
}

char* CountedString::MakeUnique() {
    int32_t length = Length();
    if (length <= 0 || ReadCount(Header()) < 2) return characters_;
    // The hold on the old block lasts until the copy is done, so the characters stay readable even
    // if the other holders let go.
    char* old = characters_;
    AllocateBlock(length);
    memcpy(characters_, old, static_cast<size_t>(length));
    // Another holder may have released the old block meanwhile; whichever
    // decrement reaches 0 frees it.
    DropHold(HeaderOf(old));
    return characters_;
}

char* CountedString::SetLength(int32_t length) {
    if (length < 0) return nullptr;
    if (length == 0) {
        Release();
        return characters_;
    }
    int32_t current = Length();
    if (current == 0) {
        AllocateBlock(length);
    } else if (length == current) {
        MakeUnique();
    } else if (ReadCount(Header()) < 2) {
        ResizeBlock(length);
    } else {
        char* old = characters_;
        AllocateBlock(length);
        // From 6 characters to 4, 4 are copied; from 6 to 9, 6 are copied and positions 6 to 8
        // stay unset before the terminator at 9.
        memcpy(characters_, old, static_cast<size_t>(length < current ? length : current));
        DropHold(HeaderOf(old));
    }
    return characters_;
}

CountedString FormatCalendarTime(CalendarTime time, const char* format) {
    struct tm record;
    if (ToBrokenDownTime(time, &record) == nullptr) return CountedString();
    char buffer[FormatBufferSize];
    size_t written = strftime(buffer, sizeof(buffer), format, &record);
    // strftime returns 0 and leaves the buffer's contents unspecified when the text does not fit,
    // so the terminator at index 0 makes the result empty.
    buffer[written] = '\0';
    return CountedString::FromCString(buffer);
}

CountedString FormatCurrentTime(const char* format, bool utc) {
    const int64_t now = ReadSystemClock().Seconds;
    struct tm record;
    if (!(utc ? UtcTimeAt(now, &record) : LocalTimeAt(now, &record))) return CountedString();
    char buffer[FormatBufferSize];
    size_t written = strftime(buffer, sizeof(buffer), format, &record);
    buffer[written] = '\0';
    return CountedString::FromCString(buffer);
}

}  // namespace brackenfold

/*
 * Turns text in memory into a TiXmlDocument, for payloads and for whole files. Both entry points
 * refuse text over MaxDocumentBytes through RefuseLongDocument, then hand a buffer ending in
 * ParsePadding NUL bytes to ParsePadded, where the document's error state decides success. The
 * file path first normalises line ends, and ParsePaddedFile then adds a row and column to an error
 * or works out where unread text begins.
 */
#include "config/xml_parsing.h"

#include <tinyxml.h>

#include <algorithm>

namespace brackenfold {

static_assert(MaxDocumentBytes == static_cast<size_t>(TIXML_MAX_DOCUMENT_BYTES),
              "the module refuses what the parser would");

namespace {

// *end, when given, is where the parser stopped.
bool ParsePadded(const std::string& padded, TiXmlDocument* document, std::string* error,
                 const char** end = nullptr) {
    const char* stop = document->Parse(padded.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (end != nullptr) *end = stop;
    if (!document->Error()) return true;
    *error = document->ErrorDesc();
    return false;
}

// Parses padded, whose text is its first length bytes, as a file.
bool ParsePaddedFile(const std::string& padded, size_t length, bool stoppedAtNul,
                     TiXmlDocument* document, std::string* error, UnreadTail* tail) {
    const char* end = nullptr;
    if (ParsePadded(padded, document, error, &end)) {
        if (tail == nullptr) return true;
        *tail = UnreadTail();
        // A null end counts as everything read.
        const size_t read = end != nullptr ? static_cast<size_t>(end - padded.c_str()) : length;
        if (read >= length && !stoppedAtNul) return true;
        // The parser may stop inside the padding, so the position is clamped to the text before
        // counting.
        const size_t at = std::min(read, length);
        // The search starts before at, so a newline at that very position still belongs to the row
        // it ends; at 0 the subtraction would wrap and search the whole text. With "<a/>\nxy" and
        // at 5, the newline is at 4, lineStart is 5, and the result is row 2, column 1.
        const size_t newline = at == 0 ? std::string::npos : padded.rfind('\n', at - 1);
        const size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
        tail->Row = 1 + static_cast<int>(std::count(padded.begin(), padded.begin() + at, '\n'));
        tail->Column = 1 + static_cast<int>(at - lineStart);
        return true;
    }
    if (document->Error()) {
        *error += " at row " + std::to_string(document->ErrorRow()) + " column " +
                  std::to_string(document->ErrorCol());
    }
    return false;
}

}  // namespace

void RefuseLongDocument(TiXmlDocument* document, std::string* error) {
    // The parser's own error, made without handing it the text.
    document->ClearError();
    document->SetError(TiXmlBase::TIXML_ERROR_DOCUMENT_TOO_LARGE, nullptr, nullptr,
                       TIXML_ENCODING_UNKNOWN);
    *error = document->ErrorDesc();
}

bool ParsePayload(const char* text, size_t length, TiXmlDocument* document, std::string* error) {
    if (length > MaxDocumentBytes) {
        RefuseLongDocument(document, error);
        return false;
    }
    std::string padded;
    padded.reserve(length + ParsePadding);
    padded.assign(text, length);
    padded.append(ParsePadding, '\0');
    return ParsePadded(padded, document, error);
}

bool ParseFileBytes(std::string* bytes, TiXmlDocument* document, std::string* error,
                    UnreadTail* tail) {
    // The whole size counts here, including bytes after a NUL that would not be parsed.
    if (bytes->size() > MaxDocumentBytes) {
        RefuseLongDocument(document, error);
        return false;
    }
    // Without a NUL, find gives npos and min turns it into the size.
    const size_t textEnd = std::min(bytes->find('\0'), bytes->size());
    const bool stoppedAtNul = textEnd < bytes->size();
    if (!stoppedAtNul && bytes->find('\r') == std::string::npos) {
        const size_t length = bytes->size();
        bytes->append(ParsePadding, '\0');
        const bool parsed = ParsePaddedFile(*bytes, length, false, document, error, tail);
        bytes->resize(length);
        return parsed;
    }
    std::string padded;
    padded.reserve(textEnd + ParsePadding);
    // Up to the first NUL, copied a run at a time between carriage returns.
    for (size_t i = 0; i < textEnd;) {
        const size_t cr = std::min(bytes->find('\r', i), textEnd);
        padded.append(*bytes, i, cr - i);
        if (cr == textEnd) break;
        padded += '\n';
        i = cr + 1;
        // The LF of a CR LF pair is skipped because the CR already produced one: "a\r\nb" becomes
        // "a\nb", while "\r\r" becomes two line ends.
        if (i < textEnd && (*bytes)[i] == '\n') ++i;
    }
    const size_t length = padded.size();
    padded.append(ParsePadding, '\0');
    return ParsePaddedFile(padded, length, stoppedAtNul, document, error, tail);
}

}  // namespace brackenfold

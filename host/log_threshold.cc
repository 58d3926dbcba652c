/*
 * Finds the level in a log record's text by plain search and strict number parsing, then adds to
 * an atomic counter when it reaches the threshold or cannot be read.
 */
#include "host/log_threshold.h"

#include <errno.h>
#include <stdlib.h>

namespace brackenfold_host {

bool ReadLogLevel(const std::string& text, int32_t* level) {
    const size_t tag = text.find("<log_msg");
    if (tag == std::string::npos) return false;
    const size_t tagEnd = text.find('>', tag);
    const std::string attribute = " level=\"";
    const size_t at = text.find(attribute, tag);
    if (at == std::string::npos || at > tagEnd) return false;
    const char* digits = text.c_str() + at + attribute.size();
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll(digits, &end, 10);
    // Demands a closing quote right after the digits: "75" gives 75, while "75x", an empty value
    // or one outside int32_t fails.
    if (end == digits || *end != '"' || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    *level = static_cast<int32_t>(value);
    return true;
}

void LogThreshold::Observe(const RecordedMessage& message) {
    if (message.Kind != BRACKENFOLD_KIND_LOG_RECORD) return;
    int32_t level = 0;
    if (!ReadLogLevel(message.Text, &level) || level >= level_) count_.fetch_add(1);
}

}  // namespace brackenfold_host

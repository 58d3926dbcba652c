/*
 * Cuts text into lines through one helper, TakeLine, which moves a position past each line it
 * hands out. The in-memory source keeps that position between calls; the descriptor source erases
 * what was taken and alternates between handing out buffered lines and polling for more bytes.
 */
#include "host/host_input.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace brackenfold_host {

namespace {

// Takes the first line out of *buffer; with final set, also an unterminated rest.
bool TakeLine(std::string* buffer, size_t* position, bool final, std::string* line) {
    const size_t end = buffer->find('\n', *position);
    if (end == std::string::npos) {
        if (!final || *position >= buffer->size()) return false;
        *line = buffer->substr(*position);
        *position = buffer->size();
    } else {
        *line = buffer->substr(*position, end - *position);
        *position = end + 1;
    }
    // Accepts CRLF input: "quit\r\n" gives "quit".
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

}  // namespace

bool TextLineSource::Next(std::string* line) { return TakeLine(&text_, &position_, true, line); }

bool FdLineSource::Next(std::string* line) {
    for (;;) {
        size_t position = 0;
        if (TakeLine(&pending_, &position, ended_, line)) {
            pending_.erase(0, position);
            return true;
        }
        if (ended_) return false;
        pollfd watched[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int count = poll(watched, wakeFd_ >= 0 ? 2 : 1, -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Checked before the input, so a wake-up wins over bytes that are ready, and ended_ stays
        // false.
        if (wakeFd_ >= 0 && (watched[1].revents & POLLIN) != 0) return false;
        if (watched[0].revents == 0) continue;
        char buffer[4096];
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // The next round then hands out a last line without a newline before the source
            // reports its end.
            ended_ = true;
        } else {
            pending_.append(buffer, static_cast<size_t>(got));
        }
    }
}

}  // namespace brackenfold_host

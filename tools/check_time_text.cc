// The local-time texts of check_format.h, apart from the escapes: they need
// no module code, so a program that only reads and prints moments (the
// stand-in host's --virtual-clock) links no parser with them.
#include <stdio.h>

#include "port/wide_time.h"
#include "tools/check_format.h"

namespace brackenfold_check {

std::string FormatLocal(int64_t t) {
    struct tm local;
    if (!brackenfold::LocalTimeAt(t, &local)) return "beyond 2038-01-19 03:14:07 UTC";
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z (%z)", &local);
    return text;
}

std::string FormatIso(int64_t t) {
    struct tm local;
    if (!brackenfold::LocalTimeAt(t, &local)) return "beyond 2038-01-19T03:14:07Z";
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const long minutes = local.tm_gmtoff / 60;
    const long magnitude = minutes < 0 ? -minutes : minutes;
    char offset[48];
    snprintf(offset, sizeof offset, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', magnitude / 60,
             magnitude % 60);
    return std::string(stamp) + offset;
}

std::string ClockText(int32_t second) {
    char text[16];
    snprintf(text, sizeof text, "%02d:%02d:%02d", second / 3600, second / 60 % 60, second % 60);
    return text;
}

}  // namespace brackenfold_check

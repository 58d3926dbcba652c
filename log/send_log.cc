#include "log/send_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <tinyxml.h>

#include "plugin/host_message_record.h"
#include "plugin/trigger_plugin.h"

namespace brackenfold {

void SendLog(int32_t level, const char* format, ...) {
    char buffer[LogBufferSize];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);

    if (level == 0) {
        // The appended line end must fit: a full buffer loses its last byte.
        size_t length = strlen(buffer);
        if (length > sizeof buffer - 2) length = sizeof buffer - 2;
        buffer[length] = '\n';
        buffer[length + 1] = '\0';
        puts(buffer);
        return;
    }

    TriggerPlugin* plugin = ThePlugin();
    HostCallbackFn callback = plugin != nullptr ? plugin->HostCallback.load() : nullptr;
    if (callback == nullptr) return;

    TiXmlElement record("log_msg");
    record.SetAttribute("level", level);
    record.InsertEndChild(TiXmlText(buffer));
    TiXmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    document.InsertEndChild(record);
    int32_t status = 0;
    const int32_t result =
        DeliverToHost(callback, PrintCompact(document), MessageKindLogRecord, &status);
    if (result != 0 || status != 0) {
        fprintf(stderr, "Brackenfold: log %s ret %d error %d\n", buffer, result, status);
    }
}

}  // namespace brackenfold

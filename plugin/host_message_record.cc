/*
 * Covers both halves of sending to the host: a sender prints its document to a string, then hands
 * that string over in one direct callback.
 */
#include "plugin/host_message_record.h"

#include <string.h>
#include <tinyxml.h>

#include "plugin/trigger_plugin.h"

namespace brackenfold {

std::string PrintCompact(const TiXmlDocument& document) {
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    document.Accept(&printer);
    return printer.Str();
}

int32_t DeliverToHost(HostCallbackFn callback, const std::string& text, int32_t kind,
                      int32_t* status) {
    HostMessage message;
    memset(&message, 0, sizeof message);
    message.Size = sizeof message;
    message.One = 1;
    // Length in bytes without the terminating NUL, so "<a/>" gives 4.
    message.TextLength = static_cast<uint32_t>(text.size());
    message.Text = text.c_str();
    message.SenderId = ModuleId;
    message.Zero = 0;
    message.Kind = kind;
    message.Constant = HostRecordConstant;
    HostReply reply;
    memset(&reply, 0, sizeof reply);
    reply.Size = sizeof reply;
    reply.One = 1;
    reply.Status = 0;
    // Called without a null check, so callers such as SendText must rule out null first.
    const int32_t result = callback(&message, &reply);
    *status = reply.Status;
    return result;
}

}  // namespace brackenfold

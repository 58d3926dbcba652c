/*
 * Prints a TinyXML document as compact text and passes it to the host: SendDocument prints and
 * calls SendText, which goes through Deliver, where the callback is invoked.
 */
#include "channel/host_channel.h"

#include <string.h>
#include <tinyxml.h>

#include "support/module_constants.h"

namespace brackenfold {

std::string PrintCompact(const TiXmlDocument& document) {
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    document.Accept(&printer);
    return printer.Str();
}

bool HostChannel::Deliver(const std::string& text, int32_t kind, int32_t* result,
                          int32_t* status) const {
    // Loaded once, so the null test and the call below use the same pointer even if SetCallback
    // runs in between.
    const HostCallbackFn callback = callback_.load();
    if (callback == nullptr) return false;
    HostMessage message;
    memset(&message, 0, sizeof message);
    message.Size = sizeof message;
    message.One = 1;
    // Leaves out the NUL that c_str() supplies: "abc" gives 3.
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
    *result = callback(&message, &reply);
    *status = reply.Status;
    return true;
}

void HostChannel::SendText(const std::string& text, int32_t kind) const {
    int32_t result = 0;
    int32_t status = 0;
    Deliver(text, kind, &result, &status);
}

void HostChannel::SendDocument(const TiXmlDocument& document, int32_t kind) const {
    // Only saves the printing: Deliver loads the callback again and sends nothing if it has been
    // cleared meanwhile.
    if (Callback() == nullptr) return;
    SendText(PrintCompact(document), kind);
}

}  // namespace brackenfold

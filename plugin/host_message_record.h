// The two records that accompany every message to the host, and the compact
// printing shared by every sender.
#ifndef BRACKENFOLD_PLUGIN_HOST_MESSAGE_RECORD_H
#define BRACKENFOLD_PLUGIN_HOST_MESSAGE_RECORD_H

#include <stdint.h>

#include <string>

#include "brackenfold/host_interface.h"

class TiXmlDocument;

namespace brackenfold {

// The document printed with stream printing: no indentation, no line breaks.
std::string PrintCompact(const TiXmlDocument& document);

// Hands text to callback as a message of kind, with both records on the
// caller's stack, zeroed and filled; returns the callback's result and sets
// *status to the reply's Status after the call. text need only live for the
// call.
int32_t DeliverToHost(HostCallbackFn callback, const std::string& text, int32_t kind,
                      int32_t* status);

}  // namespace brackenfold

#endif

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

// Zeroes both records and fills them for text of kind. message->Text points
// into text, which must outlive the callback.
void FillHostRecords(const std::string& text, int32_t kind, HostMessage* message, HostReply* reply);

}  // namespace brackenfold

#endif

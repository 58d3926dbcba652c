// The configuration document of the engine's tables: printed from them, and
// merged into them.
#ifndef BRACKENFOLD_CONFIG_CONFIGURATION_DOCUMENT_H
#define BRACKENFOLD_CONFIG_CONFIGURATION_DOCUMENT_H

#include <string>

#include "triggers/trigger_engine.h"

class TiXmlDocument;

namespace brackenfold {

// The configuration document of both tables as the file holds it: byte for
// byte as TiXmlDocument::SaveFile prints it (four spaces per depth, one node
// per line, a line end after the last). CompactConfiguration turns it into
// the report, as messages to the host are printed. Printed straight from the
// tables, without building the tree, into exactly the memory that it takes.
void BuildConfiguration(TriggerEngine& engine, std::string* file) REQUIRES(engine.InstanceLock);

// Whether the parser takes file, the configuration of the engine's tables as
// BuildConfiguration printed it, again at the next Open: within its bytes and
// its weighed nodes (an element or the declaration 2, an attribute 1, at most
// one per TIXML_BYTES_PER_NODE bytes). Otherwise *why says which budget it
// crosses.
bool ParserTakesConfiguration(TriggerEngine& engine, const std::string& file, std::string* why)
    REQUIRES_SHARED(engine.InstanceLock);

// Merges document into the tables with the reading rules of
// config/configuration_rules.h; deletions switch a trigger off first, which
// the engine reports. True when a section for the module held at least one
// "Input". fromFile skips the "Delta" test of updates.
bool ApplyConfiguration(TriggerEngine& engine, const TiXmlDocument& document, bool fromFile)
    REQUIRES(engine.InstanceLock);

}  // namespace brackenfold

#endif

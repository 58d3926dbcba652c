// The module announcement.
#include <stdio.h>
#include <tinyxml.h>

#include "plugin/trigger_plugin.h"

namespace brackenfold {

void TriggerPlugin::AnnounceModule() {
    char version[100];
    // Four ints of at most 11 characters, three dots and the NUL need 48 bytes, so the buffer
    // never cuts the text.
    snprintf(version, sizeof version, "%d.%d.%d.%d", ModuleVersionParts[0], ModuleVersionParts[1],
             ModuleVersionParts[2], ModuleVersionParts[3]);

    TiXmlElement module("Module");
    module.SetAttribute("Name", ModuleName);
    module.SetAttribute("ID", ModuleId);
    module.SetAttribute("Version", version);
    // The insertions copy, so a change to module after the next line would not reach the document
    // that is sent.
    TiXmlElement modules("Modules");
    modules.InsertEndChild(module);
    TiXmlElement root("Kelm");
    root.SetAttribute("Delta", 0);
    root.InsertEndChild(modules);
    TiXmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    document.InsertEndChild(root);
    Channel.SendDocument(document, MessageKindConfiguration);
}

}  // namespace brackenfold

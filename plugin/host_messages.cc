// SendDocument and the module announcement.
#include <stdio.h>
#include <string.h>
#include <tinyxml.h>

#include "plugin/host_message_record.h"
#include "plugin/trigger_plugin.h"

namespace brackenfold {

// Tests for a callback first only to save printing a document that nobody would receive; SendText
// loads the pointer again and makes the deciding check.
void TriggerPlugin::SendDocument(const TiXmlDocument& document, int32_t kind) {
    if (HostCallback.load() == nullptr) return;
    SendText(PrintCompact(document), kind);
}

void TriggerPlugin::SendText(const std::string& text, int32_t kind) {
    // Loaded once into a local, so the pointer tested is the pointer called even if it is replaced
    // meanwhile.
    HostCallbackFn callback = HostCallback.load();
    if (callback == nullptr) return;
    // The result and the Status matter only to log records.
    int32_t status = 0;
    DeliverToHost(callback, text, kind, &status);
}

void TriggerPlugin::AnnounceModule() {
    char version[100];
    snprintf(version, sizeof version, "%d.%d.%d.%d", ModuleVersionParts[0], ModuleVersionParts[1],
             ModuleVersionParts[2], ModuleVersionParts[3]);

    TiXmlElement module("Module");
    module.SetAttribute("Name", ModuleName);
    module.SetAttribute("ID", ModuleId);
    module.SetAttribute("Version", version);
    TiXmlElement modules("Modules");
    // InsertEndChild stores a copy of its argument, so the tree grows from the inside out: each
    // element needs its attributes and children before it goes into its parent.
    modules.InsertEndChild(module);
    TiXmlElement root("Kelm");
    root.SetAttribute("Delta", 0);
    root.InsertEndChild(modules);
    TiXmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    document.InsertEndChild(root);
    SendDocument(document, MessageKindConfiguration);
}

}  // namespace brackenfold

// Must not compile under -Wthread-safety -Werror: a trigger rule called
// without InstanceLock, and a table change under a shared hold only. The
// test command compiles it and expects the analysis to name both.
#include "plugin/trigger_plugin.h"

void CallsARuleWithoutTheLock(brackenfold::TriggerPlugin& plugin) {
    plugin.UpdateSoftTrigger(3, 1);
}

void ChangesATableUnderASharedHold(brackenfold::TriggerPlugin& plugin) {
    brackenfold::ReaderMutexLock shared(&plugin.InstanceLock);
    plugin.DeleteSoftTrigger(3);
}

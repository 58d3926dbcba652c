// Must not compile under -Wthread-safety -Werror: a trigger rule called
// without InstanceLock, and a table change under a shared hold only. The
// test command compiles it and expects the analysis to name both.
#include "triggers/trigger_engine.h"

void CallsARuleWithoutTheLock(brackenfold::TriggerEngine& engine) {
    engine.UpdateSoftTrigger(3, 1);
}

void ChangesATableUnderASharedHold(brackenfold::TriggerEngine& engine) {
    brackenfold::ReaderMutexLock shared(&engine.InstanceLock);
    engine.DeleteSoftTrigger(3);
}

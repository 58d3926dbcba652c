// The trigger-event document, and the sink through which the engine's
// switches reach the host as such documents.
#ifndef BRACKENFOLD_CONFIG_TRIGGER_EVENT_DOCUMENT_H
#define BRACKENFOLD_CONFIG_TRIGGER_EVENT_DOCUMENT_H

#include <stdint.h>

#include "channel/host_channel.h"
#include "support/calendar_time.h"
#include "triggers/trigger_engine.h"

namespace brackenfold {

// Builds "<?xml ?><Kelm><SoftTriggers ID=..."><Input Number Alarm Time
// Milliseconds /></...></Kelm>" (section "TimeTriggers" for a time trigger)
// for each switch and sends it on the channel as kind 4. Time is the low 32
// bits of the quotient, Milliseconds the remainder (0 to 999), of the Unix
// milliseconds of t taken as an unsigned 64-bit value. Stateless
// beyond the channel; any thread.
class TriggerEventDocuments : public TriggerEventSink {
  public:
    // channel must outlive the object.
    explicit TriggerEventDocuments(const HostChannel* channel) : channel_(channel) {}
    void SendTriggerEvent(TriggerKind kind, uint32_t number, int32_t alarm,
                          CalendarTime t) override;

  private:
    const HostChannel* const channel_;
};

}  // namespace brackenfold

#endif

// The host's event listener hooks: the start and stop sequences of the
// window start and stop the database event listener through these, the
// guard timer's tick lands here, and the status bar reads the number of
// submissions still under way.
#include "common/Konfiguration.h"
#include "server/host/EventForwarder.h"
#include "server/host/ServerHost.h"

namespace tarvo::server {

TEventForwarder& ServerHost::Events() {
  if (!FEvents) {
    TEventForwarder::Hooks hooks;
    hooks.RunOnGuiThread = [this](std::function<void()> call) { view_.RunOnGuiThread(std::move(call)); };
    hooks.ServerActive = [this] { return Active(); };
    hooks.RefreshUI = [this] { view_.RefreshUI(); };
    FEvents = std::make_shared<TEventForwarder>(context_, std::move(hooks));
  }
  return *FEvents;
}

void ServerHost::StartEventListener() { Events().StartEventListener(); }

void ServerHost::StopEventListener() {
  if (FEvents) FEvents->StopEventListener();
}

void ServerHost::SetEvents(bool on) {
  Konfiguration().Events = on;
  if (on)
    StartEventListener();
  else
    StopEventListener();
}

void ServerHost::SetEventGuardTimer(bool enabled) { view_.SetGuardTimer(enabled); }

void ServerHost::DBGuardTimerTimer() { Events().DBGuardTimerTimer(); }

// The count "/v2/metrics" reports as tarvo_events_queue_length: one
// counter for the status bar and the monitoring.
int ServerHost::RunningEventTasks() const { return static_cast<int>(context_.Metrics.EventsQueued.Get()); }

long ServerHost::DroppedEvents() const { return FEvents ? FEvents->Dropped() : 0; }

long ServerHost::DeliveredEvents() const { return FEvents ? FEvents->Delivered() : 0; }

}  // namespace tarvo::server

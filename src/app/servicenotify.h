// The node's word to systemd (a unit of Type=notify): READY=1 once it
// serves, STATUS= lines, WATCHDOG=1 pings. Through libsystemd's sd_notify
// when the build found libsystemd; without it, or when the process was not
// started by systemd (no NOTIFY_SOCKET), every call does nothing.
// Any thread.
#pragma once

#include <chrono>
#include <string>

namespace velora {

// Whether this build talks to systemd at all (it found libsystemd).
bool ServiceNotifyBuiltIn();
// Sends state ("READY=1", "STATUS=...", "WATCHDOG=1", "STOPPING=1"; several
// separated by line breaks). False when nothing was sent.
bool NotifyService(const std::string& state);
// The watchdog period systemd set for this process (WatchdogSec=), zero
// when there is none.
std::chrono::microseconds ServiceWatchdogPeriod();

}  // namespace velora

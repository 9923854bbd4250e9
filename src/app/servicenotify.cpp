/*
 * Wraps sd_notify and sd_watchdog_enabled when VELORA_HAVE_LIBSYSTEMD is defined; otherwise each
 * function reports no support, sends nothing and gives a zero watchdog period.
 */
#include "app/servicenotify.h"

#ifdef VELORA_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace velora {

#ifdef VELORA_HAVE_LIBSYSTEMD

bool ServiceNotifyBuiltIn() { return true; }

bool NotifyService(const std::string& state) { return sd_notify(0, state.c_str()) > 0; }

std::chrono::microseconds ServiceWatchdogPeriod() {
  uint64_t usec = 0;
  // A result of zero or less (no watchdog, or an error) becomes a zero period.
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

#else

bool ServiceNotifyBuiltIn() { return false; }

bool NotifyService(const std::string&) { return false; }

std::chrono::microseconds ServiceWatchdogPeriod() { return std::chrono::microseconds(0); }

#endif

}  // namespace velora

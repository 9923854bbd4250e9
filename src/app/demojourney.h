// The whole journey of one document for the demo: in a start folder laid out
// with the test organisations "sunrise" (sends) and "harbour" (receives) and
// a test PKI, each gets its endpoint on a loopback port, sunrise learns
// harbour's record, an HL7 result dropped into sunrise's outbound folder is
// sealed and posted, opened and delivered at harbour, and the cycles run until
// harbour's transport response is stamped on sunrise's sent copy. As both
// endpoints are on loopback, the start folder's velora.settings gets
// "AllowPrivateEndpoints=1" (a line already there is kept). Last, sunrise
// forgets harbour's record, finds harbour at the Endpoint Location Service
// double (tools/elsdouble, started on loopback; $VELORA_ELS_DOUBLE names
// another copy of its script) and delivers a second result addressed by
// harbour's HPI-O; without the double (or python3, xmllint and the published
// schemas) that step says it is skipped.
#pragma once

#include <ostream>
#include <string>

#include "common/mainthread.h"

namespace velora {

// Runs the journey, printing each step to out. The start folder is home
// (StartDir() must name it); pkiDir holds the test PKI (password "test").
// Returns 0, or the number of the step that failed (named in the output).
// Main thread: runs loop while exchanges are in flight.
int RunDemoJourney(const std::string& home, const std::string& pkiDir, EventLoop& loop, std::ostream& out);

}  // namespace velora

// The HI Service double (tools/hidouble) started for a test with the shared
// test PKI.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../../tools/hidouble/hidouble_process.h"

namespace velora::test {

// Starts the double with the shared test PKI (options.pkiDir is set here),
// its stderr in errorFile. True when it runs. Otherwise a double that failed
// has failed the test, and one that cannot run here (python3, xmlsec1,
// xmllint or the HI schemas missing) leaves the reason in SkipReason().
bool StartHiDouble(HiDoubleProcess& process, HiDoubleProcess::Options options, const std::string& errorFile);

}  // namespace velora::test

// Ends the test unless `started`: skipped, with the reason, when the double
// cannot run here; a double that failed has already failed it.
#define VELORA_SKIP_UNLESS_HI_DOUBLE(started, process)                                   \
  if (!(started)) {                                                                      \
    if (!(process).Error().empty()) return;                                              \
    GTEST_SKIP() << "HI Service double cannot run here: " << (process).SkipReason();     \
  }

/*
 * Starts the double on the shared test PKI; a start that fails without a skip reason fails the
 * test.
 */
#include "hidouble.h"

#include "support.h"

namespace velora::test {

bool StartHiDouble(HiDoubleProcess& process, HiDoubleProcess::Options options, const std::string& errorFile) {
  options.pkiDir = SharedTestPki();
  const bool started = process.Start(options, errorFile);
  EXPECT_TRUE(started || !process.SkipReason().empty()) << process.Error();
  return started;
}

}  // namespace velora::test

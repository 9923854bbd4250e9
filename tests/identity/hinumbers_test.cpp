#include "identity/hinumbers.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

struct HICase {
  const char* text;
  THIRefType kind;
  bool valid;
};

TEST(HINumbers, ValidationTable) {
  const HICase cases[] = {
      {"8003621234567892", hirHPIO, true},
      {"8003621234567892", hirUnknown, true},
      {"8003621234567892", hirIHI, false},
      {"8003621234567892", hirHPII, false},
      {"8003621234567893", hirHPIO, false},   // last digit changed
      {"8003611234567892", hirHPII, false},   // kind digit changed, check digit not recomputed
      {"8003621234 67892", hirUnknown, false},
      {"800362123456789", hirHPIO, false},    // 15 digits
      {"80036212345678920", hirHPIO, false},  // 17 digits
      {"", hirUnknown, false},
      {"8003601234567894", hirIHI, true},
      {"8003601234567894", hiMCRA, false},
      {"8003611234567893", hirUnknown, true},
      {"8003631234567891", hirUnknown, false},  // kind digit 3: no Healthcare Identifier
      {"8003641234567890", hirUnknown, false},  // kind digit 4: no Healthcare Identifier
      {"8003651234567899", hirUnknown, false},  // kind digit 5: no Healthcare Identifier
      {"8003661234567898", hirUnknown, false},  // kind digit 6: no Healthcare Identifier
      {"8003671234567897", hirUnknown, false},  // kind digit 7: no Healthcare Identifier
      {"8003681234567896", hirUnknown, false},  // kind digit 8: no Healthcare Identifier
      {"8003691234567895", hirUnknown, false},  // kind digit 9: no Healthcare Identifier
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateHIReferenceNo(c.text, c.kind), c.valid) << c.text << " kind " << c.kind;
  }
}

TEST(HINumbers, CheckDigit) {
  EXPECT_EQ(HICheckDigit("8003621234567892"), 0);
  EXPECT_EQ(HICheckDigit("8003621234567890"), 2);  // 15 digits and a 0 give the check digit
  EXPECT_EQ(HICheckDigit("8003621234 67892"), -1);
  EXPECT_EQ(HICheckDigit(""), 0);
  // A recomputed HPI-I check digit makes the kind-1 number valid.
  std::string hpii = "800361123456789";
  hpii += static_cast<char>('0' + HICheckDigit(hpii + "0"));
  EXPECT_TRUE(validateHIReferenceNo(hpii, hirHPII));
  EXPECT_TRUE(validateHPIO("8003621234567892"));
}

}  // namespace
}  // namespace velora

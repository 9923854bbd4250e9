// Healthcare Identifier numbers (IHI, HPI-I, HPI-O): check digit and kind.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/common.h"

namespace velora {

// Luhn check value counted from the left: 0 when a complete number is right,
// the check digit for 15 digits followed by 0, and -1 for a non-digit.
int HICheckDigit(std::string_view text);
// True when text is a 16-digit "80036" number of that kind with a right check
// digit; hirUnknown accepts any of IHI, HPI-I and HPI-O.
bool validateHIReferenceNo(std::string_view text, THIRefType kind);
bool validateHPIO(std::string_view text);

}  // namespace velora

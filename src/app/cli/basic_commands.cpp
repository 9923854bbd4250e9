// General commands: hpio-check.
#include <iostream>

#include "app/cli/cli.h"
#include "common/constants.h"
#include "identity/hinumbers.h"

namespace velora::cli {
namespace {

int HpioCheck(const std::vector<std::string>& argv) {
  Args args(argv, {});
  if (!args.error().empty()) return UsageError("hpio-check", args.error());
  if (args.positional().size() != 1) return UsageError("hpio-check", "expected one NUMBER");
  const std::string& number = args.positional()[0];
  // A negative result is treated further down as "not all digits".
  int check = HICheckDigit(number);
  // The kinds are tried in this order: IHI, HPI-I, HPI-O. The first that validates names the
  // number.
  for (THIRefType kind : {hirIHI, hirHPII, hirHPIO}) {
    if (validateHIReferenceNo(number, kind)) {
      std::string name = kind == hirIHI ? "IHI" : kind == hirHPII ? "HPI-I" : "HPI-O";
      std::cout << number << ": valid " << name << " (check digit " << number.back() << ")\n";
      return kExitOk;
    }
  }
  std::cout << number << ": invalid Healthcare Identifier";
  // For sixteen digits with a bad check digit, the expected digit is HICheckDigit of the first
  // fifteen digits plus "0". For 8003621234567899 it is computed over 8003621234567890.
  if (number.size() == 16 && check >= 0) {
    std::string first15 = number.substr(0, 15) + "0";
    std::cout << " (check digit should be " << HICheckDigit(first15) << ")";
  } else if (check < 0) {
    std::cout << " (not all digits)";
  } else {
    std::cout << " (must have 16 digits)";
  }
  std::cout << "\n";
  return kExitFailure;
}

CommandRegistration hpioCheck({"hpio-check",
                               "check digit and kind of a Healthcare Identifier",
                               "usage: velora hpio-check NUMBER\n\n"
                               "Says whether NUMBER is a valid IHI, HPI-I or HPI-O and gives its\n"
                               "check digit. Exit 0 valid, 1 invalid, 2 usage error.\n",
                               HpioCheck});

}  // namespace
}  // namespace velora::cli

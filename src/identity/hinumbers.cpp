#include "identity/hinumbers.h"

namespace velora {

int HICheckDigit(std::string_view text) {
  int sum = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return -1;
    int d = c - '0';
    if (i % 2 == 0) {  // odd position counted from 1
      d *= 2;
      d = d / 10 + d % 10;
    }
    sum += d;
  }
  return sum % 10 == 0 ? 0 : 10 - sum % 10;
}

bool validateHIReferenceNo(std::string_view text, THIRefType kind) {
  int check = HICheckDigit(text);
  if (kind == hirUnknown && check == 0 && text.size() >= 6) {
    // Only the three Healthcare Identifier kinds have a kind digit; any other
    // digit leaves the kind unknown (never cast outside the enumeration).
    switch (text[5]) {
      case '0': kind = hirIHI; break;
      case '1': kind = hirHPII; break;
      case '2': kind = hirHPIO; break;
      default: kind = hirUnknown; break;
    }
  }
  if (text.size() != 16 || check != 0) return false;
  if (kind != hirIHI && kind != hirHPII && kind != hirHPIO) return false;
  const int position = static_cast<int>(kind);
  return text.substr(0, 5) == "80036" && text[5] == static_cast<char>('0' + position);
}

bool validateHPIO(std::string_view text) { return validateHIReferenceNo(text, hirHPIO); }

}  // namespace velora

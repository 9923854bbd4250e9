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
    char k = text[5];
    kind = (k >= '0' && k <= '9') ? static_cast<THIRefType>(k - '0') : hirUnknown;
  }
  if (text.size() != 16 || check != 0) return false;
  int position = static_cast<int>(kind);
  if (position > 9) return false;
  return text.substr(0, 5) == "80036" && text[5] == static_cast<char>('0' + position);
}

bool validateHPIO(std::string_view text) { return validateHIReferenceNo(text, hirHPIO); }

}  // namespace velora

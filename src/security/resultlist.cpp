#include "common/common.h"
#include "security/security.h"

namespace velora {

void SetResult(std::vector<std::string>& list, std::string_view name, std::string_view value) {
  int index = IndexOfName(list, name);
  if (value.empty()) {
    if (index >= 0) list.erase(list.begin() + index);
    return;
  }
  std::string line = std::string(name) + "=" + std::string(value);
  if (index >= 0) {
    list[static_cast<size_t>(index)] = std::move(line);
  } else {
    list.push_back(std::move(line));
  }
}

void TvlResultList::Set(std::string_view name, std::string_view value) {
  SetResult(lines_, name, value);
}

std::string TvlResultList::Get(std::string_view name) const { return ValueFor(lines_, name); }

bool TvlResultList::Has(std::string_view name) const { return IndexOfName(lines_, name) >= 0; }

std::string TvlResultList::Text() const {
  std::string text;
  for (const auto& line : lines_) text += line + "\r\n";
  return text;
}

}  // namespace velora

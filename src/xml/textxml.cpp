/*
 * Handles XML as plain strings, without a parser. It pulls out elements by name, flattens element
 * values into "key=value" lines through the ValueScanner character state machine, finds and
 * replaces an element's span, and guesses whether a text or stream holds XML. Positions passed in
 * and returned are 1-based. isTextXML relies on nextNodeName and locateNodeBounds, and Replacenode
 * relies on locateNodeBounds.
 */
#include "xml/textxml.h"

#include <algorithm>
#include <vector>

#include "common/constants.h"

namespace velora {
namespace {

constexpr size_t npos = std::string_view::npos;

// Prefix of the array wrapper of TextParseNode (in the maker's HI namespace).
constexpr std::string_view kArrayPrefix = "vl-tp";

bool IsUpperAscii(char c) { return c >= 'A' && c <= 'Z'; }

// 0-based index of an ASCII case-insensitive needle, or npos.
size_t FindCaseless(std::string_view haystack, std::string_view needle) {
  return FindNoCase(haystack, needle, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Name helpers

std::string Prefixof(std::string_view NodeName) {
  // Only the first colon counts: "ns:Order" gives "ns", and a name without a colon gives an empty
  // prefix.
  size_t colon = NodeName.find(':');
  return colon == npos ? std::string() : std::string(NodeName.substr(0, colon));
}

// Puts a space before each capital that follows a non-capital and upper-cases a leading ASCII
// letter. A run of capitals stays together, so "orderID" becomes "Order ID".
std::string camelToDescription(std::string_view AText) {
  std::string out;
  if (AText.empty()) return out;
  out.reserve(AText.size() + AText.size() / 4);
  char first = AText[0];
  out.push_back(first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first);
  // Because of this, a capital second character gets no space: "aB" becomes "AB".
  bool previousCapital = true;  // the first character counts as a capital
  for (size_t i = 1; i < AText.size(); ++i) {
    char c = AText[i];
    bool capital = IsUpperAscii(c);
    if (capital && !previousCapital) out.push_back(' ');
    out.push_back(c);
    previousCapital = capital;
  }
  return out;
}

// Returns the 1-based position of the nearest space at or before 1-based Apos, or 0 if there is
// none. For "a b" with Apos 3, the search starts at index 2, finds the space at index 1 and
// returns 2.
int64_t previousspace(std::string_view axml, int64_t Apos) {
  if (Apos < 1) return 0;
  size_t from = static_cast<size_t>(std::min<int64_t>(Apos, static_cast<int64_t>(axml.size()))) - 1;
  // An empty text gives 0 here, before `from` is used.
  if (axml.empty()) return 0;
  size_t p = axml.rfind(' ', from);
  return p == npos ? 0 : static_cast<int64_t>(p) + 1;
}

// Looks for each `="URI"` and takes the attribute name between the preceding space and the match.
// It returns the part after "xmlns:" from the first such attribute. A default declaration
// (`xmlns="URI"`) has no colon, so the search goes on past it. If no prefixed declaration is
// found, the result is empty.
std::string findNamespacePrefix(std::string_view axml, std::string_view ANamespace) {
  const std::string probe = "=\"" + std::string(ANamespace) + "\"";
  // The nearest space before each match is looked for only back to the previous
  // match; before that, the answer found for the previous match still holds.
  size_t searchFrom = 0;
  size_t scannedFrom = 0;   // spaces before this index are already known
  size_t lastSpace = npos;  // nearest space before scannedFrom
  while (true) {
    size_t match = axml.find(probe, searchFrom);
    if (match == npos) return {};
    size_t space = npos;
    // The backward scan stops at the previous match. If no space lies in between, the space found
    // for the previous match is reused.
    for (size_t p = match; p > scannedFrom; --p) {
      if (axml[p - 1] == ' ') {
        space = p - 1;
        break;
      }
    }
    if (space == npos) space = lastSpace;
    lastSpace = space;
    scannedFrom = match;
    if (space != npos) {
      std::string_view attribute = axml.substr(space + 1, match - space - 1);
      if (attribute.substr(0, 6) == "xmlns:") return std::string(attribute.substr(6));
    }
    searchFrom = match + 1;
  }
}

// ---------------------------------------------------------------------------
// TextParseNode

std::string TextParseNode(std::string_view ANodeName, std::string_view ANamespace,
                          std::string_view axml, bool AwrapArrays) {
  // With a namespace, the prefix from ANodeName is replaced by the one declared for that URI in
  // axml. When nothing declares it, the result is empty and the bare local name is searched.
  const std::string localName = removePrefix(ANodeName);
  std::string prefix = Prefixof(ANodeName);
  if (!ANamespace.empty()) prefix = findNamespacePrefix(axml, ANamespace);
  const std::string searchName = prefix.empty() ? localName : prefix + ":" + localName;
  if (searchName.empty()) return {};
  const std::string openProbe = "<" + searchName;
  const std::string closeTag = "</" + searchName + ">";
  const std::string bareStartTag = "<" + searchName + ">";

  std::string defaultDeclaration, anyDeclaration, prefixDeclaration;
  const bool withNamespace = !ANamespace.empty();
  if (withNamespace) {
    defaultDeclaration = "xmlns=\"" + std::string(ANamespace) + "\"";
    anyDeclaration = std::string(ANamespace) + "\"";
    if (!prefix.empty()) prefixDeclaration = "xmlns:" + prefix + "=\"";
  }

  std::string result;
  int count = 0;
  size_t pos = 0;
  while (true) {
    // nextNodePos: "<name" followed by a space or ">"
    size_t start = axml.find(openProbe, pos);
    // The character after "<name" must be a space or '>', so "<Order" does not match "<OrderLine".
    // A self-closing "<name/>" is never matched.
    while (start != npos) {
      size_t after = start + openProbe.size();
      if (after < axml.size() && (axml[after] == ' ' || axml[after] == '>')) break;
      start = axml.find(openProbe, start + 1);
    }
    if (start == npos) break;
    // NodeAttributes: the whole start tag
    size_t tagEnd = axml.find('>', start + openProbe.size());
    if (tagEnd == npos) break;
    std::string_view startTag = axml.substr(start, tagEnd - start + 1);
    pos = tagEnd + 1;
    // The scan stops entirely, not just for this match, when the start tag redeclares the prefix
    // without naming the wanted URI. The URI counts as named if it appears as a default
    // declaration or anywhere followed by a quote.
    if (withNamespace && startTag != bareStartTag && startTag.find(defaultDeclaration) == npos &&
        startTag.find(anyDeclaration) == npos && !prefixDeclaration.empty() &&
        startTag.find(prefixDeclaration) != npos) {
      break;  // the prefix is rebound to another namespace here
    }
    // nextNode: up to the first close tag
    size_t close = axml.find(closeTag, pos);
    if (close == npos) break;
    size_t end = close + closeTag.size();
    result.append(axml.substr(start, end - start));
    ++count;
    // The search resumes after the close tag, so matches never overlap.
    pos = end;
  }
  // Wrapping happens only for two or more matches. Three matches give `<vl-tp:array
  // xmlns:vl-tp="..." vl-tp:count="3">` around the concatenated elements.
  if (AwrapArrays && count > 1) {
    std::string wrapped = "<" + std::string(kArrayPrefix) +
                          ":array xmlns:" + std::string(kArrayPrefix) + "=\"" +
                          std::string(maker::kHINamespace) + "\" " + std::string(kArrayPrefix) +
                          ":count=\"" + std::to_string(count) + "\">";
    wrapped += result;
    wrapped += "</" + std::string(kArrayPrefix) + ":array>";
    return wrapped;
  }
  return result;
}

// ---------------------------------------------------------------------------
// TextParseValues

namespace {

// Walks the XML one character at a time. Start-tag names raise the depth, and "</" lowers it. Any
// text between a start tag's '>' and the next '<', whitespace included, is written out as a value.
// Text after a close tag is never collected.
class ValueScanner {
 public:
  ValueScanner(std::string_view xml, vlTextValueOptions options) : xml_(xml), options_(options) {
    // Slot 0 exists before the first element. AddName keeps the vectors at depth+2 entries, so the
    // child slot can always be cleared.
    names_.emplace_back();
    indices_.push_back(0);
  }

  std::string Run() {
    bool atStart = true;
    for (char c : xml_) {
      bool consumed = false;
      if (c == ' ') {
        if (collectingName_) EndOfName();
      } else if (c == '/') {
        // A closing tag ("</") or a stray "/" at the very start; a "/" that
        // begins a value (Base64 text often does) is part of the value.
        if (atStart || (!havePrevious_ && previous_ == '<')) EndOfNode();
      } else if (c == '<') {
        // Only '<' ends a value, so a value is written when the next tag begins.
        if (collectingValue_) EndofValue();
        StartOfNode();
        consumed = true;
      } else if (c == '>') {
        if (inTag_) {
          EndofAttribute();
          consumed = true;
        } else if (collectingName_) {
          EndOfName();
          EndofAttribute();
          consumed = true;
        }
      }
      // A fault is set only when a close tag arrives at depth -1, where Path() is empty, so the
      // message always ends in "Base node".
      if (fault_) return FaultyXML();
      if (!consumed) {
        if (collectingName_) {
          name_.push_back(c);
        } else if (collectingValue_) {
          value_.push_back(c);
        }
      }
      // A consumed '<' leaves havePrevious_ false with previous_ '<'. This is how the '/' branch
      // recognises "</".
      havePrevious_ = !consumed;
      previous_ = c;
      atStart = false;
    }
    return std::move(result_);
  }

 private:
  // options_ is a bit set; this tests one flag.
  bool Has(vlTextValueOptions option) const { return (options_ & option) != 0; }

  void StartOfNode() {
    name_.clear();
    value_.clear();
    collectingName_ = true;
    collectingValue_ = false;
  }

  void AddName() {
    name_ = removePrefix(name_);
    ++depth_;
    size_t need = static_cast<size_t>(depth_) + 2;
    if (names_.size() < need) {
      names_.resize(need);
      indices_.resize(need, 0);
    }
    auto d = static_cast<size_t>(depth_);
    // Consecutive siblings with the same name are numbered. In <a><b>1</b><b>2</b></a> the two b
    // elements get indices 0 and 1. A different name restarts at 0.
    if (name_ == names_[d]) {
      ++indices_[d];
    } else {
      indices_[d] = 0;
    }
    names_[d] = name_;
    // A new element's children start numbering afresh.
    names_[d + 1].clear();
    indices_[d + 1] = 0;
    name_.clear();
    SetPathDeeper();
  }

  void EndOfName() {
    AddName();
    inTag_ = true;
    collectingName_ = false;
  }

  void EndofAttribute() {
    inTag_ = false;
    value_.clear();
    collectingValue_ = true;
  }

  void EndofValue() {
    collectingValue_ = false;
    if (value_.empty()) return;
    const std::string& element = CurrentName();
    // The array indices live only in base_, so kTvoIncludeArray changes the key only together with
    // kTvoIncludePath.
    std::string key = Has(kTvoIncludePath) ? Path() : element;
    result_ += key;
    result_ += '=';
    // For element "orderTotal" with value 5, this writes "orderTotal=Order Total\t5\r\n"; with
    // kTvoNoDescription it writes "orderTotal=5\r\n".
    if (!Has(kTvoNoDescription)) {
      result_ += camelToDescription(element);
      result_ += '\t';
    }
    result_ += value_;
    result_ += "\r\n";
  }

  void EndOfNode() {
    collectingName_ = false;
    collectingValue_ = false;
    if (depth_ < 0) {
      fault_ = true;
      return;
    }
    SetPathShallower();
    --depth_;
    // With no options set, closing each direct child of the root adds an empty line, separating
    // the groups.
    if (depth_ == 0 && options_ == 0) result_ += "\r\n";
  }

  std::string FaultyXML() const {
    std::string path = Path();
    return "ERROR: XML data error at " + (path.empty() ? std::string("Base node") : path);
  }

  // The path is kept as the joined names of the ancestors of the current depth
  // (base_) plus the current name, so that it is never rebuilt from scratch.
  void SetPathDeeper() {  // depth_ has just grown by one
    // Only ancestors enter base_; the current element keeps no index in the path. Closing and
    // reopening gives "a[0].b[0].c", then "a[0].b[1].c".
    if (depth_ < 1) return;
    baseLengths_.push_back(base_.size());
    auto parent = static_cast<size_t>(depth_ - 1);
    if (depth_ >= 2) base_ += '.';
    base_ += names_[parent];
    if (Has(kTvoIncludeArray)) {
      base_ += '[';
      base_ += std::to_string(indices_[parent]);
      base_ += ']';
    }
  }

  void SetPathShallower() {  // depth_ is about to shrink by one
    if (depth_ < 1) return;
    // This restores base_ to its length before the matching SetPathDeeper, which drops exactly the
    // ". parent[index]" piece.
    base_.resize(baseLengths_.back());
    baseLengths_.pop_back();
  }

  const std::string& CurrentName() const {
    // Returned by reference at depth -1, so the empty name must outlive the call.
    static const std::string kNone;
    return depth_ < 0 ? kNone : names_[static_cast<size_t>(depth_)];
  }

  std::string Path() const {
    if (depth_ < 0) return {};
    return base_ + "." + names_[static_cast<size_t>(depth_)];
  }

  std::string_view xml_;
  vlTextValueOptions options_;
  std::string result_;
  int64_t depth_ = -1;
  std::string name_;
  std::string value_;
  std::vector<std::string> names_;
  std::vector<int64_t> indices_;
  std::string base_;
  std::vector<size_t> baseLengths_;
  bool collectingName_ = false;
  bool collectingValue_ = false;
  bool inTag_ = false;
  bool fault_ = false;
  bool havePrevious_ = false;
  char previous_ = 0;
};

}  // namespace

std::string TextParseValues(std::string_view axml, vlTextValueOptions Aoptions) {
  return ValueScanner(axml, Aoptions).Run();
}

// ---------------------------------------------------------------------------
// Locating and replacing

TXMLNodeBoundary locateNodeBounds(std::string_view Axml, std::string_view ANodeName) {
  // "<name " is tried first anywhere in the text, then "<name>", then "<name/>". The bounds are
  // 1-based and inclusive: "<a>x</a>" for "a" gives StartPos 1, endPos 8, Length 8.
  TXMLNodeBoundary bounds;
  const std::string name(ANodeName);
  size_t start = Axml.find("<" + name + " ");
  if (start == npos) start = Axml.find("<" + name + ">");
  size_t last = npos;
  if (start == npos) {
    const std::string empty = "<" + name + "/>";
    start = Axml.find(empty);
    if (start == npos) return bounds;
    last = start + empty.size() - 1;
  } else {
    const std::string close = "</" + name + ">";
    size_t closeAt = Axml.find(close, start + 1);
    if (closeAt != npos) {
      last = closeAt + close.size() - 1;
    } else {
      // With no close tag, the span ends at the first "/>" after the start.
      size_t selfClose = Axml.find("/>", start + 1);
      if (selfClose == npos) return bounds;
      last = selfClose + 1;
    }
  }
  bounds.StartPos = static_cast<int64_t>(start) + 1;
  bounds.endPos = static_cast<int64_t>(last) + 1;
  bounds.Length = bounds.endPos - bounds.StartPos + 1;
  return bounds;
}

std::string Replacenode(std::string_view axml, std::string_view AOriginalNodeName,
                        std::string_view ANewNode) {
  TXMLNodeBoundary bounds = locateNodeBounds(axml, AOriginalNodeName);
  // The text is returned unchanged when the element is not found. Otherwise only the first
  // occurrence is replaced.
  if (bounds.Length <= 0) return std::string(axml);
  std::string out;
  // StartPos-1 is the 0-based start. The 1-based inclusive endPos equals the 0-based exclusive
  // end.
  auto before = static_cast<size_t>(bounds.StartPos - 1);
  auto after = static_cast<size_t>(bounds.endPos);
  out.reserve(axml.size() - (after - before) + ANewNode.size());
  out.append(axml.substr(0, before));
  out.append(ANewNode);
  out.append(axml.substr(after));
  return out;
}

std::string nextNodeName(std::string_view Atext, int64_t APosition) {
  if (APosition < 1) APosition = 1;
  if (static_cast<uint64_t>(APosition) > Atext.size()) return {};
  size_t lt = Atext.find('<', static_cast<size_t>(APosition - 1));
  if (lt == npos) return {};
  // The name runs to the next space and is cut at an earlier '>'. In "<a>x</a> y" the slice
  // "a>x</a" becomes "a". A text with no space after the '<' gives an empty name.
  size_t space = Atext.find(' ', lt + 1);
  if (space == npos) return {};
  std::string_view name = Atext.substr(lt + 1, space - lt - 1);
  size_t gt = name.find('>');
  if (gt != npos) name = name.substr(0, gt);
  return std::string(name);
}

// ---------------------------------------------------------------------------
// Is it XML?

bool isTextXML(std::string_view Atext) {
  // A declaration anywhere in the text, matched without regard to case, is enough.
  if (FindCaseless(Atext, "<?xml version") != npos) return true;
  std::string name = nextNodeName(Atext, 1);
  if (name.empty()) return false;
  return locateNodeBounds(Atext, name).Length > 0;
}

bool isEscapedXML(std::string_view AText) {
  std::string text;
  text.reserve(AText.size());
  // Only "&lt;" and "&gt;" are decoded; other entities stay as they are.
  for (size_t i = 0; i < AText.size();) {
    if (AText.compare(i, 4, "&lt;") == 0) {
      text.push_back('<');
      i += 4;
    } else if (AText.compare(i, 4, "&gt;") == 0) {
      text.push_back('>');
      i += 4;
    } else {
      text.push_back(AText[i++]);
    }
  }
  return isTextXML(text);
}

bool isStreamXML(std::istream& AStream) {
  constexpr std::streamsize kSample = 1000;
  std::string sample(static_cast<size_t>(kSample), '\0');
  // The flags are cleared before and after the read, because a stream shorter than the sample sets
  // eof and failbit, which would block the seeks. Either way the stream ends rewound to its start.
  AStream.clear();
  AStream.read(sample.data(), kSample);
  sample.resize(static_cast<size_t>(AStream.gcount()));
  AStream.clear();
  AStream.seekg(0, std::ios::end);
  std::streamoff size = AStream.tellg();
  AStream.seekg(0, std::ios::beg);
  // The sample is kept as bytes: one byte is one character of the 8-bit code
  // page, so positions in it are the same either way.
  if (isTextXML(sample)) return true;
  // A stream that fits whole in the sample and failed isTextXML is not XML. If tellg fails, size
  // is negative and the checks below still run.
  if (size >= 0 && size <= kSample) return false;
  if (nextNodeName(sample, 1).empty()) return false;
  // Otherwise an element name must be found both from the start and from 1-based position 500 of
  // the sample.
  return !nextNodeName(sample, kSample / 2).empty();
}

}  // namespace velora

/*
 * Keeps a dictionary of SOAP data types: a namespace manager that maps prefixes to namespace URIs
 * and records per-file prefix aliases, data types carrying an XSD type, bounds, enumerations and
 * an optional list of complex elements, and a list of types keyed by "prefix:name". LoadDataType
 * reads "TypeName.Property=value" lines and builds each type in a staging object. It then
 * registers the type's namespace through addNamespace, adds the type through NewDataType and
 * AddDataType, and copies the staged content in with AssignTo. SaveDataType writes one type back
 * in the same line format. Prefix lookups go through the manager's sorted "prefix=URI" index.
 * DataTypebyIndex may write a missing namespace into a type, while DataTypeAt and TypeNameAt only
 * read.
 */
#include "xml/datatypes.h"

#include <charconv>
#include <climits>
#include <iterator>

#include "common/common.h"
#include "xml/textxml.h"

namespace velora {

// Names of the mapped data types in enum order: FromNames turns a position into the enum value and
// SaveDataType indexes this array by the enum, so the order here must match tvlMappedDataType.
const std::array<std::string_view, 8> tvlNamedMappedDataTypes = {
    "vlmdtString", "vlmdtBoolean",  "vlmdtInteger", "vlmdtUnsigned",
    "vlmdtFloat",  "vlmdtdateTime", "vlmdtVariant", "vlmdtUnknown"};
// The same order rule holds for tvlDataKind: DataKindFromString returns the position, and
// SaveDataType writes the name found at KindOf.
const std::array<std::string_view, 3> tvlNamedDataKind = {"vldkUnspecified", "vldkElement",
                                                          "vldkType"};
// The same order rule holds for tvlDataTypeClass, which DataClassFromString reads and SaveDataType
// writes.
const std::array<std::string_view, 3> tvlNamedDataTypeClass = {"vldtcSimple", "vldtcComplex",
                                                               "vldtcUnknown"};

// XSD built-in types known by name. getvlXSDDataTypeIndex returns a 1-based position into this
// table, SetxmlType stores it in fxmlTypeIndex, and MappedType reads that entry's mapped field as
// an integer, so reordering entries changes those stored indexes.
const std::array<vlXSDDataType, 41> vlXSDDataTypes = {{
    {"string", "1", "1", "", "", "0"},
    {"int", "1", "", "1", "1", "2"},
    {"integer", "1", "", "1", "1", "2"},
    {"anyURI", "1", "1", "", "", "0"},
    {"date", "1", "", "1", "", "5"},
    {"dateTime", "1", "", "1", "", "5"},
    {"time", "1", "", "1", "", "5"},
    {"ID", "1", "1", "", "", "0"},
    {"boolean", "1", "", "", "", "1"},
    {"float", "1", "", "1", "", "4"},
    {"decimal", "1", "", "1", "1", "4"},
    {"byte", "1", "", "1", "1", "3"},
    {"language", "1", "1", "", "", "0"},
    {"base64Binary", "1", "1", "", "", "0"},
    {"Name", "1", "1", "", "", "0"},
    {"token", "1", "1", "", "", "0"},
    {"double", "1", "", "1", "", "4"},
    {"long", "1", "", "1", "1", "2"},
    {"short", "1", "", "1", "1", "4"},
    {"unsignedByte", "1", "", "1", "1", "3"},
    {"unsignedInt", "1", "", "1", "1", "3"},
    {"unsignedLong", "1", "", "1", "1", "3"},
    {"unsignedShort", "1", "", "1", "1", "3"},
    {"duration", "1", "", "1", "", "0"},
    {"hexBinary", "1", "1", "", "", "0"},
    {"IDREF", "1", "1", "", "", "0"},
    {"IDREFS", "1", "1", "", "", "0"},
    {"NCName", "1", "1", "", "", "0"},
    {"negativeInteger", "1", "", "1", "1", "2"},
    {"NMTOKEN", "1", "1", "", "", "0"},
    {"NMTOKENS", "1", "1", "", "", "0"},
    {"nonNegativeInteger", "1", "", "1", "1", "3"},
    {"nonPositiveInteger", "1", "", "1", "1", "2"},
    {"normalizedString", "1", "1", "", "", "0"},
    {"positiveInteger", "1", "", "1", "1", "3"},
    {"QName", "1", "1", "", "", "0"},
    {"gDay", "1", "", "1", "", "0"},
    {"gMonth", "1", "", "1", "", "0"},
    {"gMonthDay", "1", "", "1", "", "0"},
    {"gYear", "1", "", "1", "", "0"},
    {"gYearMonth", "1", "", "1", "", "0"},
}};

// Returns the position counted from 1, so "int" and "INT" both give 2 because the comparison
// ignores case. An unknown name gives -1; 0 is never returned, so callers test for a value below
// 1.
int getvlXSDDataTypeIndex(std::string_view name) {
  for (size_t i = 0; i < vlXSDDataTypes.size(); ++i) {
    if (SameText(vlXSDDataTypes[i].name, name)) return static_cast<int>(i) + 1;
  }
  return -1;
}

namespace {

// Separator between stored enumeration entries. SetEnumValues turns each CR of its input into it,
// so a multi-line "value=comment" list becomes one string.
constexpr char kEnumSeparator = '\x01';
// File name under which LoadDataType registers namespaces and prefix aliases, which keeps aliases
// from a loaded stream apart from those of other files.
constexpr std::string_view kLoadStream = "LOAD.STREAM";

// Decimal integer (optional leading blanks and sign); false when it is not one.
bool ParseInt(std::string_view text, int& value) {
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  text.remove_prefix(start);
  // from_chars does not accept a leading '+', so it is removed here; a '-' is left for from_chars
  // to read.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Fails on trailing characters and on values outside int, which from_chars reports as out of
  // range. For example " +42" gives 42, while "42 " and "99999999999" give false.
  return ec == std::errc() && end == text.data() + text.size();
}

// Used for properties whose value must be an integer. The DataTypeError quotes the offending text,
// and thrown from LoadDataType it ends the load.
int RequireInt(std::string_view text) {
  int value = 0;
  if (!ParseInt(text, value)) {
    throw DataTypeError("'" + std::string(text) + "' is not a valid integer value");
  }
  return value;
}

// Used for bounds, where an unparsable value becomes the caller's default, e.g. IntOr("unbounded",
// -1) gives -1.
int IntOr(std::string_view text, int fallback) {
  int value = 0;
  return ParseInt(text, value) ? value : fallback;
}

// Matches text against the names ignoring case and casts the position to the enum; an unknown name
// yields the fallback rather than an error.
template <typename Enum, size_t N>
Enum FromNames(const std::array<std::string_view, N>& names, std::string_view text, Enum fallback) {
  for (size_t i = 0; i < N; ++i) {
    if (SameText(names[i], text)) return static_cast<Enum>(i);
  }
  return fallback;
}

// "prefix=URI" entries of the index that carry this prefix, in sorted order.
template <typename Fn>
void ForEachUnderPrefix(const std::set<std::string>& index, std::string_view prefix, Fn fn) {
  // The "=" in the lead keeps "ns1" from matching entries of "ns10". Because the set is sorted,
  // all entries with this lead are contiguous from lower_bound on.
  const std::string lead = std::string(prefix) + "=";
  for (auto it = index.lower_bound(lead);
       it != index.end() && it->compare(0, lead.size(), lead) == 0; ++it) {
    // The callback gets the URI part and returns false to stop the walk early.
    if (!fn(it->substr(lead.size()))) return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// tvlNamespaceElement

void tvlNamespaceElement::AddAlias(std::string_view AAlias, std::string_view AFilename) {
  // Entries are stored as "filename=alias" in a set, so adding the same pair twice keeps one
  // entry.
  PrefixAliases.insert(std::string(AFilename) + "=" + std::string(AAlias));
}

// Returns the alias of the first entry, in sorted order, whose file part as read by NameOf equals
// AFilename ignoring case. Returns empty when there is none.
std::string tvlNamespaceElement::AliasFor(std::string_view AFilename) const {
  for (const std::string& entry : PrefixAliases) {
    if (SameText(NameOf(entry), AFilename)) return ValueOf(entry);
  }
  return {};
}

bool tvlNamespaceElement::HasAliasFor(std::string_view AFilename) const {
  for (const std::string& entry : PrefixAliases) {
    if (SameText(NameOf(entry), AFilename)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// tvlNamespaceManager

std::string tvlNamespaceManager::nextNSPrefix() const {
  // Tries "ns1", "ns2" and so on, returning the first candidate that has no "nsK=" entry in the
  // prefix index, which also holds aliases. With ns1 and ns2 taken it returns "ns3".
  for (int k = 1;; ++k) {
    std::string candidate = "ns" + std::to_string(k);
    bool used = false;
    ForEachUnderPrefix(fPrefixIndex, candidate, [&](const std::string&) {
      used = true;
      return false;
    });
    if (!used) return candidate;
  }
}

std::string tvlNamespaceManager::addNamespace(std::string_view APrefix, std::string_view ANamespace,
                                              std::string_view AFilename) {
  // An empty namespace registers nothing and yields an empty string.
  if (ANamespace.empty()) return {};
  std::string prefix(APrefix);
  if (prefix.empty()) prefix = nextNSPrefix();
  // alias keeps the prefix as the file used it, taken before "tns" is swapped below.
  std::string alias = prefix;
  // "tns" is never stored as a namespace's own prefix: the element gets a generated prefix, and
  // "tns" survives only as this file's alias.
  if (prefix == "tns") prefix = nextNSPrefix();
  const std::string uri(ANamespace);
  tvlNamespaceElement* element = NamespaceElementByname(uri);
  // On the first sighting of the URI, the element is created with its prefix and indexed twice: by
  // URI for NamespaceElementByname and by "prefix=URI" for prefix lookups.
  if (element == nullptr) {
    fElements.push_back(std::make_unique<tvlNamespaceElement>(prefix, uri));
    fByNamespace.emplace(uri, fElements.size() - 1);
    element = fElements.back().get();
    element->AddAlias(alias, AFilename);
    fPrefixIndex.insert(prefix + "=" + uri);
  }
  // When this file uses another prefix for the namespace (including "tns"), the alias is recorded
  // for the file and indexed, so NamespacebyPrefix can find the URI by it. For example, "tns" for
  // a new URI gives element prefix "ns1" and index entries "ns1=URI" and "tns=URI".
  if (element->prefix != alias) {
    element->AddAlias(alias, AFilename);
    fPrefixIndex.insert(alias + "=" + uri);
  }
  // The result carries the element's own prefix, not the alias; callers take it back out with
  // Prefixof.
  return element->QualifiedNameSpace();
}

std::string tvlNamespaceManager::PrefixByNamespace(std::string_view ANamespace,
                                                   std::string_view Afilename) const {
  // Prefers the alias recorded for this file and falls back to the namespace's own prefix; an
  // unknown URI gives empty.
  const tvlNamespaceElement* element = NamespaceElementByname(ANamespace);
  if (element == nullptr) return {};
  if (!Afilename.empty()) {
    std::string alias = element->AliasFor(Afilename);
    if (!alias.empty()) return alias;
  }
  return element->prefix;
}

std::string tvlNamespaceManager::NamespacebyPrefix(std::string_view APrefix,
                                                   std::string_view AFilename) const {
  std::string result;
  // Without a file, only the first URI indexed under the prefix is considered, and it counts only
  // when the prefix is that namespace's own, so a prefix known only as an alias gives empty. With
  // a file, the walk keeps the latest URI and stops at the first namespace that has an alias for
  // the file. When no namespace has one, the last URI under the prefix is returned.
  ForEachUnderPrefix(fPrefixIndex, APrefix, [&](const std::string& uri) {
    if (AFilename.empty()) {
      const tvlNamespaceElement* element = NamespaceElementByname(uri);
      if (element != nullptr && element->prefix == APrefix) result = uri;
      return false;  // only the first entry counts
    }
    result = uri;
    const tvlNamespaceElement* element = NamespaceElementByname(uri);
    return !(element != nullptr && element->HasAliasFor(AFilename));
  });
  return result;
}

std::string tvlNamespaceManager::QualifiedNamespaceByPrefix(std::string_view Aprefix,
                                                            std::string_view Afilename) const {
  std::string uri = NamespacebyPrefix(Aprefix, Afilename);
  // An unknown prefix yields empty without a further lookup.
  return uri.empty() ? std::string() : NamespaceByname(uri);
}

std::string tvlNamespaceManager::NamespaceByname(std::string_view ANamespace) const {
  const tvlNamespaceElement* element = NamespaceElementByname(ANamespace);
  return element != nullptr ? element->QualifiedNameSpace() : std::string();
}

std::string tvlNamespaceManager::NamespacebyIndex(int AIndex) const {
  const tvlNamespaceElement* element = NamespaceElementbyIndex(AIndex);
  return element != nullptr ? element->QualifiedNameSpace() : std::string();
}

tvlNamespaceElement* tvlNamespaceManager::NamespaceElementByname(
    std::string_view ANamespace) const {
  auto it = fByNamespace.find(std::string(ANamespace));
  return it == fByNamespace.end() ? nullptr : fElements[it->second].get();
}

tvlNamespaceElement* tvlNamespaceManager::NamespaceElementbyIndex(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) return nullptr;
  return fElements[static_cast<size_t>(AIndex)].get();
}

// ---------------------------------------------------------------------------
// Complex types

void tvlComplexElement::SetTypeName(std::string_view AValue) {
  // A type name without a colon is stored with an empty prefix: "string" becomes ":string",
  // "xsd:string" stays as given, and an empty value becomes ":".
  fTypeName =
      AValue.find(':') == std::string_view::npos ? ":" + std::string(AValue) : std::string(AValue);
}

// Copies bounds, name and type name but not the owner, so the copy stays attached to the complex
// type it was created for.
void tvlComplexElement::AssignTo(tvlComplexElement& Dest) const {
  Dest.LowerBound = LowerBound;
  Dest.UpperBound = UpperBound;
  Dest.Name = Name;
  Dest.SetTypeName(fTypeName);
}

tvlComplexElement* TvlComplexType::Add(std::string_view Aname, std::string_view AelementType,
                                       tvlIfExistsAction ExistsAction) {
  // Names are compared exactly. vlieaDontAdd returns the existing element and vlieaException
  // throws. Any other action appends a second element of the same name, which ElementByName then
  // finds first because it searches from the end.
  if (tvlComplexElement* existing = ElementByName(Aname)) {
    if (ExistsAction == vlieaDontAdd) return existing;
    if (ExistsAction == vlieaException) {
      throw DataTypeError("Element " + std::string(Aname) + " already exists");
    }
  }
  auto element = std::make_unique<tvlComplexElement>(this);
  element->Name = std::string(Aname);
  element->SetTypeName(AelementType);
  fElements.push_back(std::move(element));
  return fElements.back().get();
}

tvlComplexElement* TvlComplexType::NewElement(std::string_view AName,
                                              tvlIfExistsAction ExistsAction) {
  return Add(AName, {}, ExistsAction);
}

tvlComplexElement* TvlComplexType::NewElement(std::string_view AName, std::string_view AElementName,
                                              tvlIfExistsAction) {
  // An element of that name that is already present is returned as it is.
  return Add(AName, AElementName, vlieaDontAdd);
}

tvlComplexElement* TvlComplexType::ElementByIndex(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) return nullptr;
  return fElements[static_cast<size_t>(AIndex)].get();
}

tvlComplexElement* TvlComplexType::ElementByName(std::string_view AName) const {
  // Searching from the end makes the most recently added element win among equal names.
  for (auto it = fElements.rbegin(); it != fElements.rend(); ++it) {
    if ((*it)->Name == AName) return it->get();
  }
  return nullptr;
}

// fOwner is the data type that created this list through ComplexType(); the name is empty when
// there is no owner.
std::string TvlComplexType::ParentName() const {
  return fOwner != nullptr ? fOwner->Name : std::string();
}

void TvlComplexType::AssignTo(TvlComplexType& Dest) const {
  // Without this check, assigning a list to itself would clear the elements before copying them.
  if (&Dest == this) return;
  Dest.fElements.clear();
  for (const auto& element : fElements) {
    // Each copy is a new element owned by Dest, so the two lists share no elements.
    auto copy = std::make_unique<tvlComplexElement>(&Dest);
    element->AssignTo(*copy);
    Dest.fElements.push_back(std::move(copy));
  }
}

// ---------------------------------------------------------------------------
// tvlSOAPDataType

tvlSOAPDataType::tvlSOAPDataType(std::string_view AName, std::string_view APrefix,
                                 std::string_view ANamespace)
    : NameSpace(ANamespace), Prefix(APrefix), Name(AName) {}

// Splits a "prefix:name" reference with Prefixof and removePrefix. NameSpace stays empty until
// DataTypebyIndex fills it from the prefix.
tvlSOAPDataType::tvlSOAPDataType(std::string_view AReference)
    : Prefix(Prefixof(AReference)), Name(removePrefix(AReference)) {}

tvlMappedDataType tvlSOAPDataType::MappedType() const {
  // Derived on every read rather than stored, so that reading stays free of
  // writes for the threads sharing a loaded dictionary.
  if (fMappedType != vlmdtUnknown) return fMappedType;
  // An xmlType that has no "xsd" prefix, or is not in the table, maps to vlmdtVariant.
  if (fxmlTypeIndex < 1) return vlmdtVariant;
  int mapped = 0;
  // The table's mapped field is text; a value that is not an integer or lies outside
  // 0..vlmdtUnknown gives vlmdtUnknown.
  if (!ParseInt(vlXSDDataTypes[static_cast<size_t>(fxmlTypeIndex) - 1].mapped, mapped) ||
      mapped < 0 || mapped > vlmdtUnknown) {
    return vlmdtUnknown;
  }
  return static_cast<tvlMappedDataType>(mapped);
}

void tvlSOAPDataType::SetxmlType(std::string_view AValue) {
  fxmlType = std::string(AValue);
  fxmlTypeIndex = -1;
  // Only the exact prefix "xsd" is looked up, case-sensitively, while the name is matched ignoring
  // case. "xsd:int" gives index 2, and "xs:int" keeps -1.
  if (Prefixof(AValue) == "xsd") fxmlTypeIndex = getvlXSDDataTypeIndex(removePrefix(AValue));
}

void tvlSOAPDataType::SetEnumValues(std::string_view AValue) {
  fEnumValues.clear();
  fEnumValues.reserve(AValue.size());
  for (char c : AValue) {
    // Each CR becomes a separator and each LF is dropped, so "\r\n" and "\r" line ends both split
    // entries: "A=x\r\nB=y" is stored as "A=x", separator, "B=y". A text with only LF line ends is
    // joined into one entry.
    if (c == '\r') {
      fEnumValues.push_back(kEnumSeparator);
    } else if (c != '\n') {
      fEnumValues.push_back(c);
    }
  }
}

std::vector<std::pair<std::string, std::string>> tvlSOAPDataType::EnumEntries() const {
  std::vector<std::pair<std::string, std::string>> entries;
  size_t start = 0;
  while (start < fEnumValues.size()) {
    size_t end = fEnumValues.find(kEnumSeparator, start);
    if (end == std::string::npos) end = fEnumValues.size();
    std::string entry = fEnumValues.substr(start, end - start);
    // Empty pieces, such as the one after a trailing separator, are skipped. Each other piece is
    // split into value and comment by NameOf and ValueOf.
    if (!entry.empty()) entries.emplace_back(NameOf(entry), ValueOf(entry));
    start = end + 1;
  }
  return entries;
}

std::string tvlSOAPDataType::AllowedValues() const {
  std::string out;
  for (const auto& [value, comment] : EnumEntries()) out += value + "=" + comment + "\r\n";
  return out;
}

bool tvlSOAPDataType::isArray() const {
  // Bounds 1..1 give false. Bounds 0..1, 1..2 and 2..2 give true, and so does any UpperBound of
  // -1.
  return UpperBound - LowerBound > 0 || LowerBound > 1 || UpperBound == -1;
}

TvlComplexType& tvlSOAPDataType::ComplexType() {
  // The list is created on first use with this type as owner; the const accessors return null
  // until then rather than creating it.
  if (!fComplex) fComplex = std::make_unique<TvlComplexType>(this);
  return *fComplex;
}

tvlComplexElement* tvlSOAPDataType::addType(std::string_view AElementName,
                                            std::string_view AElementType, tvlIfExistsAction) {
  // An element with that name that is already present is returned as it is.
  return ComplexType().Add(AElementName, AElementType, vlieaDontAdd);
}

tvlComplexElement* tvlSOAPDataType::ComplexTypeByIndex(int AIndex) const {
  return fComplex ? fComplex->ElementByIndex(AIndex) : nullptr;
}

tvlComplexElement* tvlSOAPDataType::ComplexTypeByName(std::string_view AName) const {
  return fComplex ? fComplex->ElementByName(AName) : nullptr;
}

int tvlSOAPDataType::AddEnumeration(std::string_view AValue, std::string_view AComment) {
  // An empty value is refused with -1.
  if (AValue.empty()) return -1;
  // Stored as "value=comment" followed by the separator. An empty comment is stored as two double
  // quotes, which EnumerationValueByComment uses to find it again.
  std::string entry = std::string(AValue) + "=" +
                      (AComment.empty() ? std::string("\"\"") : std::string(AComment)) +
                      kEnumSeparator;
  bool present = false;
  for (size_t pos = fEnumValues.find(entry); pos != std::string::npos;
       pos = fEnumValues.find(entry, pos + 1)) {
    // A match counts only at the start of the string or right after a separator, so adding "A"
    // does not collide with a stored "XA" entry that has the same comment.
    if (pos == 0 || fEnumValues[pos - 1] == kEnumSeparator) {
      present = true;
      break;
    }
  }
  if (!present) fEnumValues += entry;
  // Returns the number of entries after the call, also when the entry was already present.
  return static_cast<int>(EnumEntries().size());
}

std::string tvlSOAPDataType::EnumerationCommentByValue(std::string_view AValue) const {
  for (const auto& [value, comment] : EnumEntries()) {
    if (value == AValue) return comment;
  }
  return {};
}

std::string tvlSOAPDataType::EnumerationValueByComment(std::string_view AComment) const {
  // An empty comment is looked up as the two-quote text AddEnumeration stores for it. Comments
  // compare ignoring case, whereas EnumerationCommentByValue compares values exactly.
  const std::string wanted = AComment.empty() ? std::string("\"\"") : std::string(AComment);
  for (const auto& [value, comment] : EnumEntries()) {
    if (SameText(comment, wanted)) return value;
  }
  return {};
}

tvlMappedDataType tvlSOAPDataType::DataTypeFromString(std::string_view AText) {
  return FromNames(tvlNamedMappedDataTypes, AText, vlmdtUnknown);
}

tvlDataKind tvlSOAPDataType::DataKindFromString(std::string_view AText) {
  return FromNames(tvlNamedDataKind, AText, vldkUnspecified);
}

tvlDataTypeClass tvlSOAPDataType::DataClassFromString(std::string_view AText) {
  return FromNames(tvlNamedDataTypeClass, AText, vldtcUnknown);
}

void tvlSOAPDataType::AssignTo(tvlSOAPDataType& Dest) const {
  if (&Dest == this) return;
  Dest.NameSpace = NameSpace;
  Dest.Prefix = Prefix;
  Dest.Name = Name;
  // The explicitly set mapped type is copied, not the value MappedType derives.
  Dest.fMappedType = fMappedType;
  Dest.Arrayof = Arrayof;
  Dest.TypeClass = TypeClass;
  Dest.Comments = Comments;
  // SetxmlType recomputes the XSD table index for Dest.
  Dest.SetxmlType(fxmlType);
  Dest.xmlPattern = xmlPattern;
  Dest.Min = Min;
  Dest.Max = Max;
  Dest.Fraction = Fraction;
  Dest.ValueLength = ValueLength;
  Dest.LowerBound = LowerBound;
  Dest.UpperBound = UpperBound;
  Dest.SetEnumValues(fEnumValues);
  Dest.TypeOf = TypeOf;
  Dest.KindOf = KindOf;
  // When the source has no complex list, Dest keeps whatever elements it already had.
  if (fComplex) fComplex->AssignTo(Dest.ComplexType());
}

// ---------------------------------------------------------------------------
// TvlSOAPDataTypes

int TvlSOAPDataTypes::AddDataType(std::string_view AName, std::string_view APrefix,
                                  std::string_view ANamespace, std::string_view aFilename,
                                  tvlIfExistsAction IfExistsAction) {
  // A line with no name, prefix or namespace adds nothing and returns -1.
  if (AName.empty() && APrefix.empty() && ANamespace.empty()) return -1;
  if (AName.empty()) throw DataTypeError("Data types must have a Name");
  // The URI already registered under the given prefix and the prefix already registered for the
  // given namespace, each looked up only when that argument is present.
  const std::string knownNamespace =
      APrefix.empty() ? std::string() : fNamespaces.NamespacebyPrefix(APrefix, aFilename);
  const std::string knownPrefix =
      ANamespace.empty() ? std::string() : fNamespaces.PrefixByNamespace(ANamespace);
  std::string prefix(APrefix);
  // Without a prefix, the namespace must already be registered, or the type is refused.
  if (prefix.empty()) {
    prefix = knownPrefix;
    if (prefix.empty()) throw DataTypeError("Data types must have a Namespace prefix");
  } else if (!ANamespace.empty() && !knownNamespace.empty() && prefix != knownPrefix &&
             !SameText(knownNamespace, ANamespace)) {
    // A given prefix that already stands for another namespace (compared ignoring case) is
    // refused, unless it is also the prefix known for the new namespace.
    throw DataTypeError("Namespace conflict " + knownPrefix + " already present as " +
                        knownNamespace);
  }
  const std::string typeName = prefix + ":" + std::string(AName);
  // "tns" is refused only here, after the prefix has been settled from either source.
  if (prefix == "tns") throw DataTypeError("Prefix contains TNS");
  std::string name(AName);
  // When the key exists, vlieaException throws and vlieaDontAdd returns its index. Any other
  // action takes the first key plus a number (e.g. "ns1:Foo1") that IndexByname does not find and
  // uses it as the new type's Name, while the list entry keeps typeName as its key.
  if (int existing = IndexByname(typeName); existing >= 0) {
    if (IfExistsAction == vlieaException) {
      throw DataTypeError("Data type " + typeName + " Already exists");
    }
    if (IfExistsAction == vlieaDontAdd) return existing;
    for (int k = 1;; ++k) {
      std::string candidate = typeName + std::to_string(k);
      if (IndexByname(candidate) < 0) {
        name = candidate;
        break;
      }
    }
  }
  // The list keeps the "prefix:name" key beside the type, and the new type's index is the last
  // one.
  fTypes.emplace_back(typeName, std::make_unique<tvlSOAPDataType>(name, prefix, ANamespace));
  return Count() - 1;
}

tvlSOAPDataType* TvlSOAPDataTypes::NewDataType(std::string_view AReference,
                                               std::string_view AFilename,
                                               std::string_view ANamespace,
                                               tvlIfExistsAction IfExistsAction) {
  int index = AddDataType(removePrefix(AReference), Prefixof(AReference), ANamespace, AFilename,
                          IfExistsAction);
  // Null only when the reference and the namespace are all empty.
  return index < 0 ? nullptr : DataTypebyIndex(index);
}

int TvlSOAPDataTypes::IndexByname(std::string_view AName) const {
  // An exact Name match returns at once. Otherwise the last key that matches ignoring case wins,
  // then the last Name that does. For example, "ns1:foo" finds the type keyed "ns1:Foo" when no
  // Name equals "ns1:foo" exactly.
  int byTypeName = -1;
  int byName = -1;
  for (int i = 0; i < Count(); ++i) {
    const auto& [typeName, type] = fTypes[static_cast<size_t>(i)];
    if (type->Name == AName) return i;
    if (SameText(typeName, AName)) byTypeName = i;
    if (SameText(type->Name, AName)) byName = i;
  }
  return byTypeName >= 0 ? byTypeName : byName;
}

tvlSOAPDataType* TvlSOAPDataTypes::DataTypebyName(std::string_view AName) {
  return DataTypebyIndex(IndexByname(AName));
}

tvlSOAPDataType* TvlSOAPDataTypes::DataTypebyIndex(int AIndex) {
  if (AIndex < 0 || AIndex >= Count()) return nullptr;
  auto& [typeName, type] = fTypes[static_cast<size_t>(AIndex)];
  // A missing namespace is filled in from the type's key prefix on access, so this call can modify
  // the type; DataTypeAt reads without doing so.
  if (type->NameSpace.empty()) type->NameSpace = NamespaceByPrefix(Prefixof(typeName));
  return type.get();
}

const tvlSOAPDataType* TvlSOAPDataTypes::DataTypeAt(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) return nullptr;
  return fTypes[static_cast<size_t>(AIndex)].second.get();
}

const std::string& TvlSOAPDataTypes::TypeNameAt(int AIndex) const {
  // An out-of-range index returns a reference to this static empty string, so the result is always
  // a valid reference.
  static const std::string kNone;
  if (AIndex < 0 || AIndex >= Count()) return kNone;
  return fTypes[static_cast<size_t>(AIndex)].first;
}

std::string TvlSOAPDataTypes::PrefixByNamespace(std::string_view ANamespace,
                                                std::string_view Afilename) const {
  return fNamespaces.PrefixByNamespace(ANamespace, Afilename);
}

std::string TvlSOAPDataTypes::NamespaceByPrefix(std::string_view APrefix,
                                                std::string_view AFilename) const {
  return fNamespaces.NamespacebyPrefix(APrefix, AFilename);
}

std::string TvlSOAPDataTypes::SetNamespace(std::string_view APrefix, std::string_view ANamespace,
                                           std::string_view AFilename) {
  // With either part empty, nothing is registered and the prefix comes back unchanged. Otherwise
  // the prefix the manager kept is returned, e.g. a generated one in place of "tns".
  if (APrefix.empty() || ANamespace.empty()) return std::string(APrefix);
  return Prefixof(fNamespaces.addNamespace(APrefix, ANamespace, AFilename));
}

std::string TvlSOAPDataTypes::ListDataTypes() const {
  std::string out;
  // Writes one line per type: the key, a blank, the xmlType, then CR LF.
  for (const auto& [typeName, type] : fTypes) out += typeName + " " + type->xmlType() + "\r\n";
  return out;
}

// ---------------------------------------------------------------------------
// The data-types file

namespace {

// One line's key: TypeName "." Property, or TypeName ".collection[" n "]." Property.
struct KeyParts {
  std::string typeName;
  std::string index;  // "" for a property of the type itself
  std::string property;
};

// Splits at the last dot, so the property never contains a dot. "ns1:Foo.collection[02].Name"
// gives type "ns1:Foo", index "2" and property "Name", while "ns1:Foo.Min" gives an empty index.
// The caller skips a key without a dot.
bool SplitKey(std::string_view key, KeyParts& parts) {
  size_t dot = key.rfind('.');
  if (dot == std::string_view::npos) return false;
  parts.property = std::string(key.substr(dot + 1));
  std::string_view head = key.substr(0, dot);
  constexpr std::string_view kCollection = ".collection[";
  size_t collection = head.rfind(kCollection);
  if (!head.empty() && head.back() == ']' && collection != std::string_view::npos) {
    parts.typeName = std::string(head.substr(0, collection));
    // The index text lies between the "[" and the final "]".
    std::string_view index = head.substr(collection + kCollection.size(),
                                         head.size() - 1 - collection - kCollection.size());
    int number = 0;
    // Numbers compare as numbers ("01" is "1"); anything else as written.
    parts.index = ParseInt(index, number) ? std::to_string(number) : "[" + std::string(index) + "]";
  } else {
    parts.typeName = std::string(head);
    parts.index.clear();
  }
  return true;
}

// Property names compare exactly. Min, Max, Fraction and ValueLength throw on text that is not an
// integer, while the bounds fall back to -1. An unknown property throws DataTypeError, which ends
// the load.
void SetTypeProperty(tvlSOAPDataType& type, const std::string& property, const std::string& value) {
  if (property == "NameSpace") {
    type.NameSpace = value;
  } else if (property == "Prefix") {
    type.Prefix = value;
  } else if (property == "Name") {
    type.Name = value;
  } else if (property == "MappedType") {
    type.SetMappedType(tvlSOAPDataType::DataTypeFromString(value));
  } else if (property == "Arrayof") {
    type.Arrayof = value;
  } else if (property == "TypeClass") {
    type.TypeClass = tvlSOAPDataType::DataClassFromString(value);
  } else if (property == "Comments") {
    type.Comments = value;
  } else if (property == "xmlType") {
    type.SetxmlType(value);
  } else if (property == "xmlPattern") {
    type.xmlPattern = value;
  } else if (property == "Min") {
    type.Min = RequireInt(value);
  } else if (property == "Max") {
    type.Max = RequireInt(value);
  } else if (property == "Fraction") {
    type.Fraction = RequireInt(value);
  } else if (property == "ValueLength") {
    type.ValueLength = RequireInt(value);
  } else if (property == "EnumValues") {
    type.SetEnumValues(value);
  } else if (property == "LowerBound") {
    type.LowerBound = IntOr(value, -1);
  } else if (property == "UpperBound") {
    type.UpperBound = IntOr(value, -1);
  } else if (property == "TypeOf") {
    type.TypeOf = value;
  } else if (property == "KindOf") {
    type.KindOf = tvlSOAPDataType::DataKindFromString(value);
  } else if (property == "TypeName") {
    // the type's own reference is made from Prefix and Name
  } else {
    throw DataTypeError("No import method for \"" + property + "\" data type");
  }
}

// Element properties of a collection line; false for the others.
bool SetElementProperty(tvlComplexElement& element, std::string& typeName,
                        const std::string& property, const std::string& value) {
  // Unparsable bounds give LowerBound 1 and UpperBound -1. TypeName is held aside because
  // flushElement needs it when adding the element to the type. Other properties return false and
  // are applied to the type itself, so "Foo.collection[1].Min" sets the type's Min.
  if (property == "Name") {
    element.Name = value;
  } else if (property == "LowerBound") {
    element.LowerBound = IntOr(value, 1);
  } else if (property == "UpperBound") {
    element.UpperBound = IntOr(value, -1);
  } else if (property == "TypeName") {
    typeName = value;
  } else {
    return false;
  }
  return true;
}

}  // namespace

void TvlSOAPDataTypes::LoadDataType(std::istream& AStream) {
  std::string bytes{std::istreambuf_iterator<char>(AStream), std::istreambuf_iterator<char>()};
  // Text starting with the UTF-8 byte order mark is used without those three bytes; any other text
  // goes through Win1252ToUtf8.
  std::string text = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : Win1252ToUtf8(bytes);

  // Staging state: the type being read and its key as written, plus the collection element being
  // read, its held type name and its normalized index.
  std::unique_ptr<tvlSOAPDataType> type;
  std::string currentTypeName;
  std::unique_ptr<tvlComplexElement> element;
  std::string elementTypeName;
  std::string currentIndex;

  // Adds the staged element to the staged type, reusing an element of the same name, and copies
  // bounds, name and type name over it. It does nothing unless both exist.
  auto flushElement = [&] {
    if (!element || !type) return;
    tvlComplexElement* added = type->addType(element->Name, elementTypeName, vlieaDontAdd);
    element->SetTypeName(elementTypeName);
    element->AssignTo(*added);
    element.reset();
    elementTypeName.clear();
  };
  // Registers the namespace under kLoadStream and takes the prefix the manager kept, so "tns" is
  // replaced before the type is added. vlieaAdd gives a clashing key a numbered Name. The last
  // element is flushed before the copy, so it reaches the stored entry.
  auto completeType = [&] {
    if (!type) return;
    std::string qualified = fNamespaces.addNamespace(type->Prefix, type->NameSpace, kLoadStream);
    type->Prefix = Prefixof(qualified);
    tvlSOAPDataType* entry =
        NewDataType(type->Prefix + ":" + type->Name, kLoadStream, type->NameSpace, vlieaAdd);
    flushElement();
    if (entry != nullptr) type->AssignTo(*entry);
    type.reset();
  };

  for (const std::string& line : SplitLines(text)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    KeyParts parts;
    if (!SplitKey(std::string_view(line).substr(0, eq), parts)) continue;
    const std::string value = line.substr(eq + 1);
    // A new staging type starts whenever the written type name changes, so lines of one type must
    // be consecutive; a name seen again later adds a second type.
    if (!type || parts.typeName != currentTypeName) {
      completeType();
      type = std::make_unique<tvlSOAPDataType>();
      currentTypeName = parts.typeName;
      currentIndex.clear();
    }
    // A change of collection index ends the current element. Only a non-empty index starts a new
    // one, so type lines after collection lines carry on without an element.
    if (parts.index != currentIndex) {
      flushElement();
      if (!parts.index.empty()) element = std::make_unique<tvlComplexElement>();
      currentIndex = parts.index;
    }
    // Collection lines try the element properties first; the remaining properties, and every line
    // without an index, set the type.
    if (element && SetElementProperty(*element, elementTypeName, parts.property, value)) continue;
    // A DataTypeError here leaves the types completed so far in the list and drops the staged one.
    SetTypeProperty(*type, parts.property, value);
  }
  // The last type has no following line to complete it.
  completeType();
}

void TvlSOAPDataTypes::SaveDataType(const tvlSOAPDataType* AdataType, std::ostream& AStream) const {
  if (AdataType == nullptr) throw DataTypeError("DataType is not assigned.");
  const tvlSOAPDataType& t = *AdataType;
  std::string out;
  auto text = [&](std::string_view property, const std::string& value) {
    // Empty text properties are left out, while numbers are always written. Keys begin with the
    // type's Name, not its "prefix:name" key.
    if (value.empty()) return;
    out += t.Name + "." + std::string(property) + "=" + value + "\r\n";
  };
  auto number = [&](std::string_view property, int value) {
    out += t.Name + "." + std::string(property) + "=" + std::to_string(value) + "\r\n";
  };
  text("NameSpace", t.NameSpace);
  text("Prefix", t.Prefix);
  text("Name", t.Name);
  // The mapped type is written from MappedType, so a derived mapped type is saved even when none
  // was set explicitly.
  text("MappedType", std::string(tvlNamedMappedDataTypes[t.MappedType()]));
  text("Arrayof", t.Arrayof);
  text("TypeClass", std::string(tvlNamedDataTypeClass[t.TypeClass]));
  text("Comments", t.Comments);
  text("xmlType", t.xmlType());
  text("xmlPattern", t.xmlPattern);
  number("Min", t.Min);
  number("Max", t.Max);
  number("Fraction", t.Fraction);
  number("ValueLength", t.ValueLength);
  number("LowerBound", t.LowerBound);
  number("UpperBound", t.UpperBound);
  // Enumeration entries are written as stored, separators included, and SetEnumValues keeps those
  // separators when reading them back.
  text("EnumValues", t.EnumValues());
  text("TypeOf", t.TypeOf);
  text("KindOf", std::string(tvlNamedDataKind[t.KindOf]));
  if (const TvlComplexType* complex = t.ComplexTypeIfAny()) {
    for (int i = 0; i < complex->Count(); ++i) {
      const tvlComplexElement* e = complex->ElementByIndex(i);
      // Elements are numbered from 1 in list order, and LoadDataType reads these numbers back as
      // collection indexes.
      std::string key = t.Name + ".collection[" + std::to_string(i + 1) + "].";
      out += key + "LowerBound=" + std::to_string(e->LowerBound) + "\r\n";
      out += key + "UpperBound=" + std::to_string(e->UpperBound) + "\r\n";
      if (!e->Name.empty()) out += key + "Name=" + e->Name + "\r\n";
      if (!e->TypeName().empty()) out += key + "TypeName=" + e->TypeName() + "\r\n";
    }
  }
  // The text is converted with Utf8ToWin1252 and written without a byte order mark, so
  // LoadDataType reads it back through Win1252ToUtf8.
  std::string bytes = Utf8ToWin1252(out);
  AStream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace velora

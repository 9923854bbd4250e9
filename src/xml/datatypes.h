// The data-type dictionary and its namespace registry.
//
// TvlSOAPDataTypes holds the XML data types of the message schemas (simple
// types with their facets, complex types with their child elements), loaded
// from the data-types file ("DataTypes.txt"). Its tvlNamespaceManager gives
// every namespace URI one canonical prefix — the first prefix seen for it,
// never "tns" — and remembers the prefixes (aliases) that each source file used.
//
// Threads: the dictionary is filled once (LoadDataType) on one thread and only
// read afterwards; the const lookups may then run on any thread at once.
// Errors while loading or adding raise DataTypeError with the texts quoted at
// each function; lookups return nullptr, -1 or empty instead.
#pragma once

#include <array>
#include <istream>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velora {

enum tvlMappedDataType {
  vlmdtString,
  vlmdtBoolean,
  vlmdtInteger,
  vlmdtUnsigned,
  vlmdtFloat,
  vlmdtdateTime,
  vlmdtVariant,
  vlmdtUnknown
};
enum tvlDataKind { vldkUnspecified, vldkElement, vldkType };
enum tvlDataTypeClass { vldtcSimple, vldtcComplex, vldtcUnknown };
// What to do when the name being added exists already.
enum tvlIfExistsAction {
  vlieaAdd,       // add a further entry
  vlieaDontAdd,   // return the existing one
  vlieaException  // raise
};

// Member names as they appear in the data-types file.
extern const std::array<std::string_view, 8> tvlNamedMappedDataTypes;
extern const std::array<std::string_view, 3> tvlNamedDataKind;
extern const std::array<std::string_view, 3> tvlNamedDataTypeClass;

// One row of the XSD built-in type table: the type name, "1" where a facet
// group applies (pattern, length, value range, digits), and the mapped type as
// the ordinal of tvlMappedDataType.
struct vlXSDDataType {
  std::string_view name;
  std::string_view pattern;
  std::string_view length;
  std::string_view range;
  std::string_view digits;
  std::string_view mapped;
};
// Rows numbered from 1: row n is vlXSDDataTypes[n - 1].
extern const std::array<vlXSDDataType, 41> vlXSDDataTypes;
// Row number (1-41) of the type name ignoring case; -1 when none.
int getvlXSDDataTypeIndex(std::string_view name);

class DataTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Namespaces

class tvlNamespaceElement {
 public:
  tvlNamespaceElement(std::string APrefix, std::string ANamespace)
      : prefix(std::move(APrefix)), Namespace(std::move(ANamespace)) {}

  std::string prefix;     // canonical prefix
  std::string Namespace;  // URI
  // "file=alias" lines, sorted, without exact duplicates.
  std::set<std::string> PrefixAliases;

  std::string QualifiedNameSpace() const { return prefix + ":" + Namespace; }
  void AddAlias(std::string_view AAlias, std::string_view AFilename);
  // The alias the file registered (the first in sort order; file names compare
  // ignoring case); empty when none.
  std::string AliasFor(std::string_view AFilename) const;
  bool HasAliasFor(std::string_view AFilename) const;
};

class tvlNamespaceManager {
 public:
  // Registers ANamespace for the file with APrefix (a new "ns<k>" when empty;
  // "tns" becomes an alias of a new "ns<k>"). The first prefix seen for a URI
  // is its canonical prefix. Returns the qualified namespace (canonical prefix
  // ":" URI), empty for an empty namespace.
  std::string addNamespace(std::string_view APrefix, std::string_view ANamespace,
                           std::string_view AFilename);
  // Canonical prefix of the URI, or the file's alias when the file registered
  // one; empty when the URI is unknown.
  std::string PrefixByNamespace(std::string_view ANamespace, std::string_view Afilename = {}) const;
  // URI of the prefix. Without a file name: the first URI registered under the
  // prefix, when the prefix is that URI's canonical prefix. With a file name:
  // the first URI under the prefix for which the file registered an alias, else
  // the last URI under the prefix.
  std::string NamespacebyPrefix(std::string_view APrefix, std::string_view AFilename = {}) const;
  // The qualified namespace of NamespacebyPrefix's URI; empty when none.
  std::string QualifiedNamespaceByPrefix(std::string_view Aprefix,
                                         std::string_view Afilename = {}) const;
  // Qualified namespace of a URI (exact match) / of the index; empty when none.
  std::string NamespaceByname(std::string_view ANamespace) const;
  std::string NamespacebyIndex(int AIndex) const;
  tvlNamespaceElement* NamespaceElementByname(std::string_view ANamespace) const;
  tvlNamespaceElement* NamespaceElementbyIndex(int AIndex) const;
  // "ns1", "ns2", ...: the first one not yet used as a prefix.
  std::string nextNSPrefix() const;
  int Count() const { return static_cast<int>(fElements.size()); }
  // "prefix=URI" lines, sorted, without exact duplicates.
  const std::set<std::string>& PrefixIndex() const { return fPrefixIndex; }

 private:
  std::vector<std::unique_ptr<tvlNamespaceElement>> fElements;  // insertion order
  std::unordered_map<std::string, size_t> fByNamespace;
  std::set<std::string> fPrefixIndex;
};

// ---------------------------------------------------------------------------
// Data types

class TvlComplexType;
class tvlSOAPDataType;

// One child element of a complex type.
class tvlComplexElement {
 public:
  explicit tvlComplexElement(TvlComplexType* AOwner = nullptr) : fOwner(AOwner) {}

  int LowerBound = 0;  // minimum occurrences
  int UpperBound = 0;  // maximum occurrences; -1 = unbounded
  std::string Name;

  const std::string& TypeName() const { return fTypeName; }
  // A value without ":" is stored as ":" + the value.
  void SetTypeName(std::string_view AValue);
  TvlComplexType* Owner() const { return fOwner; }
  // Copies the bounds, name and type name.
  void AssignTo(tvlComplexElement& Dest) const;

 private:
  TvlComplexType* fOwner;
  std::string fTypeName;
};

// The ordered child elements of one data type.
class TvlComplexType {
 public:
  explicit TvlComplexType(tvlSOAPDataType* AOwner) : fOwner(AOwner) {}

  // The element named Aname (the last one of that name): vlieaDontAdd returns
  // it, vlieaException raises "Element " + name + " already exists", vlieaAdd
  // adds another. A new element gets the name and the type name.
  tvlComplexElement* Add(std::string_view Aname, std::string_view AelementType,
                         tvlIfExistsAction ExistsAction);
  tvlComplexElement* NewElement(std::string_view AName, tvlIfExistsAction ExistsAction);
  // Always as vlieaDontAdd, whatever action is given.
  tvlComplexElement* NewElement(std::string_view AName, std::string_view AElementName,
                                tvlIfExistsAction ExistsAction);
  tvlComplexElement* ElementByIndex(int AIndex) const;
  tvlComplexElement* ElementByName(std::string_view AName) const;
  int Count() const { return static_cast<int>(fElements.size()); }
  std::string ParentName() const;
  // Clears Dest and copies every element into it.
  void AssignTo(TvlComplexType& Dest) const;

 private:
  tvlSOAPDataType* fOwner;
  std::vector<std::unique_ptr<tvlComplexElement>> fElements;
};

class tvlSOAPDataType {
 public:
  tvlSOAPDataType() = default;
  tvlSOAPDataType(std::string_view AName, std::string_view APrefix, std::string_view ANamespace);
  // From a reference "prefix:name" or a bare name.
  explicit tvlSOAPDataType(std::string_view AReference);
  tvlSOAPDataType(const tvlSOAPDataType&) = delete;
  tvlSOAPDataType& operator=(const tvlSOAPDataType&) = delete;

  std::string NameSpace;
  std::string Prefix;
  std::string Name;
  std::string Arrayof;
  tvlDataTypeClass TypeClass = vldtcUnknown;
  std::string Comments;
  std::string xmlPattern;
  int Min = 0;
  int Max = 0;
  int Fraction = 0;
  int ValueLength = 0;
  int LowerBound = 0;
  int UpperBound = 0;  // -1 = unbounded
  std::string TypeOf;
  tvlDataKind KindOf = vldkUnspecified;

  // The stored kind; while that is vlmdtUnknown, the kind of the XSD base type
  // (vlmdtVariant when the type is not an "xsd:" built-in).
  tvlMappedDataType MappedType() const;
  void SetMappedType(tvlMappedDataType AValue) { fMappedType = AValue; }
  const std::string& xmlType() const { return fxmlType; }
  // Also sets xmlTypeIndex: the table row for an "xsd:" prefix, else -1.
  void SetxmlType(std::string_view AValue);
  int xmlTypeIndex() const { return fxmlTypeIndex; }
  // Entries value "=" comment, each followed by U+0001.
  const std::string& EnumValues() const { return fEnumValues; }
  // CR becomes the separator U+0001; LF is dropped.
  void SetEnumValues(std::string_view AValue);
  // The entries one per line (CR LF).
  std::string AllowedValues() const;
  bool isArray() const;
  std::string TypeName() const { return Prefix + ":" + Name; }

  // The child elements; created on first use.
  TvlComplexType& ComplexType();
  const TvlComplexType* ComplexTypeIfAny() const { return fComplex.get(); }
  // Adds (or returns the existing) child element; always as vlieaDontAdd.
  tvlComplexElement* addType(std::string_view AElementName, std::string_view AElementType,
                             tvlIfExistsAction action);
  tvlComplexElement* ComplexTypeByIndex(int AIndex) const;
  tvlComplexElement* ComplexTypeByName(std::string_view AName) const;

  // Appends value "=" comment (an empty comment is written ""), unless that
  // exact entry is present. Returns the number of entries; -1 for an empty value.
  int AddEnumeration(std::string_view AValue, std::string_view AComment);
  std::string EnumerationCommentByValue(std::string_view AValue) const;
  // Value of the first entry whose comment equals AComment ignoring case.
  std::string EnumerationValueByComment(std::string_view AComment) const;

  // Member names to values, ignoring case; the "unknown" member when none matches.
  static tvlMappedDataType DataTypeFromString(std::string_view AText);
  static tvlDataKind DataKindFromString(std::string_view AText);
  static tvlDataTypeClass DataClassFromString(std::string_view AText);

  // Copies every property and the child elements.
  void AssignTo(tvlSOAPDataType& Dest) const;

 private:
  std::vector<std::pair<std::string, std::string>> EnumEntries() const;

  tvlMappedDataType fMappedType = vlmdtUnknown;
  std::string fxmlType;
  int fxmlTypeIndex = -1;
  std::string fEnumValues;
  std::unique_ptr<TvlComplexType> fComplex;
};

// The dictionary: entries "prefix:name", each owning its data type, in insertion order.
class TvlSOAPDataTypes {
 public:
  // Adds a type and returns its index; -1 when name, prefix and namespace are
  // all empty. Raises "Data types must have a Name", "Data types must have a
  // Namespace prefix", "Namespace conflict " p " already present as " uri,
  // "Prefix contains TNS", and with vlieaException "Data type " + type name +
  // " Already exists". With vlieaAdd a further entry under the same type name
  // gets the Name type name + "1" (then "2", ...).
  int AddDataType(std::string_view AName, std::string_view APrefix, std::string_view ANamespace,
                  std::string_view aFilename, tvlIfExistsAction IfExistsAction);
  tvlSOAPDataType* NewDataType(std::string_view AReference, std::string_view AFilename,
                               std::string_view ANamespace, tvlIfExistsAction IfExistsAction);
  // An entry whose Name equals AName exactly; else the last whose type name
  // equals it ignoring case; else the last whose Name does; -1 when none.
  int IndexByname(std::string_view AName) const;
  tvlSOAPDataType* DataTypebyName(std::string_view AName);
  // The type at the index (nullptr outside the list). A type without namespace
  // gets it from its prefix here, so call this on the loading thread when the
  // dictionary holds such types (a loaded dictionary never does).
  tvlSOAPDataType* DataTypebyIndex(int AIndex);
  // Read-only access by index, without filling anything in.
  const tvlSOAPDataType* DataTypeAt(int AIndex) const;
  const std::string& TypeNameAt(int AIndex) const;
  int Count() const { return static_cast<int>(fTypes.size()); }

  std::string PrefixByNamespace(std::string_view ANamespace, std::string_view Afilename = {}) const;
  std::string NamespaceByPrefix(std::string_view APrefix, std::string_view AFilename = {}) const;
  // With both given, registers them and returns the canonical prefix; otherwise APrefix.
  std::string SetNamespace(std::string_view APrefix, std::string_view ANamespace,
                           std::string_view AFilename);

  // Reads a data-types file (Windows-1252, or UTF-8 after a byte-order mark)
  // and adds its types, registering their namespaces for the file "LOAD.STREAM".
  // Raises the errors of AddDataType, "No import method for \"" + property +
  // "\" data type" and "'x' is not a valid integer value"; types completed
  // before the error stay loaded.
  void LoadDataType(std::istream& AStream);
  // Writes one type in the same format (Windows-1252, CR LF). A null type
  // raises "DataType is not assigned.".
  void SaveDataType(const tvlSOAPDataType* AdataType, std::ostream& AStream) const;
  // One line per entry: type name, a space, xmlType, CR LF.
  std::string ListDataTypes() const;

  tvlNamespaceManager& Namespaces() { return fNamespaces; }
  const tvlNamespaceManager& Namespaces() const { return fNamespaces; }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<tvlSOAPDataType>>> fTypes;
  tvlNamespaceManager fNamespaces;
};

}  // namespace velora

/*
 * Tests the SOAP data-type dictionary: the namespace registry's canonical prefixes and per-file
 * aliases, the fixed XSD table and how an xml type maps to a value kind, the enumerations and
 * complex elements of one type, the rules AddDataType applies, and the dotted line format read by
 * LoadDataType and written by SaveDataType, with its error messages and a save-then-load round
 * trip.
 */
#include "xml/datatypes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace velora {
namespace {

constexpr const char* kHi =
    "http://ns.electronichealth.net.au/hi/xsd/common/CommonCoreElements/3.0";

// LoadDataType reads from a stream, so the text is wrapped in one.
void Load(TvlSOAPDataTypes& types, const std::string& text) {
  std::istringstream in(text);
  types.LoadDataType(in);
}

// Returns the DataTypeError message so cases can compare it directly; any other exception type
// passes through to the test.
std::string LoadError(const std::string& text) {
  TvlSOAPDataTypes types;
  try {
    Load(types, text);
  } catch (const DataTypeError& e) {
    return e.what();
  }
  return "no error";
}

TEST(NamespaceRegistry, CanonicalPrefixesAndAliases) {
  tvlNamespaceManager ns;
  // The first prefix for a URI becomes canonical; "tns" and "" get generated nsN prefixes in
  // order, and an empty URI is refused with "", so four entries make the next prefix ns4.
  EXPECT_EQ(ns.addNamespace("xs", "urn:xsd", "a.xsd"), "xs:urn:xsd");
  EXPECT_EQ(ns.addNamespace("xsd", "urn:xsd", "b.xsd"), "xs:urn:xsd");  // first prefix stays
  EXPECT_EQ(ns.addNamespace("tns", "urn:t", "b.xsd"), "ns1:urn:t");     // tns never canonical
  EXPECT_EQ(ns.addNamespace("", "urn:u", "c.xsd"), "ns2:urn:u");
  EXPECT_EQ(ns.addNamespace("tns", "urn:v", "c.xsd"), "ns3:urn:v");
  EXPECT_EQ(ns.addNamespace("p", "", "c.xsd"), "");
  EXPECT_EQ(ns.nextNSPrefix(), "ns4");
  EXPECT_EQ(ns.Count(), 4);

  EXPECT_EQ(ns.PrefixByNamespace("urn:xsd"), "xs");
  // File names match in any case, so "B.XSD" finds the alias recorded for b.xsd.
  EXPECT_EQ(ns.PrefixByNamespace("urn:xsd", "B.XSD"), "xsd");  // the file's own alias
  EXPECT_EQ(ns.PrefixByNamespace("urn:xsd", "other.xsd"), "xs");
  EXPECT_EQ(ns.PrefixByNamespace("urn:none"), "");

  EXPECT_EQ(ns.NamespacebyPrefix("xs"), "urn:xsd");
  EXPECT_EQ(ns.NamespacebyPrefix("xsd"), "");  // only an alias: not without a file
  EXPECT_EQ(ns.NamespacebyPrefix("xsd", "b.xsd"), "urn:xsd");
  // "tns" stands for two URIs: the one the file registered wins, else the last.
  EXPECT_EQ(ns.NamespacebyPrefix("tns", "b.xsd"), "urn:t");
  EXPECT_EQ(ns.NamespacebyPrefix("tns", "c.xsd"), "urn:v");
  EXPECT_EQ(ns.NamespacebyPrefix("tns", "none.xsd"), "urn:v");
  EXPECT_EQ(ns.QualifiedNamespaceByPrefix("ns1"), "ns1:urn:t");

  EXPECT_EQ(ns.NamespaceByname("urn:t"), "ns1:urn:t");
  // URI lookup is case-sensitive, unlike the file names.
  EXPECT_EQ(ns.NamespaceByname("URN:T"), "");
  EXPECT_EQ(ns.NamespacebyIndex(0), "xs:urn:xsd");
  // With four entries, index 4 is past the end and gives "".
  EXPECT_EQ(ns.NamespacebyIndex(4), "");
  EXPECT_EQ(ns.NamespaceElementbyIndex(-1), nullptr);
  ASSERT_NE(ns.NamespaceElementByname("urn:xsd"), nullptr);
  // Aliases are kept as "file=prefix" strings, the canonical prefix included for the file that
  // first gave it.
  EXPECT_EQ(ns.NamespaceElementByname("urn:xsd")->PrefixAliases,
            (std::set<std::string>{"a.xsd=xs", "b.xsd=xsd"}));
}

TEST(DataTypeDictionary, XsdTableAndDerivedKinds) {
  // The table lookup ignores case; anyType is not in it.
  EXPECT_EQ(getvlXSDDataTypeIndex("string"), 1);
  EXPECT_EQ(getvlXSDDataTypeIndex("GYEARMONTH"), 41);
  EXPECT_EQ(getvlXSDDataTypeIndex("anyType"), -1);
  struct Case {
    const char* xmlType;
    int index;
    tvlMappedDataType mapped;
  } cases[] = {
      {"xsd:short", 19, vlmdtFloat},    {"xs:short", -1, vlmdtVariant},
      {"xsd:byte", 12, vlmdtUnsigned},  {"xsd:dateTime", 6, vlmdtdateTime},
      {"xsd:boolean", 9, vlmdtBoolean}, {"xsd:anyType", -1, vlmdtVariant},
      {"string", -1, vlmdtVariant},
  };
  // Only the "xsd:" prefix reaches the table, so "xs:short" and bare "string" give -1 and
  // vlmdtVariant; SetMappedType then overrides whatever the xml type implied.
  for (const auto& c : cases) {
    tvlSOAPDataType t;
    t.SetxmlType(c.xmlType);
    EXPECT_EQ(t.xmlTypeIndex(), c.index) << c.xmlType;
    EXPECT_EQ(t.MappedType(), c.mapped) << c.xmlType;
    t.SetMappedType(vlmdtString);
    EXPECT_EQ(t.MappedType(), vlmdtString);
  }
  // Enum names match in any case but only in full; unknown text gives the Unknown or Unspecified
  // value.
  EXPECT_EQ(tvlSOAPDataType::DataTypeFromString("VLMDTFLOAT"), vlmdtFloat);
  EXPECT_EQ(tvlSOAPDataType::DataTypeFromString("float"), vlmdtUnknown);
  EXPECT_EQ(tvlSOAPDataType::DataKindFromString("vldkType"), vldkType);
  EXPECT_EQ(tvlSOAPDataType::DataKindFromString(""), vldkUnspecified);
  EXPECT_EQ(tvlSOAPDataType::DataClassFromString("vldtcComplex"), vldtcComplex);
  EXPECT_EQ(tvlSOAPDataType::DataClassFromString("x"), vldtcUnknown);
}

TEST(DataTypeDictionary, ArraysEnumerationsAndElements) {
  struct Bounds {
    int lower, upper;
    bool array;
  } bounds[] = {{0, -1, true}, {0, 1, true}, {2, 2, true}, {1, 1, false}, {0, 0, false}};
  // Only 1..1 and 0..0 read as a single value; unbounded, optional 0..1 and a fixed 2..2 are all
  // arrays.
  for (const auto& b : bounds) {
    tvlSOAPDataType t;
    t.LowerBound = b.lower;
    t.UpperBound = b.upper;
    EXPECT_EQ(t.isArray(), b.array) << b.lower << ".." << b.upper;
  }

  tvlSOAPDataType t("hi:status");
  EXPECT_EQ(t.TypeName(), "hi:status");
  // A name without a prefix is kept with a leading colon.
  EXPECT_EQ(tvlSOAPDataType("bare").TypeName(), ":bare");
  // AddEnumeration returns the count after adding; an exact duplicate leaves it unchanged and an
  // empty value gives -1.
  EXPECT_EQ(t.AddEnumeration("A", "Active"), 1);
  EXPECT_EQ(t.AddEnumeration("I", ""), 2);
  EXPECT_EQ(t.AddEnumeration("A", "Active"), 2);  // exact entry already present
  EXPECT_EQ(t.AddEnumeration("", "nothing"), -1);
  // EnumValues separates entries with \x01 and writes an empty comment as "", while AllowedValues
  // uses CRLF.
  EXPECT_EQ(t.EnumValues(), "A=Active\x01I=\"\"\x01");
  EXPECT_EQ(t.AllowedValues(), "A=Active\r\nI=\"\"\r\n");
  EXPECT_EQ(t.EnumerationCommentByValue("A"), "Active");
  // Comment lookup ignores case, and an empty comment finds "I", whose comment is empty.
  EXPECT_EQ(t.EnumerationValueByComment("ACTIVE"), "A");
  EXPECT_EQ(t.EnumerationValueByComment(""), "I");
  t.SetEnumValues("X=x\r\nY=y\r\n");
  EXPECT_EQ(t.EnumValues(), "X=x\x01Y=y\x01");

  TvlComplexType& complex = t.ComplexType();
  // vlieaAdd appends even under a repeated name, vlieaDontAdd returns the existing element, and
  // vlieaException throws.
  tvlComplexElement* first = complex.Add("child", "xsd:string", vlieaAdd);
  EXPECT_EQ(first->TypeName(), "xsd:string");
  EXPECT_EQ(complex.Add("child", "other", vlieaDontAdd), first);
  tvlComplexElement* second = complex.Add("child", "plain", vlieaAdd);
  EXPECT_EQ(second->TypeName(), ":plain");
  EXPECT_EQ(complex.ElementByName("child"), second);  // the last of that name
  try {
    complex.Add("child", "", vlieaException);
    FAIL();
  } catch (const DataTypeError& e) {
    EXPECT_STREQ(e.what(), "Element child already exists");
  }
  // addType returns the existing element even when asked to throw.
  EXPECT_EQ(t.addType("child", "x", vlieaException), second);  // always "don't add"
  EXPECT_EQ(complex.NewElement("child", "x", vlieaAdd), second);
  EXPECT_EQ(complex.Count(), 2);
  // ParentName is the owning type's name without its prefix.
  EXPECT_EQ(complex.ParentName(), "status");
  EXPECT_EQ(t.ComplexTypeByIndex(1), second);
  EXPECT_EQ(t.ComplexTypeByIndex(2), nullptr);

  tvlSOAPDataType copy;
  t.SetxmlType("xsd:int");
  // AssignTo copies name, xml type and elements, and each copied element's Owner is the copy's own
  // complex type, not the original's.
  t.AssignTo(copy);
  EXPECT_EQ(copy.TypeName(), "hi:status");
  EXPECT_EQ(copy.xmlTypeIndex(), 2);
  ASSERT_NE(copy.ComplexTypeIfAny(), nullptr);
  EXPECT_EQ(copy.ComplexTypeIfAny()->Count(), 2);
  EXPECT_EQ(copy.ComplexTypeByIndex(1)->Owner(), copy.ComplexTypeIfAny());
}

TEST(DataTypeDictionary, AddDataTypeRules) {
  TvlSOAPDataTypes types;
  types.Namespaces().addNamespace("p", "urn:p", "f");
  EXPECT_EQ(types.AddDataType("", "", "", "f", vlieaAdd), -1);
  // Each repeated vlieaAdd appends a new index and numbers its Name (p:T1, p:T2) while the type
  // name stays p:T, as ListDataTypes shows.
  EXPECT_EQ(types.AddDataType("T", "p", "urn:p", "f", vlieaAdd), 0);
  EXPECT_EQ(types.AddDataType("T", "p", "urn:p", "f", vlieaAdd), 1);
  EXPECT_EQ(types.AddDataType("T", "p", "urn:p", "f", vlieaAdd), 2);
  // The existing entry found by type name is the last one under it.
  EXPECT_EQ(types.AddDataType("T", "p", "urn:p", "f", vlieaDontAdd), 2);
  // Each line is "prefix:name xmlType"; an empty xml type leaves the trailing space.
  EXPECT_EQ(types.ListDataTypes(), "p:T \r\np:T \r\np:T \r\n");
  EXPECT_EQ(types.DataTypebyIndex(1)->Name, "p:T1");
  EXPECT_EQ(types.DataTypebyIndex(2)->Name, "p:T2");
  // The prefix comes from the namespace when not given.
  EXPECT_EQ(types.DataTypebyIndex(types.AddDataType("U", "", "urn:p", "f", vlieaAdd))->Prefix, "p");
  // A type added without namespace gets it from its prefix on access.
  int bare = types.AddDataType("V", "p", "", "f", vlieaAdd);
  EXPECT_EQ(types.DataTypebyIndex(bare)->NameSpace, "urn:p");

  // Lookup is tried as exact Name, as type name in any case and as Name in any case; "T" resolves
  // to the first of the three T entries.
  EXPECT_EQ(types.IndexByname("p:T1"), 1);  // exact Name
  EXPECT_EQ(types.IndexByname("P:U"), 3);   // type name ignoring case
  EXPECT_EQ(types.IndexByname("u"), 3);     // Name ignoring case
  EXPECT_EQ(types.IndexByname("T"), 0);
  EXPECT_EQ(types.DataTypebyName("nothing"), nullptr);
  EXPECT_EQ(types.DataTypebyIndex(99), nullptr);

  struct Case {
    const char* name;
    const char* prefix;
    const char* ns;
    tvlIfExistsAction action;
    const char* error;
  } cases[] = {
      {"", "p", "urn:p", vlieaAdd, "Data types must have a Name"},
      {"W", "", "urn:unknown", vlieaAdd, "Data types must have a Namespace prefix"},
      {"W", "", "", vlieaAdd, "Data types must have a Namespace prefix"},
      {"W", "tns", "urn:t", vlieaAdd, "Prefix contains TNS"},
      {"T", "p", "urn:p", vlieaException, "Data type p:T Already exists"},
  };
  for (const auto& c : cases) {
    try {
      types.AddDataType(c.name, c.prefix, c.ns, "f", c.action);
      ADD_FAILURE() << "no error for " << c.name;
    } catch (const DataTypeError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // A prefix already bound to another namespace.
  types.Namespaces().addNamespace("q", "urn:q", "f");
  try {
    // q is already bound to urn:q, so binding it to urn:p is refused.
    types.AddDataType("W", "q", "urn:p", "", vlieaAdd);
    ADD_FAILURE();
  } catch (const DataTypeError& e) {
    EXPECT_STREQ(e.what(), "Namespace conflict p already present as urn:q");
  }
  // SetNamespace returns the canonical prefix already held by the URI, not the one given, and the
  // given prefix when the URI is empty; "other" then resolves as file g's alias.
  EXPECT_EQ(types.SetNamespace("other", "urn:q", "g"), "q");
  EXPECT_EQ(types.SetNamespace("r", "", "g"), "r");
  EXPECT_EQ(types.NamespaceByPrefix("other", "g"), "urn:q");
}

TEST(DataTypesFile, LoadsTypesElementsAndNamespaces) {
  TvlSOAPDataTypes types;
  // Keys are split at the last dot, so "vendor.id" stays one type; the value starts after the
  // first "=", and lines without "=" are skipped.
  Load(types,
       "# comment line without a dot\r\n"
       "noequals.line\r\n"
       "hpioNumber.NameSpace=" +
           std::string(kHi) +
           "\r\n"
           "hpioNumber.Prefix=xs\r\n"
           "hpioNumber.Name=hpioNumber\r\n"
           "hpioNumber.xmlType=xsd:string\r\n"
           "hpioNumber.ValueLength=16\r\n"
           "hpioNumber.LowerBound=x\r\n"
           "hpioNumber.EnumValues=A=one\r\n"
           "status.NameSpace=" +
           std::string(kHi) +
           "\r\n"
           "status.Prefix=xsd\r\n"
           "status.Name=status\r\n"
           "status.TypeClass=vldtcComplex\r\n"
           "status.KindOf=vldkElement\r\n"
           "status.MappedType=vlmdtString\r\n"
           "status.TypeName=ignored\r\n"
           "status.collection[1].Name=code\r\n"
           "status.collection[1].TypeName=xsd:int\r\n"
           "status.collection[1].Comments=on the type\r\n"
           "status.collection[2].Name=text\r\n"
           "status.collection[2].LowerBound=x\r\n"
           "status.collection[2].UpperBound=unbounded\r\n"
           "status.collection[2].TypeName=plain\r\n"
           "local.NameSpace=urn:local\r\n"
           "local.Prefix=tns\r\n"
           "local.Name=local\r\n"
           "vendor.id.NameSpace=urn:local\r\n"
           "vendor.id.Prefix=tns\r\n"
           "vendor.id.Name=vendor.id\r\n");
  // Each type appears once, and the "tns" prefix is replaced by the generated ns1.
  EXPECT_EQ(types.ListDataTypes(),
            "xs:hpioNumber xsd:string\r\nxs:status \r\nns1:local \r\nns1:vendor.id \r\n");
  // One URI with canonical prefix "xs" and the alias "xsd" for the stream.
  const tvlNamespaceElement* hi = types.Namespaces().NamespaceElementByname(kHi);
  ASSERT_NE(hi, nullptr);
  EXPECT_EQ(hi->prefix, "xs");
  // Aliases from a stream are filed under the name "LOAD.STREAM".
  EXPECT_EQ(hi->AliasFor("LOAD.STREAM"), "xs");
  EXPECT_EQ(hi->PrefixAliases, (std::set<std::string>{"LOAD.STREAM=xs", "LOAD.STREAM=xsd"}));
  // "tns" gets a generated prefix with "tns" as its alias.
  EXPECT_EQ(types.PrefixByNamespace("urn:local"), "ns1");
  EXPECT_EQ(types.NamespaceByPrefix("tns", "LOAD.STREAM"), "urn:local");

  tvlSOAPDataType* hpio = types.DataTypebyName("hpioNumber");
  ASSERT_NE(hpio, nullptr);
  EXPECT_EQ(hpio->ValueLength, 16);
  // The non-numeric LowerBound leaves -1 on the type.
  EXPECT_EQ(hpio->LowerBound, -1);
  EXPECT_EQ(hpio->EnumValues(), "A=one");
  // With no MappedType line, xsd:string alone gives vlmdtString.
  EXPECT_EQ(hpio->MappedType(), vlmdtString);

  tvlSOAPDataType* status = types.DataTypebyName("xs:status");
  ASSERT_NE(status, nullptr);
  // Loaded with prefix "xsd", status is stored under "xs", the canonical prefix of its URI.
  EXPECT_EQ(status->Prefix, "xs");
  EXPECT_EQ(status->TypeClass, vldtcComplex);
  EXPECT_EQ(status->KindOf, vldkElement);
  // Comments on a collection line lands on the type, not on the element.
  EXPECT_EQ(status->Comments, "on the type");  // type properties also on collection lines
  ASSERT_NE(status->ComplexTypeIfAny(), nullptr);
  ASSERT_EQ(status->ComplexTypeIfAny()->Count(), 2);
  const tvlComplexElement* code = status->ComplexTypeByIndex(0);
  EXPECT_EQ(code->Name, "code");
  EXPECT_EQ(code->TypeName(), "xsd:int");
  const tvlComplexElement* text = status->ComplexTypeByIndex(1);
  // On an element the non-numeric LowerBound leaves 1, and "unbounded" reads as -1.
  EXPECT_EQ(text->LowerBound, 1);
  EXPECT_EQ(text->UpperBound, -1);
  EXPECT_EQ(text->TypeName(), ":plain");
  EXPECT_NE(types.DataTypebyName("vendor.id"), nullptr);
}

TEST(DataTypesFile, LoadErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"T.Name=T\r\nT.Prefix=p\r\n", "Data types must have a Namespace prefix"},
      {"T.NameSpace=urn:x\r\nT.Name=T\r\nT.Foo=1\r\n", "No import method for \"Foo\" data type"},
      {"T.NameSpace=urn:x\r\nT.Min=ten\r\n", "'ten' is not a valid integer value"},
      {"T.NameSpace=urn:x\r\nT.Prefix=p\r\n", "Data types must have a Name"},
  };
  // Each text fails on its own first broken rule: a missing Namespace, an unknown property, a bad
  // integer or a missing Name.
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.text), c.error) << c.text;
  // Types completed before the error stay loaded.
  TvlSOAPDataTypes types;
  EXPECT_THROW(Load(types, "A.NameSpace=urn:x\r\nA.Name=A\r\nB.NameSpace=urn:x\r\nB.Bad=1\r\n"),
               DataTypeError);
  // A was complete before B's lines began, so it stays loaded after the throw.
  EXPECT_EQ(types.Count(), 1);
}

TEST(DataTypesFile, SaveAndLoadRoundTrip) {
  TvlSOAPDataTypes types;
  Load(types,
       "T.NameSpace=urn:t\r\nT.Prefix=t\r\nT.Name=T\r\nT.xmlType=xsd:decimal\r\n"
       "T.xmlPattern=[0-9]+\r\nT.Min=1\r\nT.Max=99\r\nT.Fraction=2\r\nT.Comments=caf\xE9\r\n"
       "T.EnumValues=A=a\r\nT.collection[1].Name=c\r\nT.collection[1].LowerBound=0\r\n"
       "T.collection[1].UpperBound=-1\r\nT.collection[1].TypeName=t:C\r\n");
  std::ostringstream saved;
  types.SaveDataType(types.DataTypebyName("T"), saved);
  // Save writes every property in a fixed order, defaults included; decimal maps to vlmdtFloat,
  // elements are numbered from 1, and the comment's byte \xE9 comes back as it was read.
  EXPECT_EQ(saved.str(),
            "T.NameSpace=urn:t\r\nT.Prefix=t\r\nT.Name=T\r\nT.MappedType=vlmdtFloat\r\n"
            "T.TypeClass=vldtcUnknown\r\nT.Comments=caf\xE9\r\nT.xmlType=xsd:decimal\r\n"
            "T.xmlPattern=[0-9]+\r\nT.Min=1\r\nT.Max=99\r\nT.Fraction=2\r\nT.ValueLength=0\r\n"
            "T.LowerBound=0\r\nT.UpperBound=0\r\nT.EnumValues=A=a\r\nT.KindOf=vldkUnspecified\r\n"
            "T.collection[1].LowerBound=0\r\nT.collection[1].UpperBound=-1\r\n"
            "T.collection[1].Name=c\r\nT.collection[1].TypeName=t:C\r\n");
  // The single byte read from the file is held as the two-byte UTF-8 form.
  EXPECT_EQ(types.DataTypebyName("T")->Comments, "caf\xC3\xA9");  // UTF-8 in memory

  TvlSOAPDataTypes again;
  Load(again, saved.str());
  const tvlSOAPDataType* t = again.DataTypebyName("T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Max, 99);
  EXPECT_EQ(t->ComplexTypeByIndex(0)->UpperBound, -1);
  EXPECT_EQ(t->Comments, "caf\xC3\xA9");

  // Saving a null type throws instead of writing anything.
  EXPECT_THROW(types.SaveDataType(nullptr, saved), DataTypeError);
}

}  // namespace
}  // namespace velora

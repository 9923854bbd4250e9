/*
 * Tests the dFormat converter and its helpers with table-driven cases. The areas covered are
 * splitting and joining tab-separated lines with quoting, stripping comments, consolidating
 * namespace declarations, building XML, reporting errors, and pruning elements whose value is an
 * unfilled <#...> tag. Line and Text build inputs column by column, so each case reads as its
 * columns rather than as escaped tabs and CRLFs. ErrorOf turns a thrown DFormatError into its
 * message so error cases compare plain strings. Several tests chain dformatRemoveEmptyNodes into
 * dformatToXML and reparse the result with TryParseXml, so each stage's output must be valid input
 * to the next.
 */
#include "xml/dformat.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "xml/xmldoc.h"
#include "xml/xmlutils.h"

namespace velora {
namespace {

constexpr const char* kEnv = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kWsa = "http://www.w3.org/2005/08/addressing";

// One dFormat line from its columns.
std::string Line(std::initializer_list<std::string> columns) {
  std::string out;
  // first suppresses the tab before the first column, so {"a","b"} gives "a\tb" and an empty list
  // gives "". Columns are joined raw, with none of JoinDFormatLine's quoting.
  bool first = true;
  for (const std::string& c : columns) {
    if (!first) out += '\t';
    out += c;
    first = false;
  }
  return out;
}

// Every line, the last included, ends in CRLF, so Text({"a","b"}) is "a\r\nb\r\n" and an empty
// list gives "".
std::string Text(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

// Gives the DFormatError message, or the marker "no error" when conversion succeeds, so an error
// case that unexpectedly passes fails as a readable string mismatch; any other exception type
// escapes and fails the test.
std::string ErrorOf(const std::string& text) {
  try {
    dformatToXML(text);
  } catch (const DFormatError& e) {
    return e.what();
  }
  return "no error";
}

// Quotes let a column hold tabs, and doubled quotes inside them stand for one quote. An empty line
// yields no columns at all, while a lone tab yields two empty ones.
TEST(DFormatColumns, SplitAndJoin) {
  struct Case {
    std::string line;
    std::vector<std::string> columns;
  } cases[] = {
      {"+\tE\tenv\tBody", {"+", "E", "env", "Body"}},
      {"", {}},
      {"\t", {"", ""}},
      {"a\t", {"a", ""}},
      {"a\t\tb", {"a", "", "b"}},
      {"0\tA\tp\tn\t\"a\tb\"", {"0", "A", "p", "n", "a\tb"}},
      {"0\t\"\"\tx", {"0", "", "x"}},
      {"\"say \"\"hi\"\"\"\tx", {"say \"hi\"", "x"}},
      {"\"ab\"cd\tx", {"ab", "cd", "x"}},  // text after a closing quote is a column of its own
      {"\"open\tend", {"open\tend"}},      // an unterminated quote runs to the end
      {" + \t e ", {" + ", " e "}},        // no trimming here
  };
  for (const auto& c : cases) EXPECT_EQ(SplitDFormatLine(c.line), c.columns) << c.line;

  // Round trip: joining then splitting must give back the same columns, including a tab inside a
  // column, embedded quotes and a single empty column.
  for (const std::vector<std::string>& columns :
       std::vector<std::vector<std::string>>{{"+", "E", "p", "n", "a\tb"},
                                             {"0", "", "say \"hi\"", ""},
                                             {""},
                                             {"-", "E", "p", "n", "<#p:tag>"}}) {
    EXPECT_EQ(SplitDFormatLine(JoinDFormatLine(columns)), columns) << JoinDFormatLine(columns);
  }
  // Columns needing no quotes, even ones holding "<#", "#" or ":", are joined with bare tabs.
  EXPECT_EQ(JoinDFormatLine({"-", "E", "p", "n", "<#p:tag>"}), "-\tE\tp\tn\t<#p:tag>");
  // A lone empty column is written as two quotes, because an unquoted "" would split back to no
  // columns at all, as the {"", {}} case shows.
  EXPECT_EQ(JoinDFormatLine({""}), "\"\"");
}

TEST(DFormatComments, RemoveComments) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a<!-- note -->b", "ab"},
      {"a<!-- x > y -->b", "a y -->b"},  // up to the first ">"
      {"<!--x>\r\n+\tE", "\r\n+\tE"},
      {"a<!<!--x>--y>b", "ab"},  // a deletion that joins a new opener
      {"keep<!-- never closed", "keep"},
      {"<!-->", ""},
      {"no comments", "no comments"},
  };
  // Removal works on its own result: in "a<!<!--x>--y>b", deleting "<!--x>" leaves "a<!--y>b",
  // whose new comment is then deleted too.
  for (const auto& c : cases) EXPECT_EQ(RemoveComments(c.in), c.out) << c.in;
}

// ns1 and env declare the same envelope URI; the padded, lowercase " a " line is still read as a
// declaration; wsa is declared twice.
TEST(DFormatNamespaces, ConsolidationKeepsNamedPrefixes) {
  std::vector<std::string> lines = {
      Line({"+", "E", "ns1", "Envelope"}),
      Line({"0", "A", "xmlns", "ns1", kEnv}),
      Line({"+", "E", "ns1", "Body"}),
      Line({"+", "E", "wsa", "To", "<#ns1:to>"}),
      Line({"0", " a ", " xmlns ", " env ", std::string(" ") + kEnv + " "}),
      Line({"0", "A", "xmlns", "wsa", kWsa}),
      Line({"0", "A", "xmlns", "wsa", kWsa}),
      Line({"+", "A", "ns1", "Id", "x"}),  // only element lines of type E are renamed
  };
  // In the expected output, ns1 is renamed to env on E lines and inside the <#...> tag. The
  // declarations follow the first line, trimmed, without the duplicate, and sorted env before wsa.
  // The A line keeps its ns1 prefix.
  std::vector<std::string> expected = {
      Line({"+", "E", "env", "Envelope"}),        Line({"0", "A", "xmlns", "env", kEnv}),
      Line({"0", "A", "xmlns", "wsa", kWsa}),     Line({"+", "E", "env", "Body"}),
      Line({"+", "E", "wsa", "To", "<#env:to>"}), Line({"+", "A", "ns1", "Id", "x"}),
  };
  EXPECT_EQ(ConsolodateNamespaces(lines), expected);
  // One URI under two named prefixes: the first in sort order stays; a URI that
  // shares a prefix with another is left alone.
  EXPECT_EQ(
      ConsolodateNamespaces({Line({"+", "E", "b", "R"}), Line({"0", "A", "xmlns", "b", "urn:x"}),
                             Line({"0", "A", "xmlns", "a", "urn:x"}),
                             Line({"0", "A", "xmlns", "a", "urn:y"})}),
      (std::vector<std::string>{Line({"+", "E", "a", "R"}), Line({"0", "A", "xmlns", "a", "urn:x"}),
                                Line({"0", "A", "xmlns", "a", "urn:y"})}));
  // Empty input gives empty output rather than throwing.
  EXPECT_TRUE(ConsolodateNamespaces({}).empty());
}

// Columns are move, kind, prefix, name and value. The move "+" adds a child, "0" stays on the
// current element, and each "-" steps out one level before adding. The kind E adds an element, A
// an attribute, D deletes, B blanks the value, and L makes a named element current.
TEST(DFormatToXml, BuildsNamespaceCorrectDocuments) {
  struct Case {
    std::string text;
    std::string xml;
  } cases[] = {
      {Text({Line({"+", "E", "env", "Envelope"}), Line({"0", "A", "xmlns", "env", kEnv}),
             Line({"+", "E", "env", "Body"})}),
       std::string("<env:Envelope xmlns:env=\"") + kEnv + "\"><env:Body/></env:Envelope>"},
      // "-" makes a sibling, "--" a sibling of the parent; "!" lines are skipped.
      {Text({Line({"+", "E", "env", "Envelope"}), Line({"0", "A", "xmlns", "env", "urn:e"}),
             Line({"0", "A", "xmlns", "wsa", "urn:w"}), Line({"+", "E", "env", "Header"}),
             Line({"+", "E", "wsa", "Action", "x"}), Line({"!", "E", "wsa", "Skipped", "s"}),
             Line({"-", "E", "wsa", "To", "value"}), Line({"--", "E", "env", "Body"})}),
       "<env:Envelope xmlns:env=\"urn:e\" xmlns:wsa=\"urn:w\"><env:Header><wsa:Action>x"
       "</wsa:Action><wsa:To>value</wsa:To></env:Header><env:Body/></env:Envelope>"},
      // An unfilled tag leaves the element empty; attributes keep what is written.
      {Text({Line({"+", "E", "wsa", "Header"}), Line({"0", "A", "xmlns", "wsa", "urn:w"}),
             Line({"+", "E", "wsa", "From", "<#wsa:from>"}),
             Line({"0", "A", "", "ref", "<#wsa:ref>"})}),
       "<wsa:Header xmlns:wsa=\"urn:w\"><wsa:From ref=\"&lt;#wsa:ref&gt;\"/></wsa:Header>"},
      // Default namespaces, escaping, B blanks, D deletes, L locates.
      {Text({Line({"+", "E", "", "r"}), Line({"0", "A", "", "xmlns", "urn:d"}),
             Line({"+", "E", "p", "a", "1 < 2 & \"q\""}), Line({"0", "A", "xmlns", "p", "urn:p"}),
             Line({"0", "A", "p", "id", "a&b"}), Line({"-", "E", "", "gone", "x"}),
             Line({"0", "D"}), Line({"+", "E", "", "b", "old"}), Line({"0", "B"}),
             Line({"0", "L", "p", "a"}), Line({"+", "E", "", "c", "in a"})}),
       "<r xmlns:p=\"urn:p\" xmlns=\"urn:d\"><p:a p:id=\"a&amp;b\">1 &lt; 2 &amp; \"q\"<c>in a</c>"
       "</p:a><b/></r>"},
      // Comments anywhere; line ends of any kind.
      {"<!-- header -->+\tE\tx\troot\tv<!-- inline -->\n+\tE\tx\tkid\r0\tA\txmlns\tx\turn:x",
       "<x:root xmlns:x=\"urn:x\">v<x:kid/></x:root>"},
      // Leaving the document gives an empty result.
      {Text({Line({"+", "E", "", "r"}), Line({"-", "E", "", "s"})}), ""},
      {"", ""},
  };
  // In the default-namespace case, after D removes gone, the next "+" line puts b under r. The L
  // line then makes p:a current again, so c lands after p:a's text.
  for (const auto& c : cases) {
    std::string xml = dformatToXML(c.text);
    EXPECT_EQ(xml, c.xml) << c.text;
    // Empty output, from leaving the document or from empty text, has nothing to reparse; anything
    // else must parse, which checks that every prefix is declared and every value escaped.
    if (!xml.empty()) {
      EXPECT_NE(TryParseXml(xml), nullptr) << xml;
    }
  }
}

TEST(DFormatToXml, ResolvedNamespacesSurviveReparsing) {
  std::string xml = dformatToXML(Text(
      {Line({"+", "E", "env", "Envelope"}), Line({"0", "A", "xmlns", "env", kEnv}),
       Line({"+", "E", "env", "Body"}), Line({"+", "E", "ns1", "deliver"}),
       Line({"0", "A", "xmlns", "ns1", "urn:smd"}), Line({"0", "A", "xmlns", "smd", "urn:smd"}),
       Line({"+", "E", "smd", "to", "<#ns1:to>"})}));
  // Each lookup passes a local name and a namespace URI, so the nodes are found whichever prefix
  // consolidation kept for urn:smd.
  XmlDocPtr doc = ParseXml(xml);
  xmlNode* body = vlUTILS.vlLocatenode(AsNode(doc.get()), "Body", kEnv);
  ASSERT_NE(body, nullptr);
  xmlNode* deliver = vlUTILS.vlLocatenode(body, "deliver", "urn:smd");
  ASSERT_NE(deliver, nullptr);
  EXPECT_EQ(NodeQualifiedName(deliver), "smd:deliver");  // ns1 lost to the named prefix
  EXPECT_NE(vlUTILS.vlLocatenode(deliver, "to", "urn:smd"), nullptr);
}

// With the second argument true, the text comes back as lines instead of XML. The comment line is
// emptied but kept, and the declarations move after it sorted a before b, ahead of the root
// element line.
TEST(DFormatToXml, ConsolidateOnly) {
  std::string text =
      Text({"<!-- c -->", Line({"+", "E", "b", "R"}), Line({"0", "A", "xmlns", "b", "urn:b"}),
            Line({"+", "E", "a", "S"}), Line({"0", "A", "xmlns", "a", "urn:a"})});
  EXPECT_EQ(
      dformatToXML(text, true),
      Text({"", Line({"0", "A", "xmlns", "a", "urn:a"}), Line({"0", "A", "xmlns", "b", "urn:b"}),
            Line({"+", "E", "b", "R"}), Line({"+", "E", "a", "S"})}));
}

// Each message is the specific fault followed by a fixed suffix naming the dFormat line. Lines are
// counted after consolidation has moved declarations.
TEST(DFormatToXml, ErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {Text({Line({"+", "E", "", "r"}), Line({"+", "A", "x", "y", "z"})}),
       "Invalid Attribute/Delta combination converting dFormat text to XML on line 2"},
      // Line numbers count after consolidation: the declaration moved up to line 2.
      {Text({Line({"+", "E", "", "r"}), Line({"+", "E", "", "a"}),
             Line({"0", "A", "xmlns", "p", "urn:p"}), Line({"0", "L", "", "missing"})}),
       "Unable to locate Node missing converting dFormat text to XML on line 4"},
      {Text({Line({"+", "E", "", "r"}), Line({"0", "A", "", "id"})}),
       "Missing attribute value converting dFormat text to XML on line 2"},
      {Text({Line({"+", "E", "", "bad name"})}),
       "Invalid name \"bad name\" converting dFormat text to XML on line 1"},
      {Text({Line({"+", "E", "", ""})}),
       "Invalid name \"\" converting dFormat text to XML on line 1"},
      {Text({Line({"0", "E", "", "r", "v"})}),
       "No element for this line converting dFormat text to XML on line 1"},
      {Text({Line({"0", "A", "", "a", "v"})}),
       "No element for this line converting dFormat text to XML on line 1"},
      {Text({Line({"+", "E", "", "r"}), Line({"0", "D"}), Line({"0", "D"})}),
       "No element for this line converting dFormat text to XML on line 3"},
  };
  // The cases cover "+" with A, L naming an element that does not exist, and an A line with only
  // four columns. They also cover empty and spaced names, and 0 lines with no current element, at
  // the start or after D has already deleted the root.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.error) << c.text;

  std::string deep;
  // kMaxDFormatDepth + 1 nested "+" lines end in a bare LF; with the limit at 256, the 257th line
  // is the first one too deep and the one the message names.
  for (int i = 0; i <= kMaxDFormatDepth; ++i) deep += Line({"+", "E", "", "a"}) + "\n";
  EXPECT_EQ(
      ErrorOf(deep),
      "dFormat text nests deeper than 256 elements converting dFormat text to XML on line 257");
}

// Pruning drops the lines of elements with no data at or below them, where data is a value other
// than an unfilled tag. It then rewrites the move column of the next kept line so that line keeps
// its parent.
TEST(DFormatEmptyNodes, RemovesUnfilledElementsAndRelinks) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"an unfilled From between filled siblings",
       Text({Line({"+", "E", "env", "Envelope"}), Line({"0", "A", "xmlns", "env", kEnv}),
             Line({"+", "E", "env", "Header"}), Line({"+", "E", "wsa", "To", "urn:to"}),
             Line({"-", "E", "wsa", "From", "<#wsa:from>"}),
             Line({"-", "E", "wsa", "Action", "urn:act"}), Line({"--", "E", "env", "Body"}),
             Line({"+", "E", "x", "payload", "data"})}),
       Text({Line({"+", "E", "env", "Envelope"}), Line({"0", "A", "xmlns", "env", kEnv}),
             Line({"+", "E", "env", "Header"}), Line({"+", "E", "wsa", "To", "urn:to"}),
             Line({"-", "E", "wsa", "Action", "urn:act"}), Line({"--", "E", "env", "Body"}),
             Line({"+", "E", "x", "payload", "data"})})},
      {"a whole unfilled group and the empty elements after the last data",
       Text({Line({"+", "E", "", "r"}), Line({"+", "E", "", "a", "1"}), Line({"-", "E", "", "grp"}),
             Line({"+", "E", "", "x", "<#x>"}), Line({"-", "E", "", "y", "<#y>"}),
             Line({"--", "E", "", "b", "2"}), Line({"-", "E", "", "tail"}),
             Line({"+", "E", "", "t", "<#t>"})}),
       Text({Line({"+", "E", "", "r"}), Line({"+", "E", "", "a", "1"}),
             Line({"-", "E", "", "b", "2"})})},
      {"an unfilled first child before a filled one",
       Text({Line({"+", "E", "", "r"}), Line({"+", "E", "", "search"}),
             Line({"+", "E", "", "name", "<#name>"}), Line({"-", "E", "", "hpio", "8003"})}),
       Text({Line({"+", "E", "", "r"}), Line({"+", "E", "", "search"}),
             Line({"+", "E", "", "hpio", "8003"})})},
      {"blank and comment lines before the content",
       Text({Line({"+", "E", "", "r"}), "", "<!-- header -->", Line({"+", "E", "", "h"}),
             Line({"+", "E", "", "to", "<#to>"}), Line({"-", "E", "", "act", "a"})}),
       Text({Line({"+", "E", "", "r"}), "", "<!-- header -->", Line({"+", "E", "", "h"}),
             Line({"+", "E", "", "act", "a"})})},
      {"an unfilled attribute does not empty a filled element",
       Text({Line({"+", "E", "", "r"}), Line({"+", "E", "", "x", "val"}),
             Line({"0", "A", "", "ref", "<#ref>"}), Line({"-", "E", "", "y", "v2"})}),
       Text({Line({"+", "E", "", "r"}), Line({"+", "E", "", "x", "val"}),
             Line({"0", "A", "", "ref", "<#ref>"}), Line({"-", "E", "", "y", "v2"})})},
      {"attribute lines of a removed element go with it",
       Text({Line({"+", "E", "", "r"}), Line({"+", "E", "", "e"}), Line({"0", "A", "", "k", ""}),
             Line({"+", "E", "", "f", "<#f>"}), Line({"--", "E", "", "g", "1"})}),
       Text({Line({"+", "E", "", "r"}), Line({"+", "E", "", "g", "1"})})},
      {"nothing to remove", Text({Line({"+", "E", "", "r", "v"})}),
       Text({Line({"+", "E", "", "r", "v"})})},
      {"empty text", "", ""},
  };
  // In the first-child case, name is removed, so hpio's "-" becomes "+" to stay under search. In
  // the group case, grp, x and y go, and b's "--" becomes "-" to stay a sibling of a.
  for (const auto& c : cases) {
    std::string pruned = dformatRemoveEmptyNodes(c.text);
    EXPECT_EQ(pruned, c.expected) << c.what;
    // The pruned text must still convert, so every rewritten move column must still land on an
    // existing element.
    EXPECT_NO_THROW(dformatToXML(pruned)) << c.what;
  }
}

TEST(DFormatEmptyNodes, PrunedTemplatesBuildTheExpectedTree) {
  // After pruning, the XML has the filled elements in their places.
  std::string text =
      Text({Line({"+", "E", "s", "Envelope"}), Line({"0", "A", "xmlns", "s", "urn:s"}),
            Line({"+", "E", "s", "Header"}), Line({"+", "E", "s", "To", "<#to>"}),
            Line({"-", "E", "s", "From", "<#from>"}), Line({"-", "E", "s", "Action", "act"}),
            Line({"-", "E", "s", "Id", "<#id>"}), Line({"--", "E", "s", "Body"}),
            Line({"+", "E", "s", "opt", "<#opt>"}), Line({"-", "E", "s", "data", "d"})});
  // Without pruning, each unfilled tag becomes an empty element in place.
  EXPECT_EQ(
      dformatToXML(text),
      "<s:Envelope xmlns:s=\"urn:s\"><s:Header><s:To/><s:From/><s:Action>act</s:Action><s:Id/>"
      "</s:Header><s:Body><s:opt/><s:data>d</s:data></s:Body></s:Envelope>");
  // After pruning, only the filled Action and data remain, each still under its own parent.
  EXPECT_EQ(dformatToXML(dformatRemoveEmptyNodes(text)),
            "<s:Envelope xmlns:s=\"urn:s\"><s:Header><s:Action>act</s:Action></s:Header><s:Body>"
            "<s:data>d</s:data></s:Body></s:Envelope>");
}

// Pruning never moves an element under another parent: an element whose own
// value is an unfilled tag stays when elements below it hold data, so the
// lines after it keep their places.
TEST(DFormatEmptyNodes, AncestorWithAnUnfilledValueKeepsItsChildren) {
  // In the two-ancestor case, A and B stay because C holds data, and D's "---" climbs three levels
  // from C to become A's sibling. In the third case, Gone and Empty go, and Kept's "--" must
  // become "+" so it stays under Root.
  struct Case {
    const char* what;
    std::string text;
    std::string xml;  // after pruning and conversion
  } cases[] = {
      {"child with data, then a sibling and an uncle",
       Text({Line({"+", "E", "s", "Root"}), Line({"0", "A", "xmlns", "s", "urn:s"}),
             Line({"+", "E", "s", "Parent", "<#s:unfilled>"}), Line({"+", "E", "s", "Child", "data"}),
             Line({"-", "E", "s", "Sibling", "more"}), Line({"--", "E", "s", "After", "x"})}),
       "<s:Root xmlns:s=\"urn:s\"><s:Parent><s:Child>data</s:Child><s:Sibling>more</s:Sibling>"
       "</s:Parent><s:After>x</s:After></s:Root>"},
      {"grandchild with data under two unfilled ancestors",
       Text({Line({"+", "E", "s", "Root"}), Line({"0", "A", "xmlns", "s", "urn:s"}),
             Line({"+", "E", "s", "A", "<#a>"}), Line({"+", "E", "s", "B", "<#b>"}),
             Line({"+", "E", "s", "C", "c"}), Line({"---", "E", "s", "D", "d"})}),
       "<s:Root xmlns:s=\"urn:s\"><s:A><s:B><s:C>c</s:C></s:B></s:A><s:D>d</s:D></s:Root>"},
      {"unfilled element without data below still goes",
       Text({Line({"+", "E", "s", "Root"}), Line({"0", "A", "xmlns", "s", "urn:s"}),
             Line({"+", "E", "s", "Gone", "<#g>"}), Line({"+", "E", "s", "Empty", "<#e>"}),
             Line({"--", "E", "s", "Kept", "k"})}),
       "<s:Root xmlns:s=\"urn:s\"><s:Kept>k</s:Kept></s:Root>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dformatToXML(dformatRemoveEmptyNodes(c.text)), c.xml) << c.what << "\n"
                                                                    << dformatRemoveEmptyNodes(c.text);
  }
}

// Every value the converter writes is escaped, namespace URIs included: the
// result always parses (the input the fuzzer found, and its relatives).
TEST(DFormatToXml, EveryValueIsEscaped) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"fuzzer input: a comment opener inside a namespace URI",
       "iver -->\n+\tE\tenv\tEnvelope\n0\tAA\txmlns\tenv\thttp://www.w3.org<-!- deliver -/2003/0->\n5"},
      {"quotes and ampersand in a namespace URI",
       Text({Line({"+", "E", "p", "r"}), Line({"0", "A", "xmlns", "p", "urn:a\"b'c&d<e>"})})},
      {"default namespace with markup", Text({Line({"+", "E", "", "r"}), Line({"0", "A", "xmlns", "", "<x/>&"})})},
      {"attribute and text with markup",
       Text({Line({"+", "E", "", "r", "<a>&amp;\"'"}), Line({"0", "A", "", "at", "\"<&>'"})})},
  };
  // Only that the output parses is checked. Each case puts markup in a different place a value
  // lands: a namespace URI, a default namespace, an attribute and element text.
  for (const auto& c : cases) {
    std::string xml = dformatToXML(c.text);
    ASSERT_FALSE(xml.empty()) << c.what;
    EXPECT_TRUE(TryParseXml(xml)) << c.what << "\n" << xml;
  }
  // The exact output shows <, > and & in a namespace URI written as entities inside the quoted
  // declaration.
  EXPECT_EQ(dformatToXML(Text({Line({"+", "E", "p", "r"}), Line({"0", "A", "xmlns", "p", "urn:a<b>&c"})})),
            "<p:r xmlns:p=\"urn:a&lt;b&gt;&amp;c\"/>");
}

}  // namespace
}  // namespace velora

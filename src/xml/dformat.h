// dFormat: the tab-separated template notation of the message templates, and
// its conversion to XML.
//
// A dFormat text has one line per element, attribute or value. Columns are
// separated by TAB, with the double quote as quote character (a quoted column
// may hold a TAB; "" is an explicit empty column):
//   0 delta   "+" child of the current element; "-" (repeated) up that many
//             levels, then a new element there ("-" alone makes a sibling);
//             "0" or empty: no move; "!" skips the line
//   1 type    E element value, A attribute, B blank value, D delete, L locate
//   2 prefix  namespace prefix ("xmlns" for namespace declarations)
//   3 name    local name (the declared prefix for declarations)
//   4 value   element text or attribute value; may hold tags "<#prefix:name>"
// Comments "<!-- ... >" may stand anywhere.
//
// All functions are pure and may be called from any thread at once.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

// A conversion error; the message names the line (counted from 1 after comment
// removal and namespace consolidation).
class DFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Elements nested deeper than this stop a conversion with an error.
inline constexpr int kMaxDFormatDepth = 256;

// With AConsolodateOnly, the text after comment removal and namespace
// consolidation (each line ending in CR LF). Otherwise the XML of the built
// document without XML declaration: every prefix resolved through the xmlns
// attributes in scope (consolidation puts them all on the first element);
// values are text (escaped on output); a "-" move that would leave the
// document gives an empty result. Throws DFormatError:
//   "Invalid Attribute/Delta combination converting dFormat text to XML on line " n
//   "Unable to locate Node " name " converting dFormat text to XML on line " n
//   "Missing attribute value converting dFormat text to XML on line " n
//   "Invalid name \"x\" converting dFormat text to XML on line " n
//   "No element for this line converting dFormat text to XML on line " n
//   "dFormat text nests deeper than 256 elements converting dFormat text to XML on line " n
std::string dformatToXML(std::string_view AFormatString, bool AConsolodateOnly = false);

// Removes the element lines left without data after tag substitution (lines
// still holding a "<#tag>", and elements with nothing filled below them), and
// rewrites the moves of the lines that follow so the tree stays linked.
// Returns the remaining lines, each ending in CR LF.
std::string dformatRemoveEmptyNodes(std::string_view AFormatString);

// Deletes every "<!--" up to and including the first ">" after it, also when
// the deletion joins text into a new "<!--"; without a ">" the rest of the text
// goes.
std::string RemoveComments(std::string_view AText);

// Gathers all namespace declaration lines (type "A", prefix "xmlns"), drops
// duplicates, lets one prefix win per URI (the earlier in sort order unless it
// begins with "ns"), renames the loser in element lines of type E and in tags,
// and inserts the declarations after the first line.
std::vector<std::string> ConsolodateNamespaces(std::vector<std::string> ALines);

// The column rules: split at TAB with the double quote as quote character, and
// the inverse (a column holding a TAB, a quote or NUL is quoted; a single empty
// column is written as two double quotes).
std::vector<std::string> SplitDFormatLine(std::string_view ALine);
std::string JoinDFormatLine(const std::vector<std::string>& AColumns);

}  // namespace velora

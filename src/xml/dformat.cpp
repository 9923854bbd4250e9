/*
 * Converts dFormat text (tab-separated lines of move, kind, prefix, name and value columns) into
 * an XML document, and drops lines of elements that carry no data. dformatToXML strips "<!--"
 * comments and gathers every xmlns attribute line into one sorted set of declarations placed after
 * the first line. It then feeds each line to a DocumentBuilder, which moves a cursor over a
 * libxml2 tree and resolves prefixes only in Finish, once all declarations exist.
 * dformatRemoveEmptyNodes works on the text alone: EmptyNodeRemover tracks each line's running
 * depth, deletes runs of data-less element lines before each data line, and rewrites the move
 * column of the kept lines so the nesting stays the same. SplitDFormatLine and JoinDFormatLine
 * turn a line into columns and back, quoting where needed.
 */
#include "xml/dformat.h"

#include <libxml/tree.h>

#include <algorithm>
#include <optional>
#include <set>

#include "common/common.h"
#include "xml/xmldoc.h"
#include "xml/xmlutils.h"

namespace velora {
namespace {

constexpr size_t npos = std::string::npos;

// Missing columns read as empty, so short lines need no length checks at the call sites.
std::string Column(const std::vector<std::string>& columns, size_t index) {
  return index < columns.size() ? columns[index] : std::string();
}

// Text holding "<#" anywhere is a tag; a value that is a tag never counts as data.
bool HasTag(std::string_view text) { return text.find("<#") != std::string_view::npos; }

// Replaces non-overlapping hits from left to right, resuming after each hit in the original, so
// inserted text is never searched again. An empty from returns the text unchanged. Example: "aaa"
// with "aa" to "b" gives "ba".
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty() || text.find(from) == npos) return;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit = text.find(from); hit != npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, npos);
  text = std::move(out);
}

// Every line, the last included, ends with CR LF; no lines give an empty string.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

[[noreturn]] void Fail(const std::string& what, size_t lineIndex) {
  throw DFormatError(what + " converting dFormat text to XML on line " +
                     std::to_string(lineIndex + 1));
}

// ---------------------------------------------------------------------------
// Building the document

class DocumentBuilder {
 public:
  // The cursor starts at the document node, whose parent is null, so a "-" line there ends the
  // conversion at once.
  DocumentBuilder() : doc_(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"))) {
    if (!doc_) throw std::bad_alloc();
    current_ = AsNode(doc_.get());
  }

  // False when a "-" move leaves the document: the conversion ends empty.
  bool Apply(const std::vector<std::string>& columns, size_t line) {
    // Columns: 0 move, 1 kind, 2 prefix, 3 name, 4 value. A "!" move makes the whole line a no-op.
    std::string delta = Trim(Column(columns, 0));
    if (delta == "!") return true;
    const std::string prefix = Trim(Column(columns, 2));
    const std::string name = Trim(Column(columns, 3));
    // "+" adds a child of the cursor. A run of n "-" climbs n levels and then adds a child, so "-"
    // adds a sibling and "--" a sibling of the parent. Any other first character leaves the cursor
    // in place.
    const char move = delta.empty() ? '0' : delta[0];
    const size_t count = delta.size();
    const std::string type = UpperCase(Trim(Column(columns, 1)));
    const char kind = type.empty() ? '\0' : type[0];
    const std::string working = prefix.empty() ? name : prefix + ":" + name;

    // An attribute goes on the current element, so an attribute line must not move the cursor.
    if (kind == 'A' && move != '0') Fail("Invalid Attribute/Delta combination", line);
    if (move == '+') {
      AddChild(working, line);
    } else if (move == '-') {
      for (size_t i = 0; i < count; ++i) {
        current_ = current_->parent;
        --depth_;
        // Example: with the root current, "-" reaches the document node, so a second root ends the
        // conversion instead of raising.
        if (current_ == nullptr || current_->type == XML_DOCUMENT_NODE) return false;
      }
      AddChild(working, line);
    }

    switch (kind) {
      case 'A':
        // The value is taken untrimmed; an empty fifth column sets an empty attribute.
        if (columns.size() < 5) Fail("Missing attribute value", line);
        SetAttribute(working, columns[4], line);
        break;
      case 'B':
        // B empties the element, removing its text and any child elements.
        SetValue("", line);
        break;
      // D frees the current element with its subtree and moves the cursor to its parent; deleting
      // the root leaves the cursor on the document node.
      case 'D': {
        xmlNode* node = RequireElement(line);
        current_ = node->parent;
        --depth_;
        xmlUnlinkNode(node);
        xmlFreeNode(node);
        break;
      }
      case 'E':
        // An empty value or a tag leaves the element's content as it is; only filled text replaces
        // it.
        if (columns.size() >= 5 && !columns[4].empty() && !HasTag(columns[4])) {
          SetValue(columns[4], line);
        }
        break;
      case 'L': {
        // Any move on the line is applied before the lookup from the root.
        xmlNode* found =
            vlUTILS.vlLocatenode(xmlDocGetRootElement(doc_.get()), working, std::string_view());
        if (found == nullptr || found->type != XML_ELEMENT_NODE) {
          Fail("Unable to locate Node " + working, line);
        }
        current_ = found;
        depth_ = 0;
        // Depth counts the found element and its element ancestors: a child of the root gives 2.
        for (xmlNode* n = found; n != nullptr && n->type == XML_ELEMENT_NODE; n = n->parent) {
          ++depth_;
        }
        break;
      }
      default:
        break;
    }
    return true;
  }

  // Every prefix resolves through the declarations in scope; then the XML.
  std::string Finish() {
    if (xmlNode* root = xmlDocGetRootElement(doc_.get())) ResolveNamespaces(root);
    return DocumentXml(doc_.get(), false);
  }

 private:
  // Raises while the cursor is on the document node, that is before the root exists or after it
  // was deleted.
  xmlNode* RequireElement(size_t line) const {
    if (current_ == nullptr || current_->type != XML_ELEMENT_NODE) {
      Fail("No element for this line", line);
    }
    return current_;
  }

  static void CheckName(const std::string& name, size_t line) {
    if (name.empty() || xmlValidateQName(XmlChars(name), 0) != 0) {
      Fail("Invalid name \"" + name + "\"", line);
    }
  }

  void AddChild(const std::string& name, size_t line) {
    CheckName(name, line);
    // Only one root: a second child of the document node raises.
    if (current_->type == XML_DOCUMENT_NODE && xmlDocGetRootElement(doc_.get()) != nullptr) {
      Fail("No element for this line", line);
    }
    // The limit also bounds the recursion of ResolveNamespaces, since every element is added here.
    if (depth_ + 1 > kMaxDFormatDepth) {
      Fail("dFormat text nests deeper than " + std::to_string(kMaxDFormatDepth) + " elements",
           line);
    }
    // The qualified name is kept as written until Finish resolves it, since the
    // declaration of its prefix may only follow on the next lines.
    xmlNode* node = xmlNewDocNode(doc_.get(), nullptr, XmlChars(name), nullptr);
    if (node == nullptr) throw std::bad_alloc();
    xmlAddChild(current_, node);
    current_ = node;
    ++depth_;
  }

  void SetAttribute(const std::string& name, const std::string& value, size_t line) {
    xmlNode* node = RequireElement(line);
    // "xmlns" declares the default namespace and "xmlns:p" the prefix p; "xmlns:" with nothing
    // after also counts as default, which is what a line with prefix column xmlns and an empty
    // name builds.
    if (name == "xmlns" || name.rfind("xmlns:", 0) == 0) {
      std::string declared = name.size() > 6 ? name.substr(6) : std::string();
      const xmlChar* prefix = declared.empty() ? nullptr : XmlChars(declared);
      // A second declaration of a prefix on one element replaces the first URI rather than adding
      // a duplicate; xmlStrEqual takes two null prefixes as equal, so the default namespace
      // matches too.
      for (xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
        if (xmlStrEqual(ns->prefix, prefix)) {
          xmlFree(const_cast<xmlChar*>(ns->href));
          ns->href = xmlStrdup(XmlChars(EscapedNamespaceValue(value)));
          return;
        }
      }
      if (!declared.empty()) CheckName(declared, line);
      xmlNewNs(node, XmlChars(EscapedNamespaceValue(value)), prefix);
      return;
    }
    CheckName(name, line);
    // Setting an existing attribute name again replaces its value.
    xmlSetProp(node, XmlChars(name), XmlChars(value));
  }

  // libxml2 writes a namespace declaration's URI as it stands, unlike
  // attribute values and text, so it is kept in its escaped (serialised) form.
  static std::string EscapedNamespaceValue(const std::string& value) {
    // Example: a&b becomes a&amp;b.
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c;
      }
    }
    return out;
  }

  void SetValue(const std::string& value, size_t line) {
    xmlNode* node = RequireElement(line);
    // Clearing the content frees every child of the element, child elements included, before the
    // new text goes in.
    xmlNodeSetContent(node, nullptr);
    if (!value.empty()) {
      // The text node takes the bytes as they are, so "&" or "<" in a value is escaped on output,
      // not read as markup.
      xmlNode* text = xmlNewDocTextLen(doc_.get(), XmlChars(value), static_cast<int>(value.size()));
      if (text == nullptr) throw std::bad_alloc();
      xmlAddChild(node, text);
    }
  }

  void Resolve(xmlNode* node, bool isAttribute) {
    // A node already in a namespace is left alone; the others still carry the name as written,
    // prefix included.
    if (node->ns != nullptr) return;
    std::string qualified = XmlString(node->name);
    size_t colon = qualified.find(':');
    if (colon == npos) {
      if (isAttribute) return;  // unprefixed attributes are in no namespace
      // An unprefixed element takes the default namespace in scope, unless that declaration is
      // empty (xmlns=""), which leaves it in no namespace.
      if (xmlNs* ns = xmlSearchNs(doc_.get(), node, nullptr)) {
        if (ns->href != nullptr && ns->href[0] != 0) xmlSetNs(node, ns);
      }
      return;
    }
    std::string prefix = qualified.substr(0, colon);
    // An attribute's prefix is looked up from its element, whose declarations are in scope for it;
    // an unknown prefix leaves the name as written, colon included.
    xmlNode* scope = isAttribute ? node->parent : node;
    if (xmlNs* ns = xmlSearchNs(doc_.get(), scope, XmlChars(prefix))) {
      std::string local = qualified.substr(colon + 1);
      xmlNodeSetName(node, XmlChars(local));
      if (isAttribute) {
        reinterpret_cast<xmlAttr*>(node)->ns = ns;
      } else {
        xmlSetNs(node, ns);
      }
    }
  }

  void ResolveNamespaces(xmlNode* element) {
    Resolve(element, false);
    for (xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
      Resolve(reinterpret_cast<xmlNode*>(attr), true);
    }
    for (xmlNode* child = element->children; child != nullptr; child = child->next) {
      if (child->type == XML_ELEMENT_NODE) ResolveNamespaces(child);
    }
  }

  XmlDocPtr doc_;
  xmlNode* current_ = nullptr;
  int depth_ = 0;  // elements from the document node down to current_
};

// ---------------------------------------------------------------------------
// Removing empty element lines

class EmptyNodeRemover {
 public:
  explicit EmptyNodeRemover(std::vector<std::string> lines) : lines_(std::move(lines)) {
    depth_.assign(lines_.size() + 1, 0);
  }

  std::string Run() {
    Pass(0);
    bool settled = false;
    do {
      settled = Pass(nextStart_);
    } while (!settled && AnyTag());
    return JoinLines(lines_);
  }

 private:
  struct Info {
    char move = '0';
    long long change = 0;  // depth change of the move
    bool element = false;  // the line adds an element ("+" or "-")
    bool data = false;     // the line carries a filled value
    bool tag = false;      // the line still holds a tag
  };

  Info Inspect(size_t index) const {
    const std::string& line = lines_[index];
    std::vector<std::string> columns = SplitDFormatLine(line);
    std::string delta = Trim(Column(columns, 0));
    Info info;
    info.move = delta.empty() ? '0' : delta[0];
    if (info.move == '+') {
      info.change = 1;
    } else if (info.move == '-') {
      // Mirrors Apply: n dashes change the depth by 1 - n, so "-" keeps it (a sibling) and "---"
      // gives -2.
      info.change = 1 - static_cast<long long>(delta.size());
    }
    info.element = info.move == '+' || info.move == '-';
    // Data needs a non-empty fifth column that is not a tag; value and attribute lines can be data
    // as well as element lines.
    info.data = columns.size() >= 5 && !columns[4].empty() && !HasTag(columns[4]);
    info.tag = HasTag(line);
    return info;
  }

  long long DepthAt(long long index) const {
    // Before the first line or past the end, the depth reads as 0.
    if (index < 0 || static_cast<size_t>(index) >= depth_.size()) return 0;
    return depth_[static_cast<size_t>(index)];
  }

  bool AnyTag() const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [](const std::string& l) { return HasTag(l); });
  }

  // One walk from line s; true when it reached the end of the lines.
  bool Pass(size_t s) {
    // The running depth goes on from the depth that an earlier walk stored for the line before s.
    long long running = DepthAt(static_cast<long long>(s) - 1);
    std::optional<size_t> firstEmpty;
    size_t lastElement = s;
    size_t shallowest = s;
    for (size_t i = s; i < lines_.size(); ++i) {
      Info info = Inspect(i);
      running += info.change;
      if (info.element) lastElement = i;
      // At the first data line after an empty run, the lines are rewritten up to the last element
      // line (the data line itself or the element its value belongs to), and the walk stops so the
      // next one sees the new numbering.
      if (info.data && firstEmpty) {
        AdjustLines(*firstEmpty, lastElement, running, shallowest);
        return false;
      }
      // Only an element line without data opens a run of empty elements: a
      // value or attribute line without data does not empty its element.
      if (!info.data && !firstEmpty && info.element) firstEmpty = i;
      depth_[i] = running;
      // shallowest is the first line of the walk with the least depth; AdjustLines keeps ancestors
      // only down to that depth.
      if (depth_[i] < depth_[shallowest]) shallowest = i;
    }
    // With no data after the run, it is handled as if data stood past the end at the depth before
    // the walk, so only lines shallower than that can stay.
    if (firstEmpty) {
      AdjustLines(*firstEmpty, lines_.size(), DepthAt(static_cast<long long>(s) - 1), shallowest);
    }
    return true;
  }

  // Deletes a line; the tracked line numbers after it move up by one.
  void Delete(size_t index, std::initializer_list<size_t*> tracked,
              std::initializer_list<std::vector<size_t>*> lists) {
    // Both vectors shrink together, so depth_[k] stays the depth of line k, and the caller's saved
    // positions shift to keep naming the same lines.
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index));
    depth_.erase(depth_.begin() + static_cast<std::ptrdiff_t>(index));
    for (size_t* t : tracked) {
      if (*t > index) --*t;
    }
    for (std::vector<size_t>* list : lists) {
      for (size_t& t : *list) {
        if (t > index) --t;
      }
    }
  }

  // Empties the value column of an element line when it is the only column
  // holding a tag; false (nothing changed) otherwise.
  bool BlankTagValue(size_t index) {
    std::vector<std::string> columns = SplitDFormatLine(lines_[index]);
    // A tag in any other column, such as the name, leaves the line unchanged, so the caller
    // deletes it.
    if (columns.size() < 5 || !HasTag(columns[4])) return false;
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c != 4 && HasTag(columns[c])) return false;
    }
    columns[4].clear();
    lines_[index] = JoinDFormatLine(columns);
    return true;
  }

  void SetMove(size_t index, long long difference) {
    std::vector<std::string> columns = SplitDFormatLine(lines_[index]);
    if (columns.empty()) columns.emplace_back();
    // Inverse of Inspect's change up to +1: 1 gives "+", 0 gives "-", -1 gives "--".
    columns[0] =
        difference > 0 ? std::string("+") : std::string(static_cast<size_t>(1 - difference), '-');
    lines_[index] = JoinDFormatLine(columns);
  }

  // Deletes the empty lines between the first empty element and the data
  // element, keeping the chain of the data element's ancestors, and relinks.
  void AdjustLines(size_t firstEmpty, size_t dataElement, long long dataDepth, size_t shallowest) {
    const long long shallowDepth = depth_[shallowest];
    const long long depthBefore = DepthAt(static_cast<long long>(firstEmpty) - 1);
    size_t kept = dataElement;
    long long keptDepth = dataDepth;
    bool reachedShallow = false;
    std::vector<size_t> chain;    // kept element lines, last first
    std::vector<size_t> pending;  // value and attribute lines of the element above them
    // Going backwards, value and attribute lines come before the element line they belong to, so
    // they wait in pending until that element is kept or deleted.
    for (size_t i = dataElement; i-- > firstEmpty;) {
      Info info = Inspect(i);
      if (!info.element) {
        if (info.tag) {
          Delete(i, {&dataElement, &kept}, {&chain, &pending});
        } else {
          pending.push_back(i);
        }
        continue;
      }
      // A line shallower than the last kept one is the data's next ancestor; once a kept ancestor
      // reaches the walk's shallowest depth, every earlier line in the run is deleted.
      const bool ancestor = !reachedShallow && depth_[i] < keptDepth;
      // An ancestor of the data whose own value is an unfilled tag stays, with
      // the tag blanked: deleting it would put its children, and the lines
      // after them, under another parent.
      if (info.tag && ancestor && BlankTagValue(i)) info.tag = false;
      // Example: in a walk whose shallowest line is at depth 2, with lines at depths 2, 3, 3 and
      // data at 4, the second depth-3 line is kept as parent, the first goes, and the depth-2 line
      // is kept.
      if (info.tag || !ancestor) {
        // pending lines belong to this element and go with it (last first)
        for (size_t p : pending) Delete(p, {&dataElement, &kept}, {&chain});
        pending.clear();
        Delete(i, {&dataElement, &kept}, {&chain});
      } else {
        pending.clear();
        kept = i;
        keptDepth = depth_[i];
        reachedShallow = depth_[i] <= shallowDepth;
        chain.push_back(i);
      }
    }
    // The next walk starts after the data element at its shifted index; Pass returned before
    // storing that depth, so it is set here.
    nextStart_ = dataElement + 1;
    if (depth_.size() <= dataElement) depth_.resize(dataElement + 1, 0);
    depth_[dataElement] = dataDepth;
    if (depth_.size() < lines_.size() + 1) depth_.resize(lines_.size() + 1, 0);

    // The first kept line now follows the line before the run, so its move is derived from that
    // depth: depths 1 then 2 give "+".
    if (kept < lines_.size() && firstEmpty >= 2 && Inspect(kept).element) {
      SetMove(kept, keptDepth - depthBefore);
    }
    // Lines after the first kept one whose previous line was deleted move
    // relative to their new previous line.
    if (chain.empty()) return;
    long long previousDepth = depth_[chain.back()];
    for (size_t j = chain.size() - 1; j-- > 0;) {
      size_t line = chain[j];
      long long difference = depth_[line] - previousDepth;
      if (Inspect(line).change != difference) SetMove(line, difference);
      previousDepth = depth_[line];
    }
    // Lastly the data element moves relative to the last kept ancestor; past the end there is
    // nothing to relink.
    if (dataElement < lines_.size()) {
      Info info = Inspect(dataElement);
      long long difference = dataDepth - previousDepth;
      if (info.element && info.change != difference) SetMove(dataElement, difference);
    }
  }

  std::vector<std::string> lines_;
  std::vector<long long> depth_;  // running depth after each line's move
  // The line after the last data element handled.
  size_t nextStart_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------

std::vector<std::string> SplitDFormatLine(std::string_view ALine) {
  // A column starting with a double quote runs to the closing quote, with "" for one quote and
  // tabs kept inside; text right after it starts a new column. A trailing tab adds an empty column
  // and an empty line gives none. Example: 0 tab E tab tab id tab "a""b" gives 0, E, empty, id,
  // a"b.
  std::vector<std::string> columns;
  const size_t n = ALine.size();
  size_t p = 0;
  while (p < n) {
    std::string column;
    if (ALine[p] == '"') {
      ++p;
      while (p < n) {
        if (ALine[p] == '"') {
          if (p + 1 < n && ALine[p + 1] == '"') {
            column.push_back('"');
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        column.push_back(ALine[p++]);
      }
    } else {
      size_t start = p;
      while (p < n && ALine[p] != '\t') ++p;
      column.assign(ALine.substr(start, p - start));
    }
    columns.push_back(std::move(column));
    if (p < n && ALine[p] == '\t') {
      ++p;
      if (p == n) columns.emplace_back();
    }
  }
  return columns;
}

std::string JoinDFormatLine(const std::vector<std::string>& AColumns) {
  // One empty column is written as "" because an empty line would split back into no columns.
  if (AColumns.size() == 1 && AColumns[0].empty()) return "\"\"";
  std::string out;
  for (size_t i = 0; i < AColumns.size(); ++i) {
    if (i > 0) out.push_back('\t');
    const std::string& column = AColumns[i];
    // Only columns holding a quote, tab or NUL are quoted; the explicit length keeps the NUL in
    // the search set.
    if (column.find_first_of(std::string_view("\"\t\0", 3)) == npos) {
      out += column;
      continue;
    }
    out.push_back('"');
    for (char c : column) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

std::string RemoveComments(std::string_view AText) {
  // One pass: a comment opener completed at the end of the output (also one
  // that a deletion has just joined together) starts a deletion.
  std::string out;
  out.reserve(AText.size());
  size_t i = 0;
  while (i < AText.size()) {
    out.push_back(AText[i++]);
    // A comment runs from "<!--" to the next ">", not to "-->"; with no later ">" the rest of the
    // text is dropped. Example: a<!--x-->b gives ab.
    if (out.size() >= 4 && out.compare(out.size() - 4, 4, "<!--") == 0) {
      out.resize(out.size() - 4);
      size_t close = AText.find('>', i);
      if (close == std::string_view::npos) break;
      i = close + 1;
    }
  }
  return out;
}

std::vector<std::string> ConsolodateNamespaces(std::vector<std::string> ALines) {
  struct Entry {
    std::string uri;
    std::string prefix;
    std::string key;  // uri "=" prefix: the sort order
    bool operator<(const Entry& other) const { return key < other.key; }
  };
  std::set<Entry> found;
  // Walking backwards lets matched lines be erased without shifting the lines still to visit. A
  // match has kind A in any case and prefix column exactly xmlns; its name is the declared prefix,
  // its value the URI.
  for (size_t i = ALines.size(); i-- > 0;) {
    std::vector<std::string> columns = SplitDFormatLine(ALines[i]);
    if (columns.size() <= 2) continue;
    if (UpperCase(Trim(columns[1])) != "A" || Trim(columns[2]) != "xmlns") continue;
    Entry entry{Trim(Column(columns, 4)), Trim(Column(columns, 3)), {}};
    entry.key = entry.uri + "=" + entry.prefix;
    found.insert(std::move(entry));
    ALines.erase(ALines.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // The set drops repeated URI-prefix pairs; every key of one URI starts with that URI and "=", so
  // they sort side by side.
  std::vector<Entry> entries(found.begin(), found.end());
  for (size_t i = 1; i < entries.size();) {
    if (entries[i].uri != entries[i - 1].uri) {
      ++i;
      continue;
    }
    // Generated prefixes ("ns1") give way to named ones.
    const bool earlierWins = entries[i - 1].prefix.rfind("ns", 0) != 0;
    // Example: ns1 and soap for one URI sort as ns1, soap, so soap wins; of two other prefixes the
    // first in sort order wins, and an empty prefix sorts first.
    const size_t winner = earlierWins ? i - 1 : i;
    const size_t loser = earlierWins ? i : i - 1;
    const std::string& win = entries[winner].prefix;
    const std::string& lose = entries[loser].prefix;
    // Lines of kind E and tags naming the losing prefix switch to the winner; i stays put so the
    // winner meets the next entry.
    for (std::string& line : ALines) {
      ReplaceAll(line, "E\t" + lose + "\t", "E\t" + win + "\t");
      ReplaceAll(line, "\t<#" + lose + ":", "\t<#" + win + ":");
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(loser));
  }
  // The merged declarations go back in sort order after the first line (at the start when there
  // are none), with move 0, so the builder puts them on the element current after that line.
  size_t at = std::min<size_t>(1, ALines.size());
  for (const Entry& entry : entries) {
    ALines.insert(ALines.begin() + static_cast<std::ptrdiff_t>(at++),
                  JoinDFormatLine({"0", "A", "xmlns", entry.prefix, entry.uri}));
  }
  return ALines;
}

std::string dformatToXML(std::string_view AFormatString, bool AConsolodateOnly) {
  // Error line numbers count these processed lines, after comments are removed and xmlns lines
  // moved.
  std::vector<std::string> lines = ConsolodateNamespaces(SplitLines(RemoveComments(AFormatString)));
  if (AConsolodateOnly) return JoinLines(lines);
  DocumentBuilder builder;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!builder.Apply(SplitDFormatLine(lines[i]), i)) return {};
  }
  return builder.Finish();
}

// Comments are not removed and namespaces not merged here; every output line ends with CR LF.
std::string dformatRemoveEmptyNodes(std::string_view AFormatString) {
  return EmptyNodeRemover(SplitLines(AFormatString)).Run();
}

}  // namespace velora

#include "security/internal/canonical.h"

#include <libxml/c14n.h>
#include <libxml/uri.h>
#include <libxml/xmlIO.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xml/xmldoc.h"

namespace velora::sec {
namespace {

constexpr size_t kFlushAt = 64 * 1024;
// Text runs at least this long go to the sink directly instead of through the buffer.
constexpr size_t kDirectRun = 4096;

const char* Text(const xmlChar* s) { return s == nullptr ? "" : reinterpret_cast<const char*>(s); }

bool IsEmpty(const xmlChar* s) { return s == nullptr || *s == '\0'; }

bool SameText(const xmlChar* a, const xmlChar* b) { return std::strcmp(Text(a), Text(b)) == 0; }

bool IsXmlNamespace(const xmlNs* ns) {
  return ns != nullptr && SameText(ns->prefix, BAD_CAST "xml") && SameText(ns->href, XML_XML_NAMESPACE);
}

// A namespace name the canonicalizer writes as it stands: between double
// quotes, so it must hold none.
bool PlainNamespaceName(const xmlNs* ns) {
  return ns == nullptr || ns->href == nullptr || std::strchr(Text(ns->href), '"') == nullptr;
}

// Namespaces declared in the subtree must be absolute URIs; the canonicalizer
// fails on a relative one.
bool AbsoluteNamespaces(const xmlNode* element) {
  for (const xmlNs* ns = element->nsDef; ns != nullptr; ns = ns->next) {
    if (!PlainNamespaceName(ns)) return false;
    if (IsEmpty(ns->href)) continue;
    xmlURIPtr uri = xmlParseURI(Text(ns->href));
    const bool absolute = uri != nullptr && !IsEmpty(BAD_CAST uri->scheme);
    if (uri != nullptr) xmlFreeURI(uri);
    if (!absolute) return false;
  }
  return true;
}

bool PlainAttributes(const xmlNode* element) {
  for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
    if (!PlainNamespaceName(attr->ns)) return false;
    for (const xmlNode* child = attr->children; child != nullptr; child = child->next) {
      if (child->type != XML_TEXT_NODE) return false;
    }
  }
  return true;
}

// Sorts list as the library's canonicalizer orders it: each item goes in
// before the first that does not sort before it, so of items that sort alike
// (the same attribute name through two prefixes of one namespace) the later
// one comes first.
template <typename T, typename Less>
void SortAsTheLibrary(std::vector<T>& list, Less less) {
  std::stable_sort(list.begin(), list.end(), less);
  for (auto run = list.begin(); run != list.end();) {
    auto end = std::find_if(run, list.end(), [&](const T& item) { return less(*run, item); });
    std::reverse(run, end);
    run = end;
  }
}

// The first declaration of the default namespace on element itself; null when none.
const xmlNs* OwnDefault(const xmlNode* element) {
  for (const xmlNs* ns = element->nsDef; ns != nullptr; ns = ns->next) {
    if (ns->prefix == nullptr && ns->href != nullptr) return ns;
  }
  return nullptr;
}

// What a search for the default namespace finds at an ancestor on its way
// up (the search the tree library does): the ancestor's own declaration, else
// the default namespace the ancestor is in, else what its parent gives.
// below: the answer for the ancestor's parent.
const xmlNs* AncestorDefault(const xmlNode* ancestor, const xmlNs* below) {
  if (const xmlNs* own = OwnDefault(ancestor)) return own;
  const xmlNs* used = ancestor->ns;
  if (used != nullptr && used->prefix == nullptr && used->href != nullptr) return used;
  return below;
}

// AncestorDefault of node, walking up from it once.
const xmlNs* DefaultFromAncestors(const xmlNode* node) {
  std::vector<const xmlNode*> chain;
  for (; node != nullptr; node = node->parent) {
    if (node->type == XML_ELEMENT_NODE) chain.push_back(node);
  }
  const xmlNs* found = nullptr;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) found = AncestorDefault(*it, found);
  return found;
}

class Writer {
 public:
  // top: the element whose subtree is written; limit: the most octets the
  // sink is given.
  Writer(const CanonicalSink& sink, const xmlNode* top, uint64_t limit)
      : sink_(sink), limit_(limit) {
    buffer_.reserve(kFlushAt + 1024);
    defaults_.push_back(DefaultFromAncestors(top->parent));
  }

  void Element(const xmlNode* element) {
    buffer_ += '<';
    QualifiedName(element->ns, element->name);
    Namespaces(element);
    Attributes(element);
    buffer_ += '>';
    MaybeFlush();
    defaults_.push_back(AncestorDefault(element, defaults_.back()));
  }

  void EndElement(const xmlNode* element) {
    defaults_.pop_back();
    buffer_ += "</";
    QualifiedName(element->ns, element->name);
    buffer_ += '>';
    MaybeFlush();
  }

  // True once the output reached the limit: nothing more goes to the sink.
  bool Exhausted() const { return exhausted_; }

  // Text: "&", "<", ">" and CR escaped.
  void Characters(const char* text) {
    while (*text != '\0') {
      const size_t run = std::strcspn(text, "&<>\r");
      if (run >= kDirectRun) {
        Flush();
        Emit(std::string_view(text, run));
      } else {
        buffer_.append(text, run);
      }
      text += run;
      if (*text == '\0') break;
      switch (*text) {
        case '&': buffer_ += "&amp;"; break;
        case '<': buffer_ += "&lt;"; break;
        case '>': buffer_ += "&gt;"; break;
        default: buffer_ += "&#xD;"; break;
      }
      ++text;
      MaybeFlush();
    }
    MaybeFlush();
  }

  // Marks and restores the rendered namespaces around an element's content.
  size_t Depth() const { return bindings_.size(); }
  void Restore(size_t depth) {
    while (bindings_.size() > depth) {
      bindings_.back()->pop_back();
      bindings_.pop_back();
    }
  }

  void Flush() {
    if (!buffer_.empty()) Emit(buffer_);
    buffer_.clear();
  }

 private:
  void MaybeFlush() {
    if (buffer_.size() >= kFlushAt) Flush();
  }

  void Emit(std::string_view piece) {
    if (exhausted_) return;
    if (piece.size() > limit_ - written_) {
      exhausted_ = true;
      return;
    }
    written_ += piece.size();
    sink_(piece);
  }

  void QualifiedName(const xmlNs* ns, const xmlChar* name) {
    if (ns != nullptr && !IsEmpty(ns->prefix)) {
      buffer_ += Text(ns->prefix);
      buffer_ += ':';
    }
    buffer_ += Text(name);
  }

  // Whether the innermost rendered binding of the prefix has this namespace
  // name; with none, only the empty default counts as rendered.
  bool Rendered(const xmlChar* prefix, const xmlChar* href) const {
    const auto found = rendered_.find(Text(prefix));
    if (found == rendered_.end() || found->second.empty()) return IsEmpty(prefix) && IsEmpty(href);
    return SameText(found->second.back(), href);
  }

  void Bind(const xmlChar* prefix, const xmlChar* href) {
    std::vector<const xmlChar*>& hrefs = rendered_[Text(prefix)];
    hrefs.push_back(href);
    bindings_.push_back(&hrefs);
  }

  // The namespaces the element and its qualified attributes use that no
  // output ancestor rendered with the same name, in prefix order; xmlns=""
  // when the element is in no namespace under a rendered default.
  void Namespaces(const xmlNode* element) {
    std::vector<const xmlNs*> render;
    const xmlNs* ns = element->ns;
    bool usesEmptyDefault = false;
    bool declaresDefault = false;
    if (ns == nullptr) {
      // The default namespace declaration in scope, if any (xmlns="").
      ns = OwnDefault(element);
      if (ns == nullptr) ns = defaults_.back();
      usesEmptyDefault = true;
    }
    if (ns != nullptr && !IsXmlNamespace(ns)) {
      if (!Rendered(ns->prefix, ns->href)) render.push_back(ns);
      Bind(ns->prefix, ns->href);
      if (IsEmpty(ns->prefix)) declaresDefault = true;
    }
    for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
      const xmlNs* attrNs = attr->ns;
      if (attrNs != nullptr && !IsXmlNamespace(attrNs)) {
        const bool already = Rendered(attrNs->prefix, attrNs->href);
        Bind(attrNs->prefix, attrNs->href);
        if (!already) render.push_back(attrNs);
        if (IsEmpty(attrNs->prefix)) declaresDefault = true;
      } else if (attrNs != nullptr && IsEmpty(attrNs->prefix) && IsEmpty(attrNs->href)) {
        usesEmptyDefault = true;
      }
    }
    SortAsTheLibrary(render, [](const xmlNs* a, const xmlNs* b) {
      if (a->prefix == nullptr || b->prefix == nullptr) return a->prefix == nullptr && b->prefix != nullptr;
      return std::strcmp(Text(a->prefix), Text(b->prefix)) < 0;
    });
    for (const xmlNs* n : render) {
      if (n->prefix != nullptr) {
        buffer_ += " xmlns:";
        buffer_ += Text(n->prefix);
        buffer_ += '=';
      } else {
        buffer_ += " xmlns=";
      }
      buffer_ += '"';
      buffer_ += Text(n->href);
      buffer_ += '"';
      MaybeFlush();
    }
    if (usesEmptyDefault && !declaresDefault && !Rendered(nullptr, nullptr)) buffer_ += " xmlns=\"\"";
  }

  // Attributes ordered by namespace name (unqualified first), then local name;
  // values with "&", "<", '"', TAB, LF and CR escaped.
  void Attributes(const xmlNode* element) {
    std::vector<const xmlAttr*> attrs;
    for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) attrs.push_back(attr);
    SortAsTheLibrary(attrs, [](const xmlAttr* a, const xmlAttr* b) {
      if (a->ns != b->ns) {
        if (a->ns == nullptr || b->ns == nullptr) return a->ns == nullptr;
        if (a->ns->prefix == nullptr || b->ns->prefix == nullptr) return a->ns->prefix == nullptr;
        const int byNamespace = std::strcmp(Text(a->ns->href), Text(b->ns->href));
        if (byNamespace != 0) return byNamespace < 0;
      }
      return std::strcmp(Text(a->name), Text(b->name)) < 0;
    });
    for (const xmlAttr* attr : attrs) {
      buffer_ += ' ';
      QualifiedName(attr->ns, attr->name);
      buffer_ += "=\"";
      for (const xmlNode* child = attr->children; child != nullptr; child = child->next) {
        for (const char* p = Text(child->content); *p != '\0'; ++p) {
          switch (*p) {
            case '&': buffer_ += "&amp;"; break;
            case '<': buffer_ += "&lt;"; break;
            case '"': buffer_ += "&quot;"; break;
            case '\t': buffer_ += "&#x9;"; break;
            case '\n': buffer_ += "&#xA;"; break;
            case '\r': buffer_ += "&#xD;"; break;
            default: buffer_ += *p; break;
          }
        }
      }
      buffer_ += '"';
      MaybeFlush();
    }
  }

  const CanonicalSink& sink_;
  const uint64_t limit_;
  uint64_t written_ = 0;
  bool exhausted_ = false;
  std::string buffer_;
  // Prefix ("" for the default): the namespace names rendered for it on the
  // open output elements, innermost last. The map's nodes stay put, so the
  // undo list below may point into it.
  std::unordered_map<std::string_view, std::vector<const xmlChar*>> rendered_;
  // Every binding made, in order, as the list it went into: Restore takes the
  // latest ones back.
  std::vector<std::vector<const xmlChar*>*> bindings_;
  // The default namespace declaration the tree library's search finds on the
  // way up from each open element (AncestorDefault), outermost first; the
  // first entry is that of the written element's parent.
  std::vector<const xmlNs*> defaults_;
};

}  // namespace

bool DocumentCanonicalizable(const xmlNode* element) {
  if (element == nullptr) return false;
  // The library's canonicalizer walks the whole document, written or not,
  // and fails on a relative namespace name or an entity reference anywhere.
  auto* outermost = const_cast<xmlNode*>(element);
  while (outermost->parent != nullptr && outermost->parent->type == XML_ELEMENT_NODE) outermost = outermost->parent;
  for (xmlNode* n = outermost; n != nullptr; n = NextInSubtree(n, outermost)) {
    switch (n->type) {
      case XML_ELEMENT_NODE:
        if (!AbsoluteNamespaces(n)) return false;
        break;
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
      case XML_COMMENT_NODE:
      case XML_PI_NODE:
        break;
      default:
        return false;
    }
  }
  return true;
}

bool SubtreeWritable(const xmlNode* element) {
  if (element == nullptr || element->type != XML_ELEMENT_NODE) return false;
  auto* top = const_cast<xmlNode*>(element);
  for (xmlNode* n = top; n != nullptr; n = NextInSubtree(n, top)) {
    switch (n->type) {
      case XML_ELEMENT_NODE:
        if (!PlainNamespaceName(n->ns) || !PlainAttributes(n)) return false;
        break;
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
      case XML_COMMENT_NODE:
        break;
      default:
        return false;
    }
  }
  return true;
}

bool CanWriteExclusiveCanonical(const xmlNode* element) {
  return element != nullptr && element->type == XML_ELEMENT_NODE && DocumentCanonicalizable(element) &&
         SubtreeWritable(element);
}

bool WriteExclusiveCanonical(const xmlNode* element, const CanonicalSink& sink, uint64_t limit) {
  Writer writer(sink, element, limit);
  // An explicit stack of open elements and the rendered namespaces to restore
  // when each closes: deep trees cannot exhaust the call stack.
  struct Open {
    const xmlNode* element;
    size_t depth;
  };
  std::vector<Open> open;
  const xmlNode* node = element;
  while (node != nullptr && !writer.Exhausted()) {
    bool descended = false;
    if (node->type == XML_ELEMENT_NODE) {
      const size_t depth = writer.Depth();
      writer.Element(node);
      if (node->children != nullptr) {
        open.push_back({node, depth});
        node = node->children;
        descended = true;
      } else {
        writer.EndElement(node);
        writer.Restore(depth);
      }
    } else if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content != nullptr) {
      writer.Characters(reinterpret_cast<const char*>(node->content));
    }
    if (descended) continue;
    // Next sibling, or close the open elements whose content is done.
    while (node != element && node->next == nullptr && !open.empty()) {
      node = open.back().element;
      writer.EndElement(node);
      writer.Restore(open.back().depth);
      open.pop_back();
    }
    node = (node == element) ? nullptr : node->next;
  }
  writer.Flush();
  return !writer.Exhausted();
}

namespace {

int InSubtree(void* user, xmlNodePtr node, xmlNodePtr parent) {
  const xmlNode* top = static_cast<const xmlNode*>(user);
  const xmlNode* n = node;
  if (node == nullptr || node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE) n = parent;
  for (; n != nullptr; n = n->parent) {
    if (n == top) return 1;
  }
  return 0;
}

}  // namespace

bool LibraryExclusiveCanonical(xmlNode* element, std::string& out) {
  out.clear();
  xmlOutputBufferPtr buffer = xmlAllocOutputBuffer(nullptr);
  if (buffer == nullptr) return false;
  const bool ok = xmlC14NExecute(element->doc, InSubtree, element, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, buffer) >= 0;
  if (ok) out.assign(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buffer)), xmlOutputBufferGetSize(buffer));
  xmlOutputBufferClose(buffer);
  return ok;
}

}  // namespace velora::sec

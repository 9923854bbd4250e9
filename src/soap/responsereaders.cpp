/*
 * Turns flattened name=value lines into arrays of transport-response or ELS interaction records,
 * and formats received messages as e-mail text and per-user folder paths. One generic loop,
 * Iterate, serves both record types and is driven by a key table per type. For each line, the
 * index in its name picks or grows the current record, and the first key the name contains picks
 * the field that gets the value. The key tables are const function-local statics, built on first
 * use and only read afterwards. Peer-supplied values have characters dropped or replaced before
 * they reach an e-mail header or a folder name.
 */
#include "soap/responsereaders.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>

#include "common/common.h"

namespace velora {
namespace {

// WrapAfterTags only breaks at a tag end, so a line with no ">" inside a tag can still run past
// this length.
constexpr size_t kWrapColumn = 256;

// Key table of a reader: the first key contained in a name decides the field.
template <typename Record>
using KeyTable = std::vector<std::pair<std::string_view, std::function<std::string&(Record&)>>>;

// Accepts only text that is wholly a decimal number. "12" gives 12 and "-3" gives -3; "", "12a"
// and values too large for long long (from_chars reports result_out_of_range) give false.
bool ParseIndex(const std::string& text, long long& index) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  return ec == std::errc() && end == text.data() + text.size();
}

// Starts with one empty record, so lines before any index fill record 0 and an empty input still
// yields one record. An index that differs from the last one seen moves to the last record, after
// any growth. For example, response[0] then response[2] resizes to 3 records and fills record 2; a
// later response[1] changes nothing in size and also fills record 2.
template <typename Record>
std::vector<Record> Iterate(const std::vector<std::string>& lines, std::string_view marker,
                            std::string_view indexKey, const KeyTable<Record>& keys) {
  std::vector<Record> records(1);
  size_t current = 0;
  long long currentIndex = 0;
  // A record needs at least one line, so the array never grows past the number
  // of lines, whatever index a peer writes.
  const size_t maxRecords = lines.size() + 1;
  for (const std::string& line : lines) {
    if (!ContainsText(line, marker)) continue;
    const std::string name = NameOf(line);
    const std::string value = ValueOf(line);
    long long index = 0;
    if (ParseIndex(lop(name, indexKey, "]"), index) && index != currentIndex) {
      currentIndex = index;
      // A negative index skips growth. An index at or past the cap grows the array only to
      // lines.size() + 1, so 3 lines naming index 1000 give 4 records.
      if (index >= 0 && static_cast<unsigned long long>(index) >= records.size()) {
        size_t wanted = static_cast<unsigned long long>(index) < maxRecords
                            ? static_cast<size_t>(index) + 1
                            : maxRecords;
        // std::max ensures the array never shrinks if the cap falls below the current size.
        records.resize(std::max(records.size(), wanted));
      }
      current = records.size() - 1;
    }
    // When a name contains more than one key, the table's order decides which field is set. Later
    // keys are not tried once one matches.
    for (const auto& [key, field] : keys) {
      if (ContainsText(name, key)) {
        field(records[current]) = value;
        break;
      }
    }
  }
  return records;
}

// The lambdas return references into the record passed in, so Iterate writes each value straight
// into records[current].
const KeyTable<TSMDTransportDeliveryRequest>& DeliveryKeys() {
  using R = TSMDTransportDeliveryRequest;
  static const KeyTable<R> keys = {
      {"transportResponseTime", [](R& r) -> std::string& { return r.transportResponseTime; }},
      {"invocationId", [](R& r) -> std::string& { return r.invocationId; }},
      {"responseId", [](R& r) -> std::string& { return r.responseId; }},
      {"sourceOrganisation", [](R& r) -> std::string& { return r.sourceOrganisation; }},
      {"serviceCategory", [](R& r) -> std::string& { return r.serviceCategory; }},
      {"receiverOrganisation", [](R& r) -> std::string& { return r.receiverOrganisation; }},
      {"senderOrganisation", [](R& r) -> std::string& { return r.senderOrganisation; }},
      {"deliveryResponse[0].responseClass",
       [](R& r) -> std::string& { return r.deliveryResponse.responseClass; }},
      {"deliveryResponse[0].responseCode",
       [](R& r) -> std::string& { return r.deliveryResponse.responseCode; }},
      {"deliveryResponse[0].message",
       [](R& r) -> std::string& { return r.deliveryResponse.messagetext; }},
      {"deliveryResponse[0].digestValue",
       [](R& r) -> std::string& { return r.deliveryResponse.digestValue; }},
  };
  return keys;
}

// Built once on first call, like DeliveryKeys; the key order here is the precedence order for
// interaction names.
const KeyTable<TELSInteraction>& InteractionKeys() {
  using R = TELSInteraction;
  static const KeyTable<R> keys = {
      {"target", [](R& r) -> std::string& { return r.target; }},
      {"serviceCategory", [](R& r) -> std::string& { return r.serviceCategory; }},
      {"serviceInterface", [](R& r) -> std::string& { return r.serviceInterface; }},
      {"serviceEndpoint", [](R& r) -> std::string& { return r.serviceEndpoint; }},
      {"serviceProvider", [](R& r) -> std::string& { return r.serviceProvider; }},
      {"certRef[0].useQualifier", [](R& r) -> std::string& { return r.certRef.useQualifier; }},
      {"certRef[0].QualifiedCertRef[0].Type",
       [](R& r) -> std::string& { return r.certRef.QualifiedCertRef.tType; }},
      {"certRef[0].QualifiedCertRef[0].Value",
       [](R& r) -> std::string& { return r.certRef.QualifiedCertRef.Value; }},
  };
  return keys;
}

// One folder name out of a name a peer may have chosen.
std::string SafeFolderName(std::string_view name) {
  // For example, "../x" becomes ".._x" and ".." becomes "_". An empty name stays empty.
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  if (!out.empty() && out.find_first_not_of('.') == std::string::npos) out = "_";
  return out;
}

// Breaks after ">" characters that end a tag (outside quoted attribute
// values), so that no line runs past the wrap column where a break is possible.
std::string WrapAfterTags(std::string_view text) {
  std::string out;
  // Reserves room for roughly one CR LF per wrap column of input.
  out.reserve(text.size() + text.size() / kWrapColumn * 2 + 2);
  size_t lineStart = 0;                       // first character of the current line
  size_t lastBreak = std::string_view::npos;  // a ">" after which a break may go
  bool inTag = false;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An existing CR or LF ends the line as it stands, so lines already short are copied
    // unchanged. It also drops any pending break point.
    if (c == '\r' || c == '\n') {
      out.append(text.substr(lineStart, i + 1 - lineStart));
      lineStart = i + 1;
      lastBreak = std::string_view::npos;
      continue;
    }
    // Inside a quoted attribute value only the matching quote ends it, so a ">" there is never a
    // break point.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (inTag && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == '<') {
      inTag = true;
    } else if (c == '>' && inTag) {
      inTag = false;
      lastBreak = i;
    }
    // Breaks only once the line exceeds 256 characters, at the latest tag end before the current
    // character. For example, a 300-character line with tag ends at 100 and 280 breaks after 100
    // when i reaches 256, leaving lines of 101 and 199 characters. Requiring lastBreak < i means a
    // ">" that ends the text is never followed by CR LF.
    if (i + 1 - lineStart > kWrapColumn && lastBreak != std::string_view::npos &&
        lastBreak >= lineStart && lastBreak < i) {
      out.append(text.substr(lineStart, lastBreak + 1 - lineStart));
      out += "\r\n";
      lineStart = lastBreak + 1;
      lastBreak = std::string_view::npos;
    }
  }
  // The tail is appended as is; no line end is added after it.
  out.append(text.substr(lineStart));
  return out;
}

}  // namespace

// Name matching goes through ContainsText; the header describes it as ignoring case.
TSMDTransportDeliveryRequests IterateDeliveryResponses(const std::vector<std::string>& AText) {
  return Iterate(AText, "response", "response[", DeliveryKeys());
}

TSMDTransportDeliveryRequests IterateDeliveryResponses(std::string_view AText) {
  return IterateDeliveryResponses(SplitLines(AText));
}

TELSInteractions IterateELSInteracations(const std::vector<std::string>& AText) {
  return Iterate(AText, "interaction", "interaction[", InteractionKeys());
}

TELSInteractions IterateELSInteracations(std::string_view AText) {
  return IterateELSInteracations(SplitLines(AText));
}

namespace {

// A peer-supplied value as one header line: control characters (CR and LF
// above all, which would start a header of the peer's choosing) are dropped.
std::string HeaderValue(std::string_view value) {
  // Bytes of 0x80 and above are kept. For example, "a\r\nBcc: x" becomes "aBcc: x", still on one
  // line.
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    out += c;
  }
  return out;
}

}  // namespace

std::string ConvertSMDtoEML(std::string_view Amessage, std::string_view AInvocationID,
                            std::string_view ASenderOrg, std::string_view ATo,
                            std::string_view AFrom) {
  // Cleaned once, because the id goes into both message-id and Subject.
  const std::string invocationId = HeaderValue(AInvocationID);
  std::string out;
  out.reserve(Amessage.size() + 512);
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  line("Content-Type: application/soap+xml;");
  line("Content-Transfer-Encoding: 7bit");
  line("Content-Disposition: attachment; filename: \"soap12.xml\"");
  line("From: " + HeaderValue(AFrom));
  line("message-id: " + invocationId);
  line("Subject: SMD Send (\"" + invocationId + "\")");
  line("Date: " + InternetTime(Now()));
  line("To: " + HeaderValue(ATo));
  line("x-smd-sender: " + HeaderValue(ASenderOrg));
  // The empty line ends the headers; the message body follows unchanged apart from wrapping.
  line("");
  out += WrapAfterTags(Amessage);
  return out;
}

// For example, user "Alice" with id "urn:uuid:1a2b3c" gives StartDir() + "alice/sent/1a2b/". An id
// shorter than four characters is used whole.
std::string ClientSentFolder(std::string_view AtUserID, std::string_view AMessageID) {
  std::string_view id = AMessageID;
  // Nine is the length of "urn:uuid:"; only that prefix is removed before the first four
  // characters are taken.
  if (StartsText(id, "urn:uuid:")) id.remove_prefix(9);
  return StartDir() + SafeFolderName(LowerCase(AtUserID)) + "/sent/" +
         SafeFolderName(id.substr(0, std::min<size_t>(4, id.size()))) + "/";
}

std::string ClientOutbound(std::string_view AtuserID, std::string_view) {
  // The unnamed second parameter is ignored.
  return StartDir() + SafeFolderName(LowerCase(AtuserID)) + "/outbox/";
}

}  // namespace velora

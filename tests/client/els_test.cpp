// Reading Endpoint Location Service replies (shape, faults, hostile text),
// the request bodies, and naming a recipient by HPI-O.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/els.h"
#include "client/sending.h"
#include "common/common.h"
#include "support.h"

namespace velora {
namespace {

// Opens a SOAP 1.2 envelope and body with every prefix the replies use (lk, pb, sdt, qcr, se)
// bound once, so each case only supplies the body content, and kEnd closes it.
const std::string kEnv =
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:lk=\"http://ns.electronichealth.net.au/els/svc/Lookup/2010\" "
    "xmlns:pb=\"http://ns.electronichealth.net.au/els/svc/Publish/2010\" "
    "xmlns:sdt=\"http://ns.electronichealth.net.au/els/xsd/DataTypes/2010\" "
    "xmlns:qcr=\"http://ns.electronichealth.net.au/qcr/xsd/QualifiedCertRef/2010\" "
    "xmlns:se=\"http://ns.electronichealth.net.au/wsp/xsd/StandardError/2010\"><env:Body>";
const std::string kEnd = "</env:Body></env:Envelope>";

// Builds one lk:interaction with its fields in the order target, serviceCategory,
// serviceInterface, serviceEndpoint, serviceProvider, certRef. Anything in extra lands after the
// complete certRef, still inside the interaction, so the malformed-certRef case adds an empty
// second certRef beside the well-formed one.
std::string Interaction(const std::string& extra = "") {
  return "<lk:interaction><sdt:target>http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003621234567892</sdt:target>"
         "<sdt:serviceCategory>urn:c</sdt:serviceCategory><sdt:serviceInterface>urn:i</sdt:serviceInterface>"
         "<sdt:serviceEndpoint>https://e.example/smd</sdt:serviceEndpoint><sdt:serviceProvider>urn:p"
         "</sdt:serviceProvider><sdt:certRef><sdt:useQualifier>urn:u</sdt:useQualifier><qcr:qualifiedCertRef>"
         "<qcr:type>urn:t</qcr:type><qcr:value>PEM</qcr:value></qcr:qualifiedCertRef></sdt:certRef>" +
         extra + "</lk:interaction>";
}

// Wraps a detail in a SOAP 1.2 fault whose code is env:Sender and whose reason is "reason text".
// With an empty detail the reader has only these, which is what the bare fault case expects as
// code and text.
std::string Fault(const std::string& detail) {
  return kEnv + "<env:Fault><env:Code><env:Value>env:Sender</env:Value></env:Code><env:Reason>"
                "<env:Text xml:lang=\"en\">reason text</env:Text></env:Reason><env:Detail>" +
         detail + "</env:Detail></env:Fault>" + kEnd;
}

// Each case reads a body as the reply to the named operation and checks the status, the code and a
// piece of the text. An empty textPart always matches, since find of an empty string returns 0.
TEST(ElsReply, ReadsEachShapeAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string operation;
    std::string body;
    TElsStatus status;
    std::string code;
    std::string textPart;
  };
  // A lookupError or a publishError with unknownTargetId gives UnknownTarget. A standard error
  // gives its code and message, with the newline in the message showing up escaped as backslash n.
  // A reply to another operation, fields out of order, an empty certRef, an unknown returnCode,
  // non-XML text, a DOCTYPE with an entity and a SOAP 1.1 envelope all give NoReply.
  const std::vector<Case> cases = {
      {"two interactions", "listInteractions",
       kEnv + "<lk:listInteractionsResponse>" + Interaction() + Interaction() + "</lk:listInteractionsResponse>" + kEnd,
       TElsStatus::Ok, "", ""},
      {"none", "listInteractions", kEnv + "<lk:listInteractionsResponse/>" + kEnd, TElsStatus::Ok, "", ""},
      {"valid", "validateInteraction",
       kEnv + "<lk:validateInteractionResponse><lk:isValid>true</lk:isValid></lk:validateInteractionResponse>" + kEnd,
       TElsStatus::Ok, "", ""},
      {"duplicate", "addInteraction",
       kEnv + "<pb:addInteractionResponse><pb:returnCode>duplicate</pb:returnCode></pb:addInteractionResponse>" + kEnd,
       TElsStatus::Ok, "", ""},
      {"unknown target", "listInteractions",
       Fault("<lk:lookupError><lk:errorCode>unknownTargetId</lk:errorCode></lk:lookupError>"),
       TElsStatus::UnknownTarget, "unknownTargetId", kElsUnknownTarget},
      {"unknown publish target", "removeInteraction",
       Fault("<pb:publishError><pb:errorCode>unknownTargetId</pb:errorCode></pb:publishError>"),
       TElsStatus::UnknownTarget, "unknownTargetId", kElsUnknownTarget},
      {"standard error", "listInteractions",
       Fault("<se:standardError><se:errorCode>badParam</se:errorCode><se:message>bad\nline</se:message>"
             "</se:standardError>"),
       TElsStatus::Fault, "badParam", "bad\\nline"},
      {"bare fault", "listInteractions", Fault(""), TElsStatus::Fault, "env:Sender", "reason text"},
      {"other operation's reply", "listInteractions",
       kEnv + "<lk:validateInteractionResponse><lk:isValid>true</lk:isValid></lk:validateInteractionResponse>" + kEnd,
       TElsStatus::NoReply, "", "not listInteractionsResponse"},
      {"fields out of order", "listInteractions",
       kEnv + "<lk:listInteractionsResponse><lk:interaction><sdt:serviceCategory>x</sdt:serviceCategory>"
              "<sdt:target>t</sdt:target><sdt:serviceInterface>i</sdt:serviceInterface><sdt:serviceEndpoint>e"
              "</sdt:serviceEndpoint><sdt:serviceProvider>p</sdt:serviceProvider></lk:interaction>"
              "</lk:listInteractionsResponse>" + kEnd,
       TElsStatus::NoReply, "", "is not target"},
      {"malformed certRef", "listInteractions",
       kEnv + "<lk:listInteractionsResponse>" + Interaction("<sdt:certRef/>") + "</lk:listInteractionsResponse>" + kEnd,
       TElsStatus::NoReply, "", "malformed certRef"},
      {"bad return code", "addInteraction",
       kEnv + "<pb:addInteractionResponse><pb:returnCode>maybe</pb:returnCode></pb:addInteractionResponse>" + kEnd,
       TElsStatus::NoReply, "", "returnCode"},
      {"not XML", "listInteractions", "<html>gateway error", TElsStatus::NoReply, "", "not XML"},
      {"entity declaration", "listInteractions",
       "<!DOCTYPE x [<!ENTITY a \"b\">]>" + kEnv + "<lk:listInteractionsResponse/>" + kEnd, TElsStatus::NoReply, "",
       "not XML"},
      {"SOAP 1.1", "listInteractions",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body/></s:Envelope>",
       TElsStatus::NoReply, "", "SOAP 1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TElsReply reply = ReadElsReply(c.operation, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.text;
    EXPECT_EQ(reply.code, c.code);
    EXPECT_NE(reply.text.find(c.textPart), std::string::npos) << reply.text;
  }
  // The two-interaction case is read again to check what was parsed out of it, not only the
  // status.
  const TElsReply two = ReadElsReply(cases[0].operation, cases[0].body);
  ASSERT_EQ(two.interactions.size(), 2u);
  EXPECT_EQ(two.interactions[0].serviceEndpoint, "https://e.example/smd");
  ASSERT_EQ(two.interactions[0].certRefs.size(), 1u);
  EXPECT_EQ(two.interactions[0].certRefs[0].type, "urn:t");
  // cases[2] is the valid case, so isValid must come back true.
  EXPECT_TRUE(ReadElsReply(cases[2].operation, cases[2].body).isValid);
}

// The request bodies validate against the published schemas (when xmllint
// and the schemas are at hand), with text that needs escaping.
TEST(ElsRequest, BodiesValidateAgainstThePublishedSchemas) {
  // Schemas are found relative to the source tree. The test skips rather than fails when they or
  // xmllint are absent, since command -v exits non-zero for an unknown command.
  const std::string schemas = std::string(VELORA_SOURCE_DIR) + "/../shared/schemas/els/svc/";
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint missing";
  if (!FileExists(schemas + "els-Lookup-2010.xsd")) GTEST_SKIP() << "ELS schemas missing in " << schemas;
  test::ScopedHome home;
  // The category, endpoint and certificate text hold & and <, so a body only validates if these
  // are escaped.
  TElsInteraction i{ElsTarget("8003621234567892"), "urn:a&b", kElsDeliverInterface, "https://x.example/smd?a=1&b=<2>",
                    ElsTarget("8003621234567892"), {{kElsKeyEncipherUse, kElsPemCertType, "-----BEGIN & <x>"}}};
  // List and validate bodies are checked against the Lookup schema, and add and remove bodies
  // against the Publish schema.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"els-Lookup-2010.xsd", ElsListInteractionsBody(i.target, {"urn:one", "urn:two"}, {kElsDeliverInterface})},
      {"els-Lookup-2010.xsd", ElsInteractionBody("validateInteraction", i)},
      {"els-Publish-2010.xsd", ElsInteractionBody("addInteraction", i)},
      {"els-Publish-2010.xsd", ElsInteractionBody("removeInteraction", i)},
  };
  for (const auto& [schema, body] : bodies) {
    // Every body is written to the same file in the scoped home, overwriting the one before.
    const std::string file = home.path() + "body.xml";
    test::WriteFile(file, body);
    // --nonet keeps xmllint from fetching anything over the network. Exit status 0 means the body
    // validated, and the body is printed on failure.
    EXPECT_EQ(std::system(("xmllint --noout --nonet --schema " + schemas + schema + " " + file +
                           " >/dev/null 2>&1").c_str()),
              0)
        << body;
  }
}

// Only a stem that is exactly a valid sixteen-digit HPI-O names a recipient; any other stem yields
// an empty string.
TEST(ElsRecipient, AFileNameStemThatIsAnHpioNamesTheRecipient) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/out/8003621234567892_result.hl7", "8003621234567892"},
      {"/out/8003621234567893_result.hl7", ""},   // wrong check digit
      {"/out/8003601234567892_result.hl7", ""},   // an IHI-style number, not an HPI-O
      {"/out/800362123456789_result.hl7", ""},    // 15 digits
      {"/out/lab@sunrise.example_result.hl7", ""},
      {"/out/8003621234567892x_result.hl7", ""},
  };
  for (const auto& [file, hpio] : cases) EXPECT_EQ(RecipientHPIOOfFile(file), hpio) << file;
}

}  // namespace
}  // namespace velora

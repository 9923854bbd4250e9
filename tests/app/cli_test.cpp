// The command line as a user runs it: the built `velora` program.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "common/version.h"
#include "support.h"

namespace {

using velora::test::RunResult;
using velora::test::Velora;

TEST(CommandLine, ExitCodesOfHpioCheck) {
  struct Case {
    const char* args;
    int exitCode;
    const char* says;
  } cases[] = {
      {"hpio-check 8003621234567892", 0, "valid HPI-O"},
      {"hpio-check 8003621234567893", 1, "invalid"},
      {"hpio-check", 2, "expected one NUMBER"},
      {"no-such-command", 2, "unknown command"},
      {"--version", 0, "velora "},
      {"hpio-check --help", 0, "usage: velora hpio-check"},
  };
  for (const auto& c : cases) {
    RunResult r = Velora(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
  }
}

// One version text, from the build's project version, with the platform; the
// help names it too.
TEST(CommandLine, VersionNamesTheBuildsVersionAndPlatform) {
  const std::string expected = std::string("velora ") + VELORA_PRODUCT_VERSION + " (Linux x86_64)";
  for (const char* args : {"--version", "version"}) {
    RunResult r = Velora(args);
    EXPECT_EQ(r.exitCode, 0) << args;
    EXPECT_EQ(r.output, expected + "\n") << args;
  }
  EXPECT_NE(Velora("help").output.find(expected + " - Secure Message Delivery node"), std::string::npos);
  // A release number, never the desktop program's "3.01".
  EXPECT_TRUE(std::regex_match(VELORA_PRODUCT_VERSION, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)")));
}

TEST(CommandLine, DemoStartsTwoOrganisationsAndDeliversTheSampleIntact) {
  RunResult r = Velora("demo");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Welcome to VELORA SMD " VELORA_PRODUCT_VERSION " (Linux x86_64)"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("You have the following Profiles: harbour.yri sunrise.yri "), std::string::npos);
  EXPECT_NE(r.output.find("SIGNER.IDENTIFIER=8003621234567892"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("matches the document byte for byte"), std::string::npos) << r.output;
  // The last step finds the receiver at the ELS double, unless it cannot run here.
  if (r.output.find("skipped: the ELS double") == std::string::npos) {
    EXPECT_NE(r.output.find("HPI-O 8003629900000015 found at the ELS"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("delivered at harbour: 2 results"), std::string::npos) << r.output;
  }
}

// The password of a PKCS#12 file reaches a command by any of its three
// sources; an unreadable password file is a clear failure.
TEST(CommandLine, PasswordFromOptionFileOrEnvironment) {
  velora::test::TempDir dir;
  const std::string p12 = velora::test::SharedTestPki() + "sunrise.sign.p12";
  velora::test::WriteFile(dir.file("crlf"), "test\r\nsecond line\n");
  velora::test::WriteFile(dir.file("wrong"), "nope\n");
  struct Case {
    std::string args;
    int exitCode;
    const char* says;
  } cases[] = {
      {"cert-info " + p12 + " --password test", 0, "Private key: yes"},
      {"cert-info " + p12 + " --password-file " + dir.file("crlf"), 0, "Private key: yes"},
      {"VELORA_PASSWORD=test", 0, "Private key: yes"},
      {"cert-info " + p12 + " --password-file " + dir.file("wrong"), 1, "cert-info"},
      {"cert-info " + p12 + " --password-file " + dir.file("absent"), 1, "cannot read password file"},
      {"cert-info --help", 0, "VELORA_PASSWORD"},
  };
  for (auto& c : cases) {
    if (c.args == "VELORA_PASSWORD=test") {
      ::setenv("VELORA_PASSWORD", "test", 1);
      c.args = "cert-info " + p12;
    }
    RunResult r = Velora(c.args);
    ::unsetenv("VELORA_PASSWORD");
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
  }
}

}  // namespace

// seal and unseal as a user runs them: the payload comes back byte for byte,
// and a message that is not accepted leaves neither the output nor a part of it.
// make-test-pki names the built-in test password, never one it was given
// (by option, file or environment), and the files open with the given one.
TEST(CommandLine, MakeTestPkiNeverPrintsAGivenPassword) {
  velora::test::TempDir dir;
  velora::test::WriteFile(dir.file("password"), "Kept-Secret-41\n");
  RunResult byFile = Velora("make-test-pki " + dir.file("byfile") + " --password-file " + dir.file("password"));
  ASSERT_EQ(byFile.exitCode, 0) << byFile.output;
  EXPECT_EQ(byFile.output.find("Kept-Secret-41"), std::string::npos) << byFile.output;
  EXPECT_NE(byFile.output.find("password as given"), std::string::npos) << byFile.output;
  RunResult opened = Velora("cert-info " + dir.file("byfile") + "/harbour.sign.p12 --password Kept-Secret-41");
  EXPECT_EQ(opened.exitCode, 0) << opened.output;
  RunResult byOption = Velora("make-test-pki " + dir.file("byoption") + " --password Other-Secret-42");
  ASSERT_EQ(byOption.exitCode, 0) << byOption.output;
  EXPECT_EQ(byOption.output.find("Other-Secret-42"), std::string::npos) << byOption.output;
  RunResult builtIn = Velora("make-test-pki " + dir.file("builtin"));
  ASSERT_EQ(builtIn.exitCode, 0) << builtIn.output;
  EXPECT_NE(builtIn.output.find("(password \"test\")"), std::string::npos) << builtIn.output;
}

TEST(CommandLine, SealAndUnsealRoundTripAndARefusalLeavesNoFile) {
  velora::test::TempDir dir;
  const std::string pki = velora::test::SharedTestPki();
  std::string payload;
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>((i * 131) & 0xFF);
  velora::test::WriteFile(dir.file("payload.bin"), payload);
  RunResult sealed = Velora("seal --payload " + dir.file("payload.bin") + " --sign-p12 " + pki +
                            "sunrise.sign.p12 --password test --recipient-cert " + pki + "harbour.enc.pem --out " +
                            dir.file("sealed.xml"));
  ASSERT_EQ(sealed.exitCode, 0) << sealed.output;
  const std::string unseal = "unseal --enc-p12 " + pki + "harbour.enc.p12 --password test --trust " + pki + "ca.pem";
  RunResult opened = Velora(unseal + " --in " + dir.file("sealed.xml") + " --out " + dir.file("opened.bin"));
  ASSERT_EQ(opened.exitCode, 0) << opened.output;
  EXPECT_NE(opened.output.find("PayLoad=smd:Message"), std::string::npos) << opened.output;
  EXPECT_TRUE(velora::test::ReadFile(dir.file("opened.bin")) == payload);

  std::string damaged = velora::test::ReadFile(dir.file("sealed.xml"));
  const size_t at = damaged.rfind("</xenc:CipherValue>") - 10;
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  velora::test::WriteFile(dir.file("damaged.xml"), damaged);
  RunResult refused = Velora(unseal + " --in " + dir.file("damaged.xml") + " --out " + dir.file("refused.bin"));
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file(""))) {
    ++files;
    EXPECT_EQ(entry.path().filename().string().find("refused"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(files, 4u);
}

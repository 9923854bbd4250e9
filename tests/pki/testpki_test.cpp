#include "pki/testpki.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velora {
namespace {

TEST(TestPki, OrganisationFromCommandLineText) {
  TestOrganisation org = TestOrganisationFromText("Bay View Clinic:8003629900000015");
  EXPECT_EQ(org.name, "Bay View Clinic");
  EXPECT_EQ(org.hpio, "8003629900000015");
  EXPECT_EQ(org.mailbox, "bay");
  EXPECT_EQ(TestOrganisationFromText("St. Mary's-North : 8003621234567892").mailbox, "st");
  for (const char* bad : {"No colon 8003621234567892", "Clinic:80036212345", ":8003621234567892",
                          "Clinic:80036212345678x2"}) {
    EXPECT_THROW(TestOrganisationFromText(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace velora

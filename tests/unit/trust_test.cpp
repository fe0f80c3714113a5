// Which bundle and folder of authorities a POSIX build trusts, for the machines it meets.
#include <gtest/gtest.h>

#include <set>

#include "platform/trust_choice.h"

using namespace dravo::platform;

namespace {

// One machine: the two variables, the files and folders that exist on it, and the choice expected.
// An empty variable stands for one that is not set.
struct Case {
  const char* what;
  std::string fileVariable, dirVariable;
  std::set<std::string> files, folders;  // what exists
  std::string caFile, caDir;
  // True when no bundle was found and neither variable was given. SSL_CERT_DIR alone keeps it
  // false although caFile stays empty.
  bool noBundle;
};

// Where several exist, the order of preference decides: the rows put this one before kAlpine,
// kRhel before kExtracted, and kExtracted before kAlpine.
const std::string kDeb = "/etc/ssl/certs/ca-certificates.crt";
const std::string kRhel = "/etc/pki/tls/certs/ca-bundle.crt";
const std::string kSuse = "/etc/ssl/ca-bundle.pem";
const std::string kExtracted = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
const std::string kAlpine = "/etc/ssl/cert.pem";
const std::string kFolder = "/etc/ssl/certs";

// A variable replaces its own half of the choice and leaves the other to the search: with
// SSL_CERT_FILE set, the folder is still looked for.
TEST(Trust, ChoiceByVariablesAndWhatExists) {
  const Case cases[] = {
      {"Debian: bundle and folder", "", "", {kDeb, kAlpine}, {kFolder}, kDeb, kFolder, false},
      {"RHEL", "", "", {kRhel, kExtracted}, {}, kRhel, "", false},
      {"SUSE", "", "", {kSuse}, {}, kSuse, "", false},
      {"the extracted store alone", "", "", {kExtracted, kAlpine}, {}, kExtracted, "", false},
      {"Alpine without ca-certificates", "", "", {kAlpine}, {kFolder}, kAlpine, kFolder, false},
      {"a folder alone", "", "", {}, {kFolder}, "", kFolder, true},
      {"nothing: the failure names the first place", "", "", {}, {}, kDeb, "", true},
      {"a bundle's name that is a folder is passed over", "", "", {kRhel}, {kDeb}, kRhel, "", false},
      {"SSL_CERT_FILE stands for the bundle", "/my/ca.pem", "", {kDeb}, {kFolder}, "/my/ca.pem", kFolder, false},
      {"SSL_CERT_FILE is taken as it is, existing or not", "/no/such.pem", "", {}, {}, "/no/such.pem", "", false},
      {"SSL_CERT_DIR stands for the folder", "", "/a:/b", {kDeb}, {kFolder}, kDeb, "/a:/b", false},
      {"SSL_CERT_DIR with no bundle found", "", "/a", {}, {}, "", "/a", false},
      {"both variables", "/f.pem", "/d", {kDeb}, {kFolder}, "/f.pem", "/d", false},
  };
  for (const Case& c : cases) {
    // Both questions about the disk are answered from the row's sets, so the result does not
    // depend on the machine that runs the test. Files and folders are asked for separately, which
    // lets a folder with a bundle's name be passed over.
    const TrustLocations t = chooseTrust(
        c.fileVariable, c.dirVariable, [&](const std::string& p) { return c.files.count(p) > 0; },
        [&](const std::string& p) { return c.folders.count(p) > 0; });
    EXPECT_EQ(t.caFile, c.caFile) << c.what;
    EXPECT_EQ(t.caDir, c.caDir) << c.what;
    EXPECT_EQ(t.noBundle, c.noBundle) << c.what;
  }
}

}  // namespace

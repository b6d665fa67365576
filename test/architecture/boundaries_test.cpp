/*
 * Tries the include rules on small made-up trees, then applies them to the real source tree. The
 * made-up trees pair allowed includes with forbidden ones, so a rule that is too strict fails as
 * surely as one that is too lax. The last test is the one that guards the project: it reads the
 * tree named by LANTORA_SOURCE_DIR and expects no violation and no cycle.
 */
#include "test/architecture/boundaries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace lantora::architecture {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(Boundaries, RulesOnSmallTrees) {
  std::vector<SourceFile> files = {
      // platform -> platform, test support, system: fine
      {"internal/platform/oidc/rp.cpp",
       "#include \"internal/platform/jose/jose.h\"\n#include <string>\n#include \"test/support/x.h\"\n"},
      // platform -> daemon package
      {"internal/platform/cel/cel_test.cpp", "  #  include \"internal/oauth2/lantora/context.h\"\n"},
      // private header used in its own folder and a subfolder: fine
      {"internal/httpserver/conn.cpp", "#include \"internal/httpserver/server_impl.h\"\n"},
      {"internal/httpserver/h2/frames.cpp", "#include \"internal/httpserver/detail/buffers.h\"\n"},
      {"internal/platform/oidc/verifier.cpp", "#include \"internal/platform/oidc/internal.h\"\n"},
      // a header whose folder is merely called internal is public
      {"cmd/lantora/main.cpp", "#include \"internal/oauth2/lantora/context.h\"\n"},
      // private headers used from elsewhere
      {"internal/httphandler/router.cpp", "#include \"internal/httpserver/server_impl.h\"\n"},
      {"test/e2e/login_test.cpp", "#include \"internal/httpserver/detail/buffers.h\"\n"},
      {"internal/oauth2/client.cpp", "#include \"internal/platform/oidc/internal.h\"\n"},
      {"test/integration/ssf_test.cpp", "#include \"internal/ssf/receiver_internal.h\"\n"},
  };
  auto got = Violations(files);
  // Lines come in the order of the files, which the indexes below rely on; a wrong count stops the
  // test before they are used.
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  EXPECT_THAT(got[0], HasSubstr("internal/platform/cel/cel_test.cpp: includes \"internal/oauth2/lantora/context.h\""));
  EXPECT_THAT(got[1], HasSubstr("internal/httphandler/router.cpp: includes \"internal/httpserver/server_impl.h\""));
  EXPECT_THAT(got[2], HasSubstr("test/e2e/login_test.cpp: includes \"internal/httpserver/detail/buffers.h\""));
  EXPECT_THAT(got[3], HasSubstr("internal/oauth2/client.cpp: includes \"internal/platform/oidc/internal.h\""));
  EXPECT_THAT(got[4], HasSubstr("test/integration/ssf_test.cpp: includes \"internal/ssf/receiver_internal.h\""));
}

TEST(Boundaries, PackageCycles) {
  std::vector<SourceFile> acyclic = {
      // two libraries in one folder: the one that registers a subfolder's and the one it uses
      {"internal/oauth2/providers/CMakeLists.txt",
       "lantora_library(oauth2_provider SOURCES provider.cpp\n  DEPS x)\n"
       "lantora_library(oauth2_providers SOURCES providers.cpp DEPS oauth2_provider)\n"},
      {"internal/oauth2/providers/providers.cpp", "#include \"internal/oauth2/providers/generic/generic.h\"\n"},
      {"internal/oauth2/providers/generic/generic.h", "#include \"internal/oauth2/providers/provider.h\"\n"},
      {"internal/daemon/daemon.cpp", "#include \"internal/oauth2/client.h\"\n#include \"internal/openvpn/client.h\"\n"},
      {"internal/oauth2/client.cpp",
       "#include \"internal/openvpn/client.h\"\n#include \"internal/oauth2/types/types.h\"\n"},
      {"internal/openvpn/client.h",
       "#include \"internal/oauth2/types/types.h\"\n#include \"internal/openvpn/conn.h\"\n"},
      // tests may reach up
      {"internal/openvpn/client_test.cpp", "#include \"internal/oauth2/client.h\"\n"},
  };
  // Skipping tests matters here: client_test.cpp would otherwise add internal/openvpn ->
  // internal/oauth2 and close a circle with client.cpp.
  EXPECT_EQ(PackageCycle(acyclic), "");
  std::vector<SourceFile> cyclic = acyclic;
  cyclic.push_back({"internal/oauth2/types/types.cpp", "#include \"internal/daemon/daemon.h\"\n"});
  // The search starts at the alphabetically first library, internal/daemon, and tries
  // internal/oauth2 before internal/openvpn. The circle through openvpn exists too but isn't
  // reached.
  EXPECT_EQ(PackageCycle(cyclic), "internal/daemon -> internal/oauth2 -> internal/oauth2/types -> internal/daemon");
  cyclic = acyclic;
  // Both headers sit in one folder, yet this is an edge between libraries: provider.h goes with
  // provider.cpp in oauth2_provider, providers.h with providers.cpp in oauth2_providers.
  cyclic.push_back({"internal/oauth2/providers/provider.h", "#include \"internal/oauth2/providers/providers.h\"\n"});
  EXPECT_EQ(
      PackageCycle(cyclic),
      "internal/oauth2/providers/generic -> oauth2_provider -> oauth2_providers -> internal/oauth2/providers/generic");
}

TEST(Boundaries, SourceTreeKeepsThem) {
  const char* root = std::getenv("LANTORA_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "LANTORA_SOURCE_DIR names the source tree";
  auto files = ReadTree(root, {"internal", "cmd", "test", "bench", "fuzz"});
  // ReadTree skips folders it can't find, so with a wrong root both checks below would pass on an
  // empty list.
  ASSERT_GT(files.size(), 100u) << "the source tree was not found under " << root;
  // This file is scanned as well. Its sample includes do no harm because they stand inside string
  // literals, on lines that don't begin with '#'.
  EXPECT_THAT(Violations(files), IsEmpty());
  EXPECT_EQ(PackageCycle(files), "") << "packages depend on each other in a circle";
}

}  // namespace
}  // namespace lantora::architecture

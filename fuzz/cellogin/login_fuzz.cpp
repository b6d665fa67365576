// Parse, check and evaluate an arbitrary login expression in the daemon's
// environment. The first byte picks the required result type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/oauth2/cel.h"

namespace {

namespace o2 = lantora::oauth2;
namespace cel = lantora::platform::cel;
namespace st8 = lantora::state;

// Fixed login data for expressions to read. The claims mix strings, a list, a fraction and a
// nested object with null, so that different value kinds can be reached.
struct Fixture {
  o2::types::UserInfo user;
  ::lantora::state::State state;
  o2::types::Tokens tokens;
  Fixture() {
    user.Subject = "s";
    user.Email = "alice@example.com";
    user.Username = "alice";
    user.Groups = std::vector<std::string>{"vpn-users", "dev"};
    state.IPAddr = "192.0.2.7";
    state.Client.CommonName = "laptop";
    auto claims = std::make_shared<o2::idtoken::Claims>();
    (void)claims->UnmarshalJSON(R"({"sub":"s","ipaddr":"192.0.2.7","amr":["mfa"],"n":1.5,"o":{"k":[null,true]}})");
    tokens.IDTokenClaims = claims;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and const, so one input cannot change the data the next one sees.
  static const Fixture f;
  // An empty input has no type byte, and size - 1 below would wrap around.
  if (size == 0) return 0;
  // The remainder by 3 selects the type: byte 7 gives 1 and so a string, byte 9 gives 0 and so a
  // boolean.
  cel::Type required = data[0] % 3 == 0   ? cel::Type::Bool()
                       : data[0] % 3 == 1 ? cel::Type::String()
                                          : cel::Type::List(cel::Type::String());
  std::string_view expr(reinterpret_cast<const char*>(data + 1), size - 1);
  auto program = o2::compileCELProgram(expr, required);
  if (!program) return 0;
  auto v = o2::CELPrograms::evalCEL(*program, o2::types::AuthMode::Interactive, &f.tokens, f.state, f.user);
  // Formatting the result walks the whole value, so its contents are exercised too.
  if (v) (void)v->DebugString();
  (void)o2::usernameUnsafe(expr);
  return 0;
}

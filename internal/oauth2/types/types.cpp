/*
 * Gives the login mode as text; anything but Interactive reads "non-interactive".
 */
#include "internal/oauth2/types/types.h"

namespace lantora::oauth2::types {

std::string_view AuthModeText(AuthMode mode) {
  return mode == AuthMode::Interactive ? "interactive" : "non-interactive";
}

}  // namespace lantora::oauth2::types

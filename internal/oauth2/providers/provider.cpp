#include "internal/oauth2/providers/provider.h"

namespace lantora::oauth2::providers {

const Error& ErrMissingClaim() {
  static const Error err = Error::New("missing claim");
  return err;
}

const Error& ErrMissingRequiredGroup() {
  static const Error err = Error::New("missing required group");
  return err;
}

const Error& ErrInvalidClaimType() {
  static const Error err = Error::New("invalid claim type");
  return err;
}

}  // namespace lantora::oauth2::providers

/*
 * Builds errors as shared immutable nodes that keep their causes, so that Is can search the whole
 * tree by identity instead of by text.
 */
#include "internal/platform/errors/error.h"

namespace lantora {

Error Error::New(std::string text) { return Wrapping(std::move(text), {}); }

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->causes = std::move(causes);
  return Error(std::move(impl));
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  return Error::Wrapping(fmt::format("{}: {}", prefix, cause.Text()), {cause});
}

Error Join(std::vector<Error> errs) {
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += '\n';
    text += errs[i].Text();
  }
  // errs is moved only after the loop has read its texts; an empty list gives an error with empty
  // text and no causes.
  return Error::Wrapping(std::move(text), std::move(errs));
}

}  // namespace lantora

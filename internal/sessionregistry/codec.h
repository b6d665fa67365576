// The text form of saved registry entries, for keeping them outside the
// process (a shared store, a snapshot file): a JSON object per entry.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/sessionregistry/registry.h"

namespace lantora::sessionregistry {

std::string EncodeSaved(const Saved& saved);
// Refuses anything EncodeSaved did not write: unknown or missing members,
// wrong types, a connected entry with an expiry or a dormant one without a
// session ID.
Result<Saved> DecodeSaved(std::string_view text);

// A JSON array of EncodeSaved objects, and back.
std::string EncodeSavedList(std::span<const Saved> saved);
Result<std::vector<Saved>> DecodeSavedList(std::string_view text);

}  // namespace lantora::sessionregistry

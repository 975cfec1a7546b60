// The answer: the compact JSON array of features, members in their fixed order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records.h"

namespace tonescan {

// None when a value cannot be encoded (a number that is not finite).
std::optional<std::string> encodeFeatures(const std::vector<Feature>& features);

}  // namespace tonescan

// The answer: the compact JSON array of results, members in their fixed order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records.h"

namespace figurecontrast {

// None when a value cannot be encoded (a number that is not finite).
std::optional<std::string> encodeResults(const std::vector<Result>& results);

}  // namespace figurecontrast

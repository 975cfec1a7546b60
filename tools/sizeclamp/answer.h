// The answer: one compact JSON array of results, in manifest order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clamp.h"

std::optional<std::string> encodeAnswer(const std::vector<Result>& results);

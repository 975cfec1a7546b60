// The vision models by logical name, from the one model table (scripts/models/models.tsv) that
// also drives their installation.
#pragma once

#include <string_view>

#include "vision/model_rows.h"

namespace lb::vision {

// The row of a logical name ("face-detector"), or nullptr when the table has none.
constexpr const ModelEntry* findModel(std::string_view name) {
    for (const ModelEntry& row : kModelRows) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

}  // namespace lb::vision

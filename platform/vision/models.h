// Where the vision models of the model table (vision/model_table.h, made from
// scripts/models/models.tsv) are found and which precision each runs in. The files live in
// <executable dir>/../share/lightbox/models, the same shape in the build tree (build/bin,
// build/share/lightbox/models) and in an install.
#pragma once

#include <optional>
#include <string>

#include "vision/model_table.h"
#include "vision/net_runner.h"

namespace lb::vision {

// The entry of a logical model name; none for a name the table does not know.
std::optional<ModelEntry> modelEntry(const std::string& name);

// Full path of an installed model file (it may not exist).
std::string modelPath(const std::string& fileName);

// The precision a model runs in on this CPU (defaultPrecision(), unless the model stays fp32).
Precision modelPrecision(const ModelEntry& entry);

}  // namespace lb::vision

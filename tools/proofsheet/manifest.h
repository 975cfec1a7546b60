// The proofsheet manifest and its tokens.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

struct Tile {
    std::string token;
    std::string path;
};

struct Manifest {
    std::string title;
    std::vector<Tile> items;
    bool detail = false;
};

// Reads and decodes the manifest file; an error with a one-line description.
lb::Result<Manifest> readManifest(const std::string& path);

// F or P, a positive number without leading zero, a hyphen and exactly two digits. A trailing
// line feed is not accepted: it would end up drawn in the caption.
bool isValidToken(const std::string& token);

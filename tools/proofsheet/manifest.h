// The proofsheet manifest and its tokens.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct Tile {
    std::string token;
    std::string path;
};

struct Manifest {
    std::string title;
    std::vector<Tile> items;
    bool detail = false;
};

// Reads and decodes the manifest file; none with a one-line description in `error`.
std::optional<Manifest> readManifest(const std::string& path, std::string& error);

// F or P, a positive number without leading zero, a hyphen and exactly two digits. A trailing
// line feed is not accepted: it would end up drawn in the caption.
bool isValidToken(const std::string& token);

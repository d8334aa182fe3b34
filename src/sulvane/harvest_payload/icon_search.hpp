// The native halves of desktop icon resolution: telling an image by its
// leading bytes, and searching an icon folder the way "find DIR -type f |
// grep NAME" does, without a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace harvest_payload {

// True when the file's first 32 bytes carry one of the signatures the
// interpreter's image sniffing knows (SGI, GIF, PBM/PGM/PPM, TIFF, Sun
// raster, X bitmap, JPEG, BMP, PNG, WebP, OpenEXR). A file that cannot be
// opened or read, or is no regular file, is no image.
bool sniffs_as_image(const std::string &path);

// The regular files under `root` (links not followed) whose path matches the
// basic regular expression `pattern` anywhere, in the order find lists
// them. Empty when nothing matches; nullopt when grep would fail: an empty
// or invalid pattern.
std::optional<std::vector<std::string>> find_matching_files(const std::string &root, const std::string &pattern);

}  // namespace harvest_payload

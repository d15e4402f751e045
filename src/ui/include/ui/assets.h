#pragma once
// The page's files, stored gzip-compressed inside the program.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvalis::assets {

struct Entry {
  std::string_view name;  // stored name, e.g. "static/index.js"
  std::basic_string_view<unsigned char> gzipped;
  std::size_t unpackedSize;
};

// Unpacked bytes of a stored file ("static/index.js"; backslashes count as
// slashes); fails when there is no such file or it does not unpack.
Result<std::string> Asset(std::string_view name);

// The stored entry of a file (same names as Asset), or nullptr when there
// is none or its data does not unpack to its size. Checked once per entry.
const Entry* StoredFile(std::string_view name);

// Names of the entries of a stored folder ("static"), sorted; fails when
// there is no such folder.
Result<std::vector<std::string>> AssetDir(std::string_view name);

}  // namespace orvalis::assets

namespace orvalis::assets_data {
// Generated at build time (scripts/embed_assets.cmake).
const std::vector<assets::Entry>& entries();
}  // namespace orvalis::assets_data

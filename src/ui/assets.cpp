/*
 * Finds names in the program's table of compressed entries and unpacks them with zlib. Asset
 * returns unpacked bytes, StoredFile returns the compressed entry once a trial unpacking has
 * succeeded, and AssetDir derives folders from the prefixes of the stored names. The state that
 * changes here is StoredFile's map of verdicts, kept under its own mutex.
 */
#include "ui/assets.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace orvalis::assets {
namespace {

std::string canonical(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

Result<std::string> gunzip(const Entry& e) {
  z_stream zs{};
  // 16 + MAX_WBITS: expect a gzip header, not a bare zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("inflate init failed");
  // The buffer has exactly the recorded size. A stream that needs more room can't reach
  // Z_STREAM_END, and one that ends early fails the comparison with produced.
  std::string out(e.unpackedSize, '\0');
  zs.next_in = const_cast<Bytef*>(e.gzipped.data());
  zs.avail_in = static_cast<uInt>(e.gzipped.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  std::size_t produced = zs.total_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || produced != e.unpackedSize) return fail("corrupt data");
  return out;
}

}  // namespace

Result<std::string> Asset(std::string_view name) {
  std::string want = canonical(name);
  for (const Entry& e : assets_data::entries()) {
    if (e.name != want) continue;
    auto data = gunzip(e);
    if (!data) return fail("asset " + want + " can't be read: " + data.error());
    return data;
  }
  return fail("asset " + want + " not found");
}

const Entry* StoredFile(std::string_view name) {
  static std::mutex mu;
  static std::map<const Entry*, bool> intact;  // guarded by mu
  std::string want = canonical(name);
  for (const Entry& e : assets_data::entries()) {
    if (e.name != want) continue;
    std::lock_guard lock(mu);
    // The lock is held through the first unpacking, so a second thread asking for the same entry
    // waits for the verdict and doesn't read the provisional false.
    auto [it, fresh] = intact.emplace(&e, false);
    if (fresh) it->second = gunzip(e).ok();
    return it->second ? &e : nullptr;
  }
  return nullptr;
}

Result<std::vector<std::string>> AssetDir(std::string_view name) {
  std::string dir = canonical(name);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // The added slash keeps "static" from matching "static2/a.js". An empty name gives an empty
  // prefix and lists the top level.
  std::string prefix = dir.empty() ? "" : dir + "/";
  std::vector<std::string> out;
  for (const Entry& e : assets_data::entries()) {
    if (e.name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = e.name.substr(prefix.size());
    // "static/img/a.png" and "static/img/b.png" both give "img" for the folder "static", which is
    // listed once.
    std::string child(rest.substr(0, rest.find('/')));
    if (!child.empty() && std::find(out.begin(), out.end(), child) == out.end()) out.push_back(child);
  }
  if (out.empty()) return fail("asset folder " + dir + " not found");
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvalis::assets

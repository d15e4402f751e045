#include "ui/assets.h"

namespace orvalis::assets {

bool Asset(std::string_view, std::string&, std::string& err) {
  err = "not built yet";
  return false;
}

bool AssetDir(std::string_view, std::vector<std::string>&, std::string& err) {
  err = "not built yet";
  return false;
}

}  // namespace orvalis::assets

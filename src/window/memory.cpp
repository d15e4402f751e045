#include "window/memory.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log.h"

namespace orvalis::window {
namespace {

constexpr int kMinSide = 200;
constexpr int kMaxSide = 20000;
constexpr int kMaxOffset = 100000;  // far beyond any screen, short of overflow

template <class T>
std::optional<T> field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->get<bool>();
  } else if constexpr (std::is_same_v<T, int>) {
    if (it->is_number_integer()) {
      auto v = it->get<long long>();
      if (v >= -kMaxOffset && v <= kMaxOffset) return static_cast<int>(v);
    }
  } else {
    if (it->is_number()) return it->get<double>();
  }
  return std::nullopt;
}

}  // namespace

double ZoomStep(double zoom, int direction) {
  if (direction == 0) return 1.0;
  // The nearest step first, so that a zoom kept from another table of steps
  // moves on from where it is.
  const auto* nearest = std::min_element(std::begin(kZoomSteps), std::end(kZoomSteps),
                                         [zoom](double a, double b) { return std::abs(a - zoom) < std::abs(b - zoom); });
  std::ptrdiff_t at = nearest - std::begin(kZoomSteps);
  if (direction > 0 && *nearest <= zoom + 1e-9) ++at;
  if (direction < 0 && *nearest >= zoom - 1e-9) --at;
  at = std::clamp<std::ptrdiff_t>(at, 0, std::size(kZoomSteps) - 1);
  return kZoomSteps[at];
}

std::string EncodeWindowMemory(const WindowMemory& m) {
  nlohmann::ordered_json j{{"width", m.width}, {"height", m.height}};
  if (m.x && m.y) {
    j["x"] = *m.x;
    j["y"] = *m.y;
  }
  j["maximized"] = m.maximized;
  j["zoom"] = m.zoom;
  return j.dump();
}

std::optional<WindowMemory> DecodeWindowMemory(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  WindowMemory m;
  auto w = field<int>(j, "width");
  auto h = field<int>(j, "height");
  if (w && h && *w >= kMinSide && *w <= kMaxSide && *h >= kMinSide && *h <= kMaxSide) {
    m.width = *w;
    m.height = *h;
  }
  auto x = field<int>(j, "x");
  auto y = field<int>(j, "y");
  if (x && y) {
    m.x = x;
    m.y = y;
  }
  m.maximized = field<bool>(j, "maximized").value_or(false);
  if (auto z = field<double>(j, "zoom"); z && *z >= kZoomSteps[0] && *z <= std::end(kZoomSteps)[-1]) m.zoom = *z;
  return m;
}

std::optional<std::string> WindowMemoryPath() {
  auto dir = folders::UserConfigDir();
  if (!dir) return std::nullopt;
  return files::Join(files::Join(files::Join(*dir, "zorvikhall"), "orvalis"), "window.json");
}

WindowMemory ReadWindowMemory() {
  auto path = WindowMemoryPath();
  if (!path || !files::Exists(*path)) return {};
  auto text = files::ReadAll(*path);
  if (!text) {
    log::Printf("[ui] window: cannot read its size and zoom: %s", text.error().c_str());
    return {};
  }
  auto m = DecodeWindowMemory(*text);
  if (!m) {
    log::Printf("[ui] window: cannot read its size and zoom: %s is not a JSON object", path->c_str());
    return {};
  }
  return *m;
}

void WriteWindowMemory(const WindowMemory& m) {
  auto path = WindowMemoryPath();
  if (!path) return;
  Status written = files::MakeFolders(files::Parent(*path));
  if (written) written = files::ReplaceAtomically(*path, EncodeWindowMemory(m));
  if (!written) log::Printf("[ui] window: cannot keep its size and zoom: %s", written.error().c_str());
}

}  // namespace orvalis::window

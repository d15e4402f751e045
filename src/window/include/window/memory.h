#pragma once
// What the window keeps from one start to the next: its size, its place
// where the system lets a program place its window, whether it was
// maximized, and the page's zoom. In a file of the window's own,
// "window.json" beside cfg.json in the per-user configuration folder,
// never in cfg.json.
//
// Threads: the window's own.

#include <optional>
#include <string>
#include <string_view>

namespace orvalis::window {

struct WindowMemory {
  int width = 0;  // the page's area; 0: nothing kept
  int height = 0;
  std::optional<int> x;  // the frame's top left corner on the screen
  std::optional<int> y;
  bool maximized = false;
  double zoom = 1.0;
};

// The zoom steps of Ctrl + = and Ctrl + -, as a browser has them.
inline constexpr double kZoomSteps[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// The next step up (direction > 0) or down (< 0) from zoom, staying at the
// ends; 1.0 for direction 0.
[[nodiscard]] double ZoomStep(double zoom, int direction);

[[nodiscard]] std::string EncodeWindowMemory(const WindowMemory& m);
// None for anything but a JSON object; a field of the wrong type or out of
// reason (a size below 200 or above 20000 pixels, a zoom off the steps'
// range) is left at its default.
[[nodiscard]] std::optional<WindowMemory> DecodeWindowMemory(std::string_view text);

// The file's path; none when no per-user folder is known.
[[nodiscard]] std::optional<std::string> WindowMemoryPath();
// The kept state, or the defaults (nothing kept) when there is no file or it
// cannot be read; only an unreadable or malformed file is logged.
[[nodiscard]] WindowMemory ReadWindowMemory();
// A failure is only logged: the window opens as specified next time.
void WriteWindowMemory(const WindowMemory& m);

}  // namespace orvalis::window

// The synthetic desktop that the worker shows: a fixed set of displays and a moving test pattern
// on which applied input leaves visible marks (the pointer, pressed buttons, typed text).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "worker/jpeg.hpp"

namespace zelvo::desktop {

struct DisplayInfo {
  std::string_view id;
  std::string_view name;
  std::int32_t left;
  std::int32_t top;
  std::uint32_t width;
  std::uint32_t height;
  bool is_primary;
};

// A 1280x720 primary display and a 1024x768 display to its right.
std::span<const DisplayInfo> synthetic_displays();
const DisplayInfo* find_display(std::string_view id);

enum class MouseButton { left, right, middle };

struct MouseMove {
  float x;  // 0..1 of the display width
  float y;  // 0..1 of the display height
};
struct MouseButtonChange {
  MouseButton button;
  bool down;
};
struct MouseWheel {
  float delta_x;
  float delta_y;
};
struct KeyChange {
  std::uint32_t key_code;  // 1..255
  bool down;
};
struct TextInput {
  std::string text;
};
using InputEvent = std::variant<MouseMove, MouseButtonChange, MouseWheel, KeyChange, TextInput>;

class Scene {
 public:
  // One step of the pattern's own motion.
  void step() { ++phase_; }
  void apply(const InputEvent& event);
  // Lets go of every held button and key; true when something was held.
  bool release_input() {
    const bool held = buttons_ != 0 || last_key_ != 0;
    buttons_ = 0;
    last_key_ = 0;
    return held;
  }

  // The pattern of `display` drawn at `width` x `height` pixels (a scaled view of the display).
  RgbImage render(const DisplayInfo& display, std::uint32_t width, std::uint32_t height,
                  bool show_cursor) const;

  // Text kept on screen: the last typed characters.
  static constexpr std::size_t kShownText = 64;
  const std::string& text() const noexcept { return text_; }

 private:
  std::uint64_t phase_ = 0;
  float pointer_x_ = 0.5F;
  float pointer_y_ = 0.5F;
  unsigned buttons_ = 0;  // bit per MouseButton
  std::int64_t scroll_ = 0;
  std::uint32_t last_key_ = 0;
  std::string text_;
};

}  // namespace zelvo::desktop

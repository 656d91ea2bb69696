/*
 * Draws the synthetic desktop. It has two fixed displays, and a Scene whose state (motion phase,
 * pointer, held buttons, scroll, last key, recent text) is changed by apply and step and drawn by
 * render. render sizes a fresh black image and paints layers through Canvas in a fixed order, each
 * covering the ones before it: colour bands, the two sweeping bars, the key square, the text
 * stripes and the pointer. Canvas clips every rectangle to the image, so a layer that reaches past
 * an edge is drawn only in part.
 */
#include "worker/scene.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace zelvo::desktop {
namespace {

// The second display starts at x 1280, the right edge of the first; only the first is primary.
constexpr std::array<DisplayInfo, 2> kDisplays{{
    {R"(\\.\DISPLAY1)", "Zelvo test display 1", 0, 0, 1280, 720, true},
    {R"(\\.\DISPLAY2)", "Zelvo test display 2", 1280, 0, 1024, 768, false},
}};

struct Rgb {
  std::uint8_t r, g, b;
};

class Canvas {
 public:
  explicit Canvas(RgbImage& image) : image_(image) {}

  // Fills the half-open rectangle [x0,x1) x [y0,y1) after clamping it to the image; x0 >= x1 draws
  // nothing. Signed 64-bit coordinates let negative or past-the-edge values from render clip
  // instead of wrapping.
  void fill(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Rgb c) {
    x0 = std::clamp<std::int64_t>(x0, 0, image_.width);
    x1 = std::clamp<std::int64_t>(x1, 0, image_.width);
    y0 = std::clamp<std::int64_t>(y0, 0, image_.height);
    y1 = std::clamp<std::int64_t>(y1, 0, image_.height);
    for (std::int64_t y = y0; y < y1; ++y) {
      // Row-major packed RGB: the first pixel of the row starts at byte (y * width + x0) * 3.
      std::uint8_t* p =
          image_.pixels.data() +
          (static_cast<std::size_t>(y) * image_.width + static_cast<std::size_t>(x0)) * 3;
      for (std::int64_t x = x0; x < x1; ++x, p += 3) {
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
      }
    }
  }

 private:
  RgbImage& image_;
};

}  // namespace

std::span<const DisplayInfo> synthetic_displays() {
  return kDisplays;
}

const DisplayInfo* find_display(std::string_view id) {
  for (const auto& d : kDisplays)
    if (d.id == id) return &d;
  return nullptr;
}

void Scene::apply(const InputEvent& event) {
  std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MouseMove>) {
          pointer_x_ = e.x;
          pointer_y_ = e.y;
        } else if constexpr (std::is_same_v<T, MouseButtonChange>) {
          // One bit per enum value: left 1, right 2, middle 4.
          const unsigned bit = 1U << static_cast<unsigned>(e.button);
          buttons_ = e.down ? (buttons_ | bit) : (buttons_ & ~bit);
        } else if constexpr (std::is_same_v<T, MouseWheel>) {
          // Only the vertical delta scrolls; lround rounds halves away from zero, so 2.5 adds 3
          // and -2.5 subtracts 3.
          scroll_ += static_cast<std::int64_t>(std::lround(e.delta_y));
        } else if constexpr (std::is_same_v<T, KeyChange>) {
          // Any key release clears the square, even if the key released is not the one shown.
          last_key_ = e.down ? e.key_code : 0;
        } else {
          // The remaining alternative is TextInput.
          text_ += e.text;
          // Keeps only the last 64 bytes: 60 held plus 10 typed gives 70, so the first 6 are
          // erased.
          if (text_.size() > kShownText) text_.erase(0, text_.size() - kShownText);
        }
      },
      event);
}

RgbImage Scene::render(const DisplayInfo& display, std::uint32_t width, std::uint32_t height,
                       bool show_cursor) const {
  RgbImage image{width, height, {}};
  // resize zero-fills, so any pixel no layer covers stays black.
  image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  Canvas canvas(image);
  const std::int64_t w = width;
  const std::int64_t h = height;

  // Background: eight vertical colour bands, tinted per display, shifted by the wheel.
  const std::uint8_t tint = display.is_primary ? 0 : 96;
  for (std::int64_t band = 0; band < 8; ++band) {
    // The double modulo keeps a negative scroll in 0..7. Example: band 0 with scroll -3 gives (-3
    // % 8 + 8) % 8 = 5, shade 160; the largest shade is 7 * 32 = 224.
    const auto shade = static_cast<std::uint8_t>(((band + scroll_) % 8 + 8) % 8 * 32);
    // Band edges use band * w / 8, so the last band ends exactly at w. For w 1280, each band is
    // 160 px wide.
    canvas.fill(band * w / 8, 0, (band + 1) * w / 8, h,
                Rgb{shade, static_cast<std::uint8_t>(255 - shade), tint});
  }
  // The moving part: a white bar sweeping across and a black bar sweeping down.
  const std::int64_t bar = std::max<std::int64_t>(w / 40, 2);
  // The white bar moves 8 px per step and wraps at the width. Example: phase 200 on w 1280 gives
  // 1600 mod 1280 = 320; the bar is max(w / 40, 2) wide, 32 px here.
  const std::int64_t bx = static_cast<std::int64_t>((phase_ * 8) % static_cast<std::uint64_t>(w));
  canvas.fill(bx, 0, bx + bar, h, Rgb{255, 255, 255});
  // The black bar moves 4 px per step and wraps at the height.
  const std::int64_t by = static_cast<std::int64_t>((phase_ * 4) % static_cast<std::uint64_t>(h));
  canvas.fill(0, by, w, by + bar, Rgb{0, 0, 0});

  // The last key held down: a square whose grey level is the key code.
  if (last_key_ != 0) {
    // Decoded key codes are 1..255, so the cast to a grey level loses nothing.
    const auto level = static_cast<std::uint8_t>(last_key_);
    // A square of side 2 * bar, inset one bar from the top-right corner.
    canvas.fill(w - 3 * bar, bar, w - bar, 3 * bar, Rgb{level, level, level});
  }

  // Typed text: one cell per byte along the bottom, its 8 bits as 8 stripes (set bits red).
  const std::int64_t cell = std::max<std::int64_t>(w / static_cast<std::int64_t>(kShownText), 8);
  // Cells are w / 64 wide, with at least 8 px; at w 1280 a cell is 20 px. Below w 512 the 8 px
  // minimum makes later cells run past the right edge, and they are clipped.
  for (std::size_t i = 0; i < text_.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text_[i]);
    const std::int64_t x0 = static_cast<std::int64_t>(i) * cell;
    for (int bit = 0; bit < 8; ++bit) {
      const bool set = (byte >> (7 - bit)) & 1U;
      // Each stripe is cell / 8 tall, with the most significant bit at the top. Ending at x0 +
      // cell - 1 leaves a one-pixel gap between cells.
      canvas.fill(x0, h - cell + bit * cell / 8, x0 + cell - 1, h - cell + (bit + 1) * cell / 8,
                  set ? Rgb{220, 20, 20} : Rgb{240, 240, 240});
    }
  }

  // The pointer: a square, red while any button is held.
  if (show_cursor) {
    // Scaling by w - 1 maps x = 1.0 to the last column, not one past it.
    const std::int64_t px = static_cast<std::int64_t>(pointer_x_ * static_cast<float>(w - 1));
    const std::int64_t py = static_cast<std::int64_t>(pointer_y_ * static_cast<float>(h - 1));
    // The square is 2r + 1 pixels wide, centred on the pointer, with r at least 2; any part past
    // an edge is clipped.
    const std::int64_t r = std::max<std::int64_t>(bar / 2, 2);
    canvas.fill(px - r, py - r, px + r + 1, py + r + 1,
                buttons_ != 0 ? Rgb{255, 0, 0} : Rgb{0, 0, 255});
  }
  return image;
}

}  // namespace zelvo::desktop

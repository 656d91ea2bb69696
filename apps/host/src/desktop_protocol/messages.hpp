// The messages exchanged with the desktop worker: the requests the service writes, the replies
// the worker answers with (and the frame and display records inside them), and the desktop input
// event in its two forms: as a controller sends it and as the worker receives it.
//
// Requests are written as compact JSON with their members in record order. Replies, frames and
// displays are decoded strictly: an object with only the known members (each at most once) or an
// array of the values in record order, surrounding whitespace allowed and nothing else after the
// document. Every decoding failure of a reply is "service_worker_protocol_invalid"; every refused
// controller event is "input_injection_failed".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelvo/common/error.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::desktop_protocol {

// ---- Worker input event (externally tagged: {"Variant":{fields}}) ----

enum class MouseButton { left, right, middle };

struct MouseMove {
  float x = 0;  // 0 to 1 of the display width
  float y = 0;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseButtonDown {
  MouseButton button = MouseButton::left;
  friend bool operator==(const MouseButtonDown&, const MouseButtonDown&) = default;
};
struct MouseButtonUp {
  MouseButton button = MouseButton::left;
  friend bool operator==(const MouseButtonUp&, const MouseButtonUp&) = default;
};
struct MouseWheel {
  float delta_x = 0;
  float delta_y = 0;
  friend bool operator==(const MouseWheel&, const MouseWheel&) = default;
};
struct KeyDown {
  std::uint32_t key_code = 0;  // 1 to 255
  friend bool operator==(const KeyDown&, const KeyDown&) = default;
};
struct KeyUp {
  std::uint32_t key_code = 0;
  friend bool operator==(const KeyUp&, const KeyUp&) = default;
};
struct TextInput {
  std::string text;  // at most 4096 bytes
  friend bool operator==(const TextInput&, const TextInput&) = default;
};

using WorkerInputEvent =
    std::variant<MouseMove, MouseButtonDown, MouseButtonUp, MouseWheel, KeyDown, KeyUp, TextInput>;

inline constexpr std::size_t kMaxTextInputBytes = 4096;
inline constexpr float kMaxWheelDelta = 10000.0f;

// Decodes a controller input event (internally tagged by "type", snake_case tags, no members but
// the variant's own) and checks its values. Any failure: "input_injection_failed".
Result<WorkerInputEvent> convert_input_event(const json::Value& controller_event);

// ---- Requests (service to worker) ----

namespace request {
struct Renew {
  std::string session_id;
  std::uint64_t lease_ms = 0;
  bool input_allowed = false;
};
struct Input {
  std::string session_id;
  WorkerInputEvent event;
  std::optional<std::string> display_id;
  std::optional<std::string> stream_generation;
};
struct Display {
  std::string session_id;
  std::string display_id;
  std::string stream_generation;
};
struct Displays {
  std::string session_id;
};
struct Frame {
  std::string session_id;
  bool force_keyframe = false;
};
struct Profile {
  std::string session_id;
  std::uint32_t max_width = 0;
  std::uint8_t quality = 0;
  std::uint32_t fps = 0;
  bool show_cursor = false;
  std::optional<std::string> display_id;
  std::optional<std::string> stream_generation;
};
struct Release {
  std::string session_id;
};
struct Stop {
  std::string session_id;
};
}  // namespace request

using WorkerRequest =
    std::variant<request::Renew, request::Input, request::Display, request::Displays,
                 request::Frame, request::Profile, request::Release, request::Stop>;

// Replaces `out` with the compact JSON text of the request ("kind" first, then the members in
// record order; absent optional strings as null). Reuses `out`'s storage.
void encode_request(const WorkerRequest& request, std::string& out);
// Appends the worker form of an input event.
void encode_input_event(const WorkerInputEvent& event, json::Writer& writer);

// ---- Replies (worker to service) ----

// The image text of a frame, most of a frame reply (up to 1.8 MB). Decoded from a reply text that
// holds it without escapes, it views that text instead of copying it, and is then valid only while
// that text is: for an exchange, until the next exchange on the same session. Otherwise it holds
// its own copy. Copies of it view the same characters.
class ImageText {
 public:
  ImageText() = default;
  // Copies, like a string.
  ImageText(std::string_view text) : owned_(text) {}  // NOLINT(google-explicit-constructor)
  ImageText(const char* text) : owned_(text) {}       // NOLINT(google-explicit-constructor)

  std::string_view view() const noexcept { return borrowed_ ? lent_ : std::string_view(owned_); }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }
  // True when the characters are viewed in a reply text rather than held.
  bool borrowed() const noexcept { return borrowed_; }

  void borrow(std::string_view text) noexcept {
    lent_ = text;
    borrowed_ = true;
  }
  // Copies `text`, reusing the storage already held.
  void assign(std::string_view text) {
    owned_.assign(text);
    lent_ = {};
    borrowed_ = false;
  }

  friend bool operator==(const ImageText& a, const ImageText& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const ImageText& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::string owned_;
  std::string_view lent_;
  bool borrowed_ = false;
};

struct Frame {
  std::string display_id;
  std::string stream_generation;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t timestamp_ms = 0;
  ImageText jpeg_base64;
  std::optional<std::string> format;
  std::optional<std::uint32_t> screen_width;
  std::optional<std::uint32_t> screen_height;
  std::optional<std::uint32_t> x;
  std::optional<std::uint32_t> y;
  std::optional<std::uint32_t> patch_width;
  std::optional<std::uint32_t> patch_height;
  std::optional<bool> keyframe;
  std::optional<bool> unchanged;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct Display {
  std::string id;
  std::string name;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = false;
  friend bool operator==(const Display&, const Display&) = default;
};

struct Reply {
  std::optional<std::string> error;
  std::optional<Frame> frame;
  std::optional<std::vector<Display>> displays;
  friend bool operator==(const Reply&, const Reply&) = default;
};

// An image text of at least this many bytes that the reply text holds without escapes is viewed
// there, not copied.
inline constexpr std::size_t kBorrowImageFrom = 16'384;

// Decodes one reply text into `out`, reusing the storage `out` already holds (the frame path
// decodes a large image text 25 times a second). A frame's image text may view `text` (see
// `ImageText`), so `text` must outlive the use of `out`'s frame. On failure `out` is left in an
// unspecified but valid state and the result is "service_worker_protocol_invalid".
Status decode_reply(std::string_view text, json::StrictParser& parser, Reply& out);
// One-shot convenience, with the same lifetime rule for `text`.
Result<Reply> decode_reply(std::string_view text);

// The record decoders, for a value already parsed (object or array form). They copy every text.
Status decode_frame(const json::Value& value, Frame& out);
Result<Display> decode_display(const json::Value& value);

}  // namespace zelvo::desktop_protocol

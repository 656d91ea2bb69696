/*
 * Encodes service-to-worker requests as compact JSON, decodes worker replies strictly into records
 * the caller can reuse, and converts controller input events into the worker's input variant.
 * encode_request writes a "kind" and "session_id" head, then the members of each request kind, and
 * hands the nested event to encode_input_event. decode_reply parses with a lending parser and
 * passes the value to decode_reply_into, which uses decode_frame_into and decode_display_into.
 * Each of these builds a RecordView over the object or array form and reads members by table index
 * with the read_* helpers, stopping at the first failure. The parser pointer is passed down so
 * that lent strings can be read. The public record decoders pass null instead, so they copy every
 * text.
 */
#include "desktop_protocol/messages.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

namespace zelvo::desktop_protocol {

namespace {

// ---- Encoding ----

std::string_view button_name(MouseButton b) {
  // The switch covers all three enumerators. The return after it is reached only for a value
  // outside them, which then encodes as "Left".
  switch (b) {
    case MouseButton::left:
      return "Left";
    case MouseButton::right:
      return "Right";
    case MouseButton::middle:
      return "Middle";
  }
  return "Left";
}

// The key is written even when the optional is empty, with a JSON null as its value, so the
// request text has the same members whether or not the value is set.
void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v)
    w.string(*v);
  else
    w.null();
}

// ---- Decoding ----

constexpr std::string_view kProtocolInvalid = code::service_worker_protocol_invalid;

// The members of a record in either form: by name in an object, by position in an array of
// exactly the record's length. Unknown members are refused when the view is made.
class RecordView {
 public:
  // Succeeds for an object whose every key is in `names`, or for an array with exactly N elements,
  // and otherwise returns nullopt. Members missing from an object are allowed here and show up
  // later as nullptr from at(). The view keeps pointers into `value` and `names`, so both must
  // outlive it. The name tables below are static constexpr arrays.
  template <std::size_t N>
  static std::optional<RecordView> of(const json::Value& value,
                                      const std::array<std::string_view, N>& names) {
    RecordView view;
    view.names_ = names.data();
    if (value.is_object()) {
      const auto& object = value.get_object();
      for (const auto& member : object) {
        const std::string_view k(member.key().data(), member.key().size());
        bool known = false;
        for (const auto& name : names) known = known || name == k;
        if (!known) return std::nullopt;
      }
      view.object_ = &object;
      return view;
    }
    // The length must match exactly. A 6-element frame array checked against the 15 frame names is
    // refused.
    if (value.is_array() && value.get_array().size() == N) {
      view.array_ = &value.get_array();
      return view;
    }
    return std::nullopt;
  }

  // The member at `index` of the record's table: nullptr when absent (object form only).
  const json::Value* at(std::size_t index) const {
    // In array form the index is in range, because the size equals N and callers pass only indexes
    // of their own table.
    if (array_ != nullptr) return &(*array_)[index];
    const std::string_view name = names_[index];
    return object_->if_contains(boost::json::string_view(name.data(), name.size()));
  }

 private:
  // After of() succeeds, exactly one of object_ and array_ is set, and at() branches on array_.
  const json::Object* object_ = nullptr;
  const json::Array* array_ = nullptr;
  const std::string_view* names_ = nullptr;
};

// A missing member and an explicit null are treated the same, so {"format":null} decodes like an
// object with no "format".
bool absent(const json::Value* v) {
  return v == nullptr || v->is_null();
}

// The characters of a string value; `parser` (when given) is the one that parsed the document
// and may have lent its larger strings.
std::optional<std::string_view> text_of(const json::StrictParser* parser, const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // The parser can return characters it lent from the original reply text instead of storing them
  // in the value.
  if (parser != nullptr) return parser->text_of(*v);
  return std::string_view(v->get_string().data(), v->get_string().size());
}

bool read_string(const json::StrictParser* parser, const json::Value* v, std::string& out) {
  const auto text = text_of(parser, v);
  if (!text) return false;
  out.assign(*text);
  return true;
}

bool read_optional_string(const json::StrictParser* parser, const json::Value* v,
                          std::optional<std::string>& out) {
  if (absent(v)) {
    out.reset();
    return true;
  }
  // Emplaces only when empty, so a string left in `out` by an earlier decode keeps its storage.
  if (!out) out.emplace();
  return read_string(parser, v, *out);
}

template <class Int>
bool read_int(const json::Value* v, Int& out) {
  if (v == nullptr) return false;
  // The signed path checks the int64 against Int's range. For Display::left (int32), 2147483648 is
  // above the maximum and is refused. The unsigned path does the same with uint64, so
  // "x":4294967296 fails for a uint32 member.
  if constexpr (std::is_signed_v<Int>) {
    const auto i = json::to_int64(*v);
    if (!i || *i < std::numeric_limits<Int>::min() || *i > std::numeric_limits<Int>::max())
      return false;
    out = static_cast<Int>(*i);
  } else {
    const auto u = json::to_uint64(*v);
    if (!u || *u > std::numeric_limits<Int>::max()) return false;
    out = static_cast<Int>(*u);
  }
  return true;
}

template <class Int>
bool read_optional_int(const json::Value* v, std::optional<Int>& out) {
  if (absent(v)) {
    out.reset();
    return true;
  }
  // The value is read into a local first, so `out` is left unchanged when the read fails.
  Int i{};
  if (!read_int(v, i)) return false;
  out = i;
  return true;
}

bool read_bool(const json::Value* v, bool& out) {
  // Only JSON booleans are accepted. The number 1 is refused.
  if (v == nullptr || !v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

bool read_optional_bool(const json::Value* v, std::optional<bool>& out) {
  if (absent(v)) {
    out.reset();
    return true;
  }
  bool b = false;
  if (!read_bool(v, b)) return false;
  out = b;
  return true;
}

// The position of each name is both its index in the array form and the index passed to at() in
// decode_frame_into. Reordering this table changes the accepted layout. Indexes 0 to 5 are
// required and 6 to 14 are optional.
constexpr std::array<std::string_view, 15> kFrameMembers = {"display_id",
                                                            "stream_generation",
                                                            "width",
                                                            "height",
                                                            "timestamp_ms",
                                                            "jpeg_base64",
                                                            "format",
                                                            "screen_width",
                                                            "screen_height",
                                                            "x",
                                                            "y",
                                                            "patch_width",
                                                            "patch_height",
                                                            "keyframe",
                                                            "unchanged"};
// All seven display members are read with the required readers, so is_primary cannot be null.
constexpr std::array<std::string_view, 7> kDisplayMembers = {"id",    "name",   "left",      "top",
                                                             "width", "height", "is_primary"};
// All three reply members are optional.
constexpr std::array<std::string_view, 3> kReplyMembers = {"error", "frame", "displays"};

// A large image text that the parser lent stays a view into the reply text; any other is copied.
bool read_image(const json::StrictParser* parser, const json::Value* v, ImageText& out) {
  const auto text = text_of(parser, v);
  if (!text) return false;
  // A lent string leaves the value's own string empty while text_of returns characters, which is
  // how a lent string is told apart. An empty image text has no characters and is copied. An
  // escaped text is stored in the value and is copied as well.
  const bool lent = !text->empty() && v->get_string().empty();
  if (lent)
    out.borrow(*text);
  else
    out.assign(*text);
  return true;
}

bool decode_frame_into(const json::StrictParser* p, const json::Value& value, Frame& f) {
  const auto view = RecordView::of(value, kFrameMembers);
  if (!view) return false;
  const auto& r = *view;
  // The && chain stops at the first failing member, but the members before it have already been
  // overwritten. This is why decode_reply leaves `out` unspecified on failure. A frame without
  // "timestamp_ms" fails at index 4.
  return read_string(p, r.at(0), f.display_id) && read_string(p, r.at(1), f.stream_generation) &&
         read_int(r.at(2), f.width) && read_int(r.at(3), f.height) &&
         read_int(r.at(4), f.timestamp_ms) && read_image(p, r.at(5), f.jpeg_base64) &&
         read_optional_string(p, r.at(6), f.format) && read_optional_int(r.at(7), f.screen_width) &&
         read_optional_int(r.at(8), f.screen_height) && read_optional_int(r.at(9), f.x) &&
         read_optional_int(r.at(10), f.y) && read_optional_int(r.at(11), f.patch_width) &&
         read_optional_int(r.at(12), f.patch_height) && read_optional_bool(r.at(13), f.keyframe) &&
         read_optional_bool(r.at(14), f.unchanged);
}

bool decode_display_into(const json::StrictParser* p, const json::Value& value, Display& d) {
  const auto view = RecordView::of(value, kDisplayMembers);
  if (!view) return false;
  const auto& r = *view;
  return read_string(p, r.at(0), d.id) && read_string(p, r.at(1), d.name) &&
         read_int(r.at(2), d.left) && read_int(r.at(3), d.top) && read_int(r.at(4), d.width) &&
         read_int(r.at(5), d.height) && read_bool(r.at(6), d.is_primary);
}

bool decode_reply_into(const json::StrictParser* p, const json::Value& value, Reply& out) {
  const auto view = RecordView::of(value, kReplyMembers);
  if (!view) return false;
  // Each reply member either resets the previous content or replaces it, so no part of an earlier
  // reply survives a successful decode.
  if (!read_optional_string(p, view->at(0), out.error)) return false;

  const json::Value* frame = view->at(1);
  if (absent(frame)) {
    out.frame.reset();
  } else {
    // Reuses the Frame already held, including the storage of its strings.
    if (!out.frame) out.frame.emplace();
    if (!decode_frame_into(p, *frame, *out.frame)) return false;
  }

  const json::Value* displays = view->at(2);
  if (absent(displays)) {
    out.displays.reset();
  } else {
    // A present "displays" must be an array. An object such as {} is refused.
    if (!displays->is_array()) return false;
    const auto& list = displays->get_array();
    if (!out.displays) out.displays.emplace();
    // Resizing keeps the storage of existing elements and drops the extra ones. For example, a
    // reply with one display after a reply with three leaves one element.
    out.displays->resize(list.size());
    // Each element can be in object or array form on its own.
    for (std::size_t i = 0; i < list.size(); ++i)
      if (!decode_display_into(p, list[i], (*out.displays)[i])) return false;
  }
  return true;
}

// ---- Controller events ----

constexpr std::string_view kInputRefused = code::input_injection_failed;

std::optional<float> read_f32(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  // Returns nullopt for a missing member or a non-number, so the string "0.5" is refused.
  const auto d = json::to_number(*v);
  if (!d) return std::nullopt;
  return static_cast<float>(*d);
}

std::optional<MouseButton> read_button(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view s(v->get_string().data(), v->get_string().size());
  // The match is case-sensitive and lower case only. "Left" and "LEFT" are refused, even though
  // the worker form writes "Left".
  if (s == "left") return MouseButton::left;
  if (s == "right") return MouseButton::right;
  if (s == "middle") return MouseButton::middle;
  return std::nullopt;
}

std::optional<std::uint32_t> read_key_code(const json::Value* v) {
  std::uint32_t code = 0;
  // read_int refuses negative values and values over the uint32 range, such as 4294967361, before
  // the 1 to 255 check rejects 0 and 256.
  if (!read_int(v, code) || code < 1 || code > 255) return std::nullopt;
  return code;
}

// "type" is skipped because it is the tag. This only rejects unknown keys; each reader checks
// separately that its own member is present.
bool only_members(const json::Object& o, std::initializer_list<std::string_view> fields) {
  for (const auto& member : o) {
    const std::string_view k(member.key().data(), member.key().size());
    if (k == "type") continue;
    bool known = false;
    for (const auto f : fields) known = known || f == k;
    if (!known) return false;
  }
  return true;
}

const json::Value* member(const json::Object& o, std::string_view key) {
  return o.if_contains(boost::json::string_view(key.data(), key.size()));
}

}  // namespace

// ---- Public entry points ----

void encode_input_event(const WorkerInputEvent& event, json::Writer& w) {
  // Externally tagged: the outer object has one key, the variant name, and the fields as its
  // object value.
  w.begin_object();
  std::visit(
      [&w](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // The branch is chosen at compile time. The final else is reached only by TextInput, the
        // one alternative not tested before it.
        if constexpr (std::is_same_v<T, MouseMove>) {
          // The test FloatsRoundTripAsThirtyTwoBits expects the text written by f32 to parse back
          // to the same float.
          w.key("MouseMove").begin_object().key("x").f32(e.x).key("y").f32(e.y).end_object();
        } else if constexpr (std::is_same_v<T, MouseButtonDown>) {
          w.key("MouseButtonDown").begin_object().key("button").string(button_name(e.button));
          w.end_object();
        } else if constexpr (std::is_same_v<T, MouseButtonUp>) {
          w.key("MouseButtonUp").begin_object().key("button").string(button_name(e.button));
          w.end_object();
        } else if constexpr (std::is_same_v<T, MouseWheel>) {
          w.key("MouseWheel").begin_object().key("delta_x").f32(e.delta_x);
          w.key("delta_y").f32(e.delta_y).end_object();
        } else if constexpr (std::is_same_v<T, KeyDown>) {
          w.key("KeyDown").begin_object().key("key_code").uint64(e.key_code).end_object();
        } else if constexpr (std::is_same_v<T, KeyUp>) {
          w.key("KeyUp").begin_object().key("key_code").uint64(e.key_code).end_object();
        } else {
          w.key("TextInput").begin_object().key("text").string(e.text).end_object();
        }
      },
      event);
  w.end_object();
}

void encode_request(const WorkerRequest& request, std::string& out) {
  // clear() keeps the capacity, and the writer appends into `out`.
  out.clear();
  json::Writer w(out);
  w.begin_object();
  std::visit(
      [&w](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // Every request alternative has session_id, so every request text starts with the same two
        // members.
        auto head = [&w, &r](std::string_view kind) {
          w.key("kind").string(kind).key("session_id").string(r.session_id);
        };
        if constexpr (std::is_same_v<T, request::Renew>) {
          head("renew");
          w.key("lease_ms").uint64(r.lease_ms).key("input_allowed").boolean(r.input_allowed);
        } else if constexpr (std::is_same_v<T, request::Input>) {
          head("input");
          w.key("event");
          // The event is nested as an object in the same writer and followed by the optional
          // strings.
          encode_input_event(r.event, w);
          optional_string(w, "display_id", r.display_id);
          optional_string(w, "stream_generation", r.stream_generation);
        } else if constexpr (std::is_same_v<T, request::Display>) {
          head("display");
          w.key("display_id").string(r.display_id);
          w.key("stream_generation").string(r.stream_generation);
        } else if constexpr (std::is_same_v<T, request::Displays>) {
          head("displays");
        } else if constexpr (std::is_same_v<T, request::Frame>) {
          head("frame");
          w.key("force_keyframe").boolean(r.force_keyframe);
        } else if constexpr (std::is_same_v<T, request::Profile>) {
          head("profile");
          w.key("max_width").uint64(r.max_width).key("quality").uint64(r.quality);
          w.key("fps").uint64(r.fps).key("show_cursor").boolean(r.show_cursor);
          optional_string(w, "display_id", r.display_id);
          optional_string(w, "stream_generation", r.stream_generation);
        } else if constexpr (std::is_same_v<T, request::Release>) {
          head("release");
        } else {
          // Only Stop is left for this else.
          head("stop");
        }
      },
      request);
  w.end_object();
}

Status decode_reply(std::string_view text, json::StrictParser& parser, Reply& out) {
  // Strings of at least kBorrowImageFrom bytes that hold no escapes can be returned as views into
  // `text` instead of being copied.
  const auto value = parser.parse_lending(text, kBorrowImageFrom);
  // A parse failure and a record failure give the same error code.
  if (!value || !decode_reply_into(&parser, *value, out)) return fail(kProtocolInvalid);
  return {};
}

Result<Reply> decode_reply(std::string_view text) {
  // The parser is local, but lent views point into `text`, not into the parser, so the reply is
  // still bound to the lifetime of `text`.
  json::StrictParser parser;
  Reply reply;
  if (auto s = decode_reply(text, parser, reply); !s) return std::unexpected(s.error());
  return reply;
}

Status decode_frame(const json::Value& value, Frame& out) {
  // With a null parser, text_of reads the value's own string, so read_image never finds a lent
  // string and always copies.
  if (!decode_frame_into(nullptr, value, out)) return fail(kProtocolInvalid);
  return {};
}

Result<Display> decode_display(const json::Value& value) {
  Display d;
  if (!decode_display_into(nullptr, value, d)) return fail(kProtocolInvalid);
  return d;
}

Result<WorkerInputEvent> convert_input_event(const json::Value& controller_event) {
  if (!controller_event.is_object()) return fail(kInputRefused);
  const auto& o = controller_event.get_object();
  const json::Value* type_value = member(o, "type");
  // A missing or non-string tag is refused, for example {"type":7}.
  if (type_value == nullptr || !type_value->is_string()) return fail(kInputRefused);
  const std::string_view type(type_value->get_string().data(), type_value->get_string().size());

  if (type == "mouse_move") {
    // Unknown keys are checked before any value is read, so an extra "z" is refused even when x
    // and y are valid.
    if (!only_members(o, {"x", "y"})) return fail(kInputRefused);
    const auto x = read_f32(member(o, "x"));
    const auto y = read_f32(member(o, "y"));
    // NaN fails both comparisons, and an infinite value fails one of them.
    auto in_unit = [](std::optional<float> v) { return v && *v >= 0.0f && *v <= 1.0f; };
    // 1.0001 and -0.0001 fall outside [0, 1]. A missing y gives nullopt and is refused.
    if (!in_unit(x) || !in_unit(y)) return fail(kInputRefused);
    return MouseMove{*x, *y};
  }
  if (type == "mouse_button_down" || type == "mouse_button_up") {
    if (!only_members(o, {"button"})) return fail(kInputRefused);
    const auto button = read_button(member(o, "button"));
    if (!button) return fail(kInputRefused);
    // The tag is tested again to choose between the two alternatives.
    if (type == "mouse_button_down") return MouseButtonDown{*button};
    return MouseButtonUp{*button};
  }
  if (type == "mouse_wheel") {
    if (!only_members(o, {"delta_x", "delta_y"})) return fail(kInputRefused);
    const auto dx = read_f32(member(o, "delta_x"));
    const auto dy = read_f32(member(o, "delta_y"));
    auto bounded = [](std::optional<float> v) {
      // isfinite excludes NaN and infinities. The bound is inclusive: ±10000 is accepted and
      // 10000.01 is refused.
      return v && std::isfinite(*v) && std::fabs(*v) <= kMaxWheelDelta;
    };
    if (!bounded(dx) || !bounded(dy)) return fail(kInputRefused);
    return MouseWheel{*dx, *dy};
  }
  if (type == "key_down" || type == "key_up") {
    if (!only_members(o, {"key_code"})) return fail(kInputRefused);
    const auto key = read_key_code(member(o, "key_code"));
    if (!key) return fail(kInputRefused);
    if (type == "key_down") return KeyDown{*key};
    return KeyUp{*key};
  }
  if (type == "text_input") {
    if (!only_members(o, {"text"})) return fail(kInputRefused);
    const json::Value* text = member(o, "text");
    // The length is counted in bytes of the decoded string. 4096 bytes are accepted, 4097 are
    // refused, and null is refused.
    if (text == nullptr || !text->is_string() || text->get_string().size() > kMaxTextInputBytes)
      return fail(kInputRefused);
    return TextInput{std::string(text->get_string().data(), text->get_string().size())};
  }
  // Any other tag is refused, including the worker's own "MouseMove" spelling.
  return fail(kInputRefused);
}

}  // namespace zelvo::desktop_protocol

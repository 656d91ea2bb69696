/*
 * Turns each JSON request from the service into one JSON reply string whose members are error,
 * frame and displays; a failure comes back as a code in the reply, never as a failed call. handle
 * parses the request, checks kind, session_id and the allowed member set, then the session id and
 * the lease, and hands the request to dispatch, which routes it by kind. The handlers share state:
 * renew sets the lease and input permission, display sets the selected display and stream
 * generation, and profile sets the encoding settings. Display, profile and input set the changed
 * and keyframe flags that on_frame reads to decide between a new JPEG and an "unchanged" reply.
 * Frames need a display selected first; input also needs a renew that allowed input.
 */
#include "worker/session.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "zelvo/common/codec.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::desktop {
namespace {

// The reply code for anything malformed: parse errors, wrong member sets, missing or mistyped
// fields.
constexpr std::string_view kInvalid = code::service_worker_protocol_invalid;
constexpr std::size_t kMaxText = 4096;
constexpr float kMaxWheel = 10000.0F;

// Every plain reply has the same three members: error is the code or null, and frame and displays
// are always null.
std::string plain_reply(std::optional<std::string_view> error) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("error");
  if (error)
    w.string(*error);
  else
    w.null();
  w.key("frame").null().key("displays").null().end_object();
  return out;
}

std::string ok_reply() {
  return plain_reply(std::nullopt);
}

// Values above 4294967295 are refused with the failure the Fields object was built with (kInvalid
// in this file).
Result<std::uint32_t> uint32_member(const json::Fields& f, std::string_view key) {
  auto v = f.uint64(key);
  if (!v) return fail(v.error());
  if (*v > std::numeric_limits<std::uint32_t>::max()) return f.failure();
  return static_cast<std::uint32_t>(*v);
}

// A JSON number that is a finite 32-bit float.
Result<float> float_member(const json::Fields& f, std::string_view key) {
  auto v = f.number(key);
  if (!v) return fail(v.error());
  // Both the double and its float narrowing are checked: 1e39 is finite as a double but becomes
  // infinity as a float, so it is refused.
  const auto narrowed = static_cast<float>(*v);
  if (!std::isfinite(*v) || !std::isfinite(narrowed)) return f.failure();
  return narrowed;
}

Result<MouseButton> button_member(const json::Fields& f) {
  auto text = f.string("button");
  if (!text) return fail(text.error());
  if (*text == "Left") return MouseButton::left;
  if (*text == "Right") return MouseButton::right;
  if (*text == "Middle") return MouseButton::middle;
  return f.failure();
}

// The return after the switch covers a value outside the three enumerators.
std::string_view button_name(MouseButton b) {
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

// The worker input event: an object with exactly one member, the variant, whose value holds
// exactly the variant's fields. Every refusal is "input_injection_failed".
Result<InputEvent> decode_event(const json::Value& value) {
  constexpr std::string_view bad = code::input_injection_failed;
  auto outer = json::Fields::of(value, bad);
  // Accepts exactly one member, for example {"MouseMove":{"x":0.5,"y":0.25}}; an empty object or
  // two variants are refused.
  if (!outer || outer->object().size() != 1) return fail(bad);
  const auto& member = *outer->object().begin();
  const std::string_view variant(member.key().data(), member.key().size());
  auto f = json::Fields::of(member.value(), bad);
  if (!f) return fail(f.error());

  if (variant == "MouseMove") {
    if (auto s = f->only({"x", "y"}); !s) return fail(s.error());
    auto x = float_member(*f, "x");
    auto y = float_member(*f, "y");
    // Coordinates are fractions of the display, 0 to 1 inclusive, as Scene::render expects.
    if (!x || !y || *x < 0 || *x > 1 || *y < 0 || *y > 1) return fail(bad);
    return MouseMove{*x, *y};
  }
  if (variant == "MouseButtonDown" || variant == "MouseButtonUp") {
    if (auto s = f->only({"button"}); !s) return fail(s.error());
    auto button = button_member(*f);
    if (!button) return fail(button.error());
    return MouseButtonChange{*button, variant == "MouseButtonDown"};
  }
  if (variant == "MouseWheel") {
    if (auto s = f->only({"delta_x", "delta_y"}); !s) return fail(s.error());
    auto dx = float_member(*f, "delta_x");
    auto dy = float_member(*f, "delta_y");
    // Each axis is limited to a magnitude of 10000, which keeps the rounded scroll step small.
    if (!dx || !dy || std::fabs(*dx) > kMaxWheel || std::fabs(*dy) > kMaxWheel) return fail(bad);
    return MouseWheel{*dx, *dy};
  }
  if (variant == "KeyDown" || variant == "KeyUp") {
    if (auto s = f->only({"key_code"}); !s) return fail(s.error());
    auto key = f->uint64("key_code");
    // Key codes 1..255: zero is the "no key" value in Scene, and 255 is the largest grey level.
    if (!key || *key < 1 || *key > 255) return fail(bad);
    return KeyChange{static_cast<std::uint32_t>(*key), variant == "KeyDown"};
  }
  if (variant == "TextInput") {
    if (auto s = f->only({"text"}); !s) return fail(s.error());
    auto text = f->string("text");
    // Up to 4096 bytes are accepted in one event, although the scene shows only the last 64.
    if (!text || text->size() > kMaxText) return fail(bad);
    return TextInput{std::string(*text)};
  }
  // Any variant name not matched above is refused.
  return fail(bad);
}

// The event in its request form, for the input log.
std::string encode_event(const InputEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  std::visit(
      [&w](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MouseMove>) {
          w.key("MouseMove").begin_object().key("x").f32(e.x).key("y").f32(e.y).end_object();
        } else if constexpr (std::is_same_v<T, MouseButtonChange>) {
          w.key(e.down ? "MouseButtonDown" : "MouseButtonUp")
              .begin_object()
              .key("button")
              .string(button_name(e.button))
              .end_object();
        } else if constexpr (std::is_same_v<T, MouseWheel>) {
          w.key("MouseWheel")
              .begin_object()
              .key("delta_x")
              .f32(e.delta_x)
              .key("delta_y")
              .f32(e.delta_y)
              .end_object();
        } else if constexpr (std::is_same_v<T, KeyChange>) {
          w.key(e.down ? "KeyDown" : "KeyUp")
              .begin_object()
              .key("key_code")
              .uint64(e.key_code)
              .end_object();
        } else {
          w.key("TextInput").begin_object().key("text").string(e.text).end_object();
        }
      },
      event);
  w.end_object();
  return out;
}

// The members each kind carries besides "kind" and "session_id".
Status check_members(const json::Fields& f, std::string_view kind) {
  // An unknown kind fails here, so dispatch only sees the kinds listed.
  if (kind == "renew") return f.only({"kind", "session_id", "lease_ms", "input_allowed"});
  if (kind == "input")
    return f.only({"kind", "session_id", "event", "display_id", "stream_generation"});
  if (kind == "display") return f.only({"kind", "session_id", "display_id", "stream_generation"});
  if (kind == "frame") return f.only({"kind", "session_id", "force_keyframe"});
  if (kind == "profile")
    return f.only({"kind", "session_id", "max_width", "quality", "fps", "show_cursor", "display_id",
                   "stream_generation"});
  if (kind == "displays" || kind == "release" || kind == "stop")
    return f.only({"kind", "session_id"});
  return f.failure();
}

}  // namespace

// last_step_ starts at construction, so the pattern first moves one frame interval after the
// session is created.
WorkerSession::WorkerSession(std::string session_id, Clock& clock,
                             std::optional<std::filesystem::path> input_log)
    : session_id_(std::move(session_id)),
      clock_(clock),
      input_log_(std::move(input_log)),
      last_step_(clock.now()) {}

// The reply for a request too large to be read, reported as protocol-invalid.
std::string WorkerSession::oversized_reply() {
  return plain_reply(kInvalid);
}

std::string WorkerSession::handle(std::string_view request) {
  const auto value = parser_.parse(request);
  if (!value) return plain_reply(kInvalid);
  auto fields = json::Fields::of(*value, kInvalid);
  if (!fields) return plain_reply(kInvalid);
  const auto kind = fields->string("kind");
  const auto session = fields->string("session_id");
  // A missing kind, a missing session_id and a wrong member set all give the same protocol-invalid
  // reply.
  if (!kind || !session || !check_members(*fields, *kind)) return plain_reply(kInvalid);
  // A request for another session is refused whatever it asks, "stop" included.
  if (*session != session_id_) return plain_reply(code::service_worker_session_invalid);
  // Only renew and stop work without a live lease, so an expired session can be renewed or stopped
  // but can do nothing else.
  if (*kind != "renew" && *kind != "stop" && !lease_live())
    return plain_reply(code::service_worker_session_expired);
  auto reply = dispatch(*fields, *kind);
  // A handler's failure becomes a plain reply carrying its code.
  if (!reply) return plain_reply(reply.error().code());
  return std::move(*reply);
}

bool WorkerSession::lease_live() const {
  // A deadline equal to now already counts as expired, and no deadline at all means no lease.
  return lease_deadline_ && clock_.now() < *lease_deadline_;
}

// check_members has already limited kind, so the last branch is always "stop".
Result<std::string> WorkerSession::dispatch(const json::Fields& request, std::string_view kind) {
  if (kind == "renew") return on_renew(request);
  if (kind == "input") return on_input(request);
  if (kind == "display") return on_display(request);
  if (kind == "profile") return on_profile(request);
  if (kind == "frame") return on_frame(request);
  if (kind == "displays") {
    std::string out;
    json::Writer w(out);
    // Displays are listed in the fixed table order, primary first.
    w.begin_object().key("error").null().key("frame").null().key("displays").begin_array();
    for (const auto& d : synthetic_displays()) {
      w.begin_object()
          .key("id")
          .string(d.id)
          .key("name")
          .string(d.name)
          .key("left")
          .int64(d.left)
          .key("top")
          .int64(d.top)
          .key("width")
          .uint64(d.width)
          .key("height")
          .uint64(d.height)
          .key("is_primary")
          .boolean(d.is_primary)
          .end_object();
    }
    w.end_array().end_object();
    return out;
  }
  if (kind == "release") {
    // Nothing stays pressed; the session goes on (the service sends this when input is taken
    // away, and keeps asking for frames).
    if (scene_.release_input()) changed_ = true;
    return ok_reply();
  }
  // "stop"
  stopped_ = true;
  return ok_reply();
}

Result<std::string> WorkerSession::on_renew(const json::Fields& request) {
  const auto lease_ms = request.uint64("lease_ms");
  const auto input_allowed = request.boolean("input_allowed");
  if (!lease_ms || !input_allowed) return fail(kInvalid);
  // Permission is stored even when the lease granted is zero.
  input_allowed_ = *input_allowed;
  // The lease is capped at kMaxLeaseMs. A lease of 0 sets the deadline to now, which lease_live
  // treats as expired, and the reply says so.
  const std::uint64_t granted = std::min(*lease_ms, kMaxLeaseMs);
  lease_deadline_ = clock_.now() + milliseconds(granted);
  if (granted == 0) return fail(code::service_worker_session_expired);
  return ok_reply();
}

Result<std::string> WorkerSession::on_display(const json::Fields& request) {
  const auto id = request.string("display_id");
  const auto generation = request.string("stream_generation");
  if (!id || !generation) return fail(kInvalid);
  const DisplayInfo* display = find_display(*id);
  if (display == nullptr) return fail(code::display_unavailable);
  // The pointer refers into the static display table, so it stays valid for the whole run.
  selection_ = Selection{display, std::string(*generation)};
  // A new selection makes the next frame a full keyframe.
  changed_ = true;
  keyframe_due_ = true;
  return ok_reply();
}

Result<std::string> WorkerSession::on_profile(const json::Fields& request) {
  const auto max_width = uint32_member(request, "max_width");
  const auto quality = request.uint64("quality");
  const auto fps = uint32_member(request, "fps");
  const auto show_cursor = request.boolean("show_cursor");
  const auto id = request.optional_string("display_id");
  const auto generation = request.optional_string("stream_generation");
  // A quality above 255 is refused here; encode_jpeg then clamps it to 1..100, so 0 becomes 1 and
  // 200 becomes 100.
  if (!max_width || !quality || *quality > 255 || !fps || !show_cursor || !id || !generation)
    return fail(kInvalid);
  // A profile meant for another selection than the current one is not applied.
  if ((*id && (!selection_ || **id != selection_->display->id)) ||
      (*generation && (!selection_ || **generation != selection_->generation)))
    return fail(code::display_changed);
  max_width_ = *max_width;
  quality_ = static_cast<int>(*quality);
  fps_ = *fps;
  show_cursor_ = *show_cursor;
  changed_ = true;
  keyframe_due_ = true;
  return ok_reply();
}

Result<std::string> WorkerSession::on_input(const json::Fields& request) {
  const auto* event_value = request.find("event");
  const auto id = request.optional_string("display_id");
  const auto generation = request.optional_string("stream_generation");
  if (event_value == nullptr || !id || !generation) return fail(kInvalid);
  const auto event = decode_event(*event_value);
  if (!event) return fail(event.error());
  // The event is decoded and refused first if malformed; then permission is checked, then the
  // selection.
  if (!input_allowed_) return fail(code::input_injection_failed);
  if (!selection_) return fail(code::input_display_unavailable);
  if ((*id && **id != selection_->display->id) ||
      (*generation && **generation != selection_->generation))
    return fail(code::input_display_changed);
  scene_.apply(*event);
  changed_ = true;
  // Logged only after the scene has taken the event, so the log lists applied input only.
  record_input(encode_event(*event));
  return ok_reply();
}

// Relies on selection_ being set, which on_input checks before calling it.
void WorkerSession::record_input(std::string_view event_json) {
  if (!input_log_) return;
  std::string line;
  json::Writer w(line);
  w.begin_object()
      .key("display_id")
      .string(selection_->display->id)
      .key("event")
      .raw(event_json)
      .key("session_id")
      .string(session_id_)
      .key("stream_generation")
      .string(selection_->generation)
      .end_object();
  line.push_back('\n');
  std::error_code ec;
  // Errors are dropped through ec; a failed fopen below simply skips the line.
  std::filesystem::create_directories(input_log_->parent_path(), ec);
  // One append per event; a log that cannot be written does not stop the input.
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
      std::fopen(input_log_->c_str(), "ab"), &std::fclose);
  if (file) std::fwrite(line.data(), 1, line.size(), file.get());
}

Result<std::string> WorkerSession::on_frame(const json::Fields& request) {
  const auto force = request.boolean("force_keyframe");
  if (!force) return fail(kInvalid);
  if (!selection_) return fail(code::display_unavailable);
  const DisplayInfo& display = *selection_->display;

  const Instant now = clock_.now();
  // The scene advances at most one step per request, once 1000 / fps ms have passed (integer
  // milliseconds: fps 25 gives 40 ms, fps 3 gives 333 ms). An fps of 0 freezes the motion.
  if (fps_ > 0 && now - last_step_ >= milliseconds(1000) / fps_) {
    scene_.step();
    last_step_ = now;
    changed_ = true;
  }
  // A frame is "unchanged" only if nothing changed, no keyframe was forced and none is due; such a
  // frame carries no image.
  const bool unchanged = !changed_ && !*force && !keyframe_due_;
  const bool keyframe = *force || keyframe_due_;

  std::uint32_t width = display.width;
  std::uint32_t height = display.height;
  // Scales to max_width while keeping the aspect ratio, rounded to nearest. Example: 1280x720 at
  // max 640 gives (720 * 640 + 640) / 1280 = 360, so 640x360; the height never drops below 1.
  if (max_width_ > 0 && max_width_ < width) {
    const std::uint64_t scaled =
        (static_cast<std::uint64_t>(height) * max_width_ + width / 2) / width;
    height = static_cast<std::uint32_t>(std::max<std::uint64_t>(scaled, 1));
    width = max_width_;
  }

  // The image as a quoted JSON string (base64 text needs no escaping).
  std::string image = "\"";
  // An unchanged frame sends the empty string "" as its image.
  if (!unchanged) {
    const auto jpeg = encode_jpeg(scene_.render(display, width, height, show_cursor_), quality_);
    if (!jpeg) return fail(code::capture_unavailable);
    // Room for the base64 text plus its two quotes, so the append does not reallocate.
    image.reserve(base64_encoded_size(jpeg->size()) + 2);
    base64_encode_append(*jpeg, image);
  }
  image.push_back('"');

  std::string out;
  out.reserve(image.size() + 512);
  json::Writer w(out);
  w.begin_object().key("error").null().key("frame").begin_object();
  w.key("display_id").string(display.id);
  w.key("stream_generation").string(selection_->generation);
  w.key("width").uint64(width).key("height").uint64(height);
  w.key("timestamp_ms").uint64(clock_.wall_ms());
  // Written raw because the image is already quoted base64.
  w.key("jpeg_base64").raw(image);
  w.key("format").string("jpeg");
  w.key("screen_width").uint64(display.width).key("screen_height").uint64(display.height);
  // Each frame is the whole display as one patch at 0,0; width and height above are the scaled
  // image, while the screen and patch sizes are the display's own.
  w.key("x").uint64(0).key("y").uint64(0);
  w.key("patch_width").uint64(display.width).key("patch_height").uint64(display.height);
  w.key("keyframe").boolean(keyframe).key("unchanged").boolean(unchanged);
  w.end_object().key("displays").null().end_object();
  // A reply over kMaxMessage is refused; the flags stay set, so the next request renders a full
  // image again.
  if (out.size() > kMaxMessage) return fail(code::capture_unavailable);
  // The flags are cleared only once a full image is actually returned.
  if (!unchanged) {
    changed_ = false;
    keyframe_due_ = false;
  }
  return out;
}

}  // namespace zelvo::desktop

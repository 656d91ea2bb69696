#include "headless/session_messages.hpp"

#include <algorithm>
#include <array>

#include "desktop_protocol/worker_session.hpp"
#include "sas/secure_attention.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::headless {

namespace dp = desktop_protocol;

namespace {

struct ProfileEntry {
  std::string_view name;
  std::uint8_t quality;
  std::uint32_t fps;
};
constexpr std::array<ProfileEntry, 4> kProfiles = {{
    {"good", 85, 25},
    {"speed", 60, 25},
    {"quality", 100, 20},
    {"balanced", 70, 25},
}};

// The input errors a controller is told by name; every other worker code reads as an injection
// failure.
constexpr std::array<std::string_view, 5> kNamedInputErrors = {
    code::input_display_changed, code::input_injection_failed, code::input_elevation_required,
    code::input_desktop_unavailable, code::input_display_unavailable};

std::string_view type_of(const json::Object& object) {
  const json::Value* type = object.if_contains("type");
  return type != nullptr && type->is_string() ? std::string_view(type->get_string())
                                              : std::string_view();
}

Status send_value(Session& session, const json::Value& payload, MessageContext& context) {
  const std::string text = json::write(payload, json::KeyOrder::ascending);
  auto sent = context.sink.send_payload(session, text);
  if (!sent) return fail(sent.error());
  return {};
}

bool is_hex16(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The stream tags of an input event or acknowledgement against the current stream.
bool stream_tags_pass(const Session& session, const json::Object& message, bool for_input) {
  const json::Value* display = message.if_contains("displayId");
  const json::Value* generation = message.if_contains("streamGeneration");
  if (display == nullptr && generation == nullptr) {
    if (session.app.stream_tags_required) return false;
    return !(for_input && session.app.switching);
  }
  if (display == nullptr || generation == nullptr || !display->is_string() ||
      !generation->is_string())
    return false;
  return display->get_string() == session.app.stream.display_id &&
         generation->get_string() == session.app.stream.stream_generation;
}

bool same_geometry(const dp::Display& display, const CurrentStream& stream) {
  return display.left == stream.left && display.top == stream.top &&
         display.width == stream.width && display.height == stream.height;
}

bool current_display_listed(const Session& session) {
  return std::any_of(
      session.app.displays.begin(), session.app.displays.end(), [&](const dp::Display& d) {
        return d.id == session.app.stream.display_id && same_geometry(d, session.app.stream);
      });
}

// Switches the stream to `display` under a new generation. The frame in flight belongs to the old
// stream: its acknowledgement would carry the old tags and be ignored, so it is dropped here
// rather than holding every new frame back until it is given up.
Status select_stream_display(Session& session, const dp::Display& display) {
  ApplicationState& app = session.app;
  app.switching = true;
  app.force_keyframe = true;
  app.input_confirmed = false;
  app.pending_frame.reset();
  app.stream = CurrentStream{display.id,    Uuid::generate_v4().to_string(),
                             display.left,  display.top,
                             display.width, display.height};
  return dp::select_display(*session.worker, app.stream.display_id, app.stream.stream_generation);
}

Status handle_ping(Session& session, const json::Object& message, MessageContext& context) {
  const json::Value* nonce = message.if_contains("nonce");
  if (nonce == nullptr || !nonce->is_string() || !is_hex16(nonce->get_string())) return {};
  return send_value(session, json::Object{{"nonce", nonce->get_string()}, {"type", "pong"}},
                    context);
}

Status handle_input(Session& session, const json::Object& message, MessageContext& context) {
  ApplicationState& app = session.app;
  if (!app.input_allowed || !current_display_listed(session) ||
      !stream_tags_pass(session, message, true))
    return {};
  const json::Value* event_value = message.if_contains("event");
  if (event_value == nullptr) return fail(code::input_injection_failed);
  auto event = dp::convert_input_event(*event_value);
  if (!event) return fail(event.error());
  if (app.switching && !std::holds_alternative<dp::MouseButtonUp>(*event) &&
      !std::holds_alternative<dp::KeyUp>(*event))
    return {};
  auto sent =
      dp::send_input(*session.worker, *event, app.stream.display_id, app.stream.stream_generation);
  if (sent) {
    if (app.input_confirmed) return {};
    app.input_confirmed = true;
    return send_desktop_status(session, true, std::nullopt, context);
  }
  app.input_confirmed = false;
  const std::string& worker_code = sent.error().code();
  if (worker_code == code::input_display_changed) {
    // A keyframe of the new picture is what ends the switch, so one is asked for now; without it
    // an unchanged screen would keep input blocked for good.
    app.switching = true;
    app.force_keyframe = true;
    app.monitor_error = std::string(code::display_changed);
    app.next_status_check = context.clock.now() + kStatusCheckInterval;
  }
  const bool named = std::find(kNamedInputErrors.begin(), kNamedInputErrors.end(), worker_code) !=
                     kNamedInputErrors.end();
  return send_desktop_status(
      session, true, named ? std::string_view(worker_code) : code::input_injection_failed, context);
}

Status handle_profile(Session& session, const json::Object& message, MessageContext& context) {
  ApplicationState& app = session.app;
  const json::Value* value = message.if_contains("value");
  const ProfileEntry* entry = nullptr;
  if (value != nullptr && value->is_string()) {
    for (const auto& p : kProfiles)
      if (value->get_string() == p.name) entry = &p;
  }
  if (entry == nullptr) return fail(code::machine_authentication_failed);
  app.profile.quality = entry->quality;
  app.profile.fps = entry->fps;
  const json::Value* cursor = message.if_contains("showCursor");
  app.profile.show_cursor = cursor == nullptr || !cursor->is_bool() || cursor->get_bool();

  const json::Value* display_id = message.if_contains("displayId");
  if (display_id == nullptr) {
    if (dp::set_profile(*session.worker, app.profile.quality, app.profile.fps,
                        app.profile.show_cursor, app.stream.display_id,
                        app.stream.stream_generation)) {
      app.pending_frame.reset();
      app.force_keyframe = true;
    }
    return {};
  }
  const json::Value* request_id = message.if_contains("requestId");
  if (!display_id->is_string() || request_id == nullptr || !request_id->is_string() ||
      !Uuid::parse(request_id->get_string()))
    return fail(code::machine_authentication_failed);
  app.monitor_request_id = std::string(request_id->get_string());
  auto displays = dp::list_displays(*session.worker);
  const dp::Display* found = nullptr;
  if (displays) {
    app.displays = std::move(*displays);
    for (const auto& d : app.displays)
      if (d.id == display_id->get_string()) found = &d;
  }
  if (found == nullptr) {
    app.monitor_error = std::string(code::display_unavailable);
  } else if (const dp::Display chosen = *found; !select_stream_display(session, chosen)) {
    app.monitor_error = std::string(code::display_failed);
  } else {
    app.monitor_error.reset();
  }
  return send_desktop_status(session, true, std::nullopt, context);
}

Status handle_frame_ack(Session& session, const json::Object& message, MessageContext& context) {
  ApplicationState& app = session.app;
  if (!app.pending_frame) return {};
  const json::Value* sequence = message.if_contains("frameSequence");
  const auto value = sequence ? json::to_uint64(*sequence) : std::nullopt;
  if (!value || *value != app.pending_frame->sequence || !stream_tags_pass(session, message, false))
    return {};
  if (message.contains("displayId")) app.stream_tags_required = true;
  const bool keyframe = app.pending_frame->keyframe;
  app.pending_frame.reset();
  if (keyframe && app.switching) {
    app.switching = false;
    return send_desktop_status(session, true, std::nullopt, context);
  }
  return {};
}

Status handle_secure_attention(Session& session, MessageContext& context) {
  ApplicationState& app = session.app;
  const Instant now = context.clock.now();
  if (!app.input_allowed ||
      (app.last_secure_attention && now - *app.last_secure_attention < kSecureAttentionInterval))
    return {};
  app.last_secure_attention = now;
  const auto result =
      context.secure_attention(session.worker->worker_process_id(), session.worker->lease_deadline);
  std::string_view state = "requested";
  if (!result) state = result.error() == code::sas_policy_required ? "policy_required" : "failed";
  return send_value(session, json::Object{{"state", state}, {"type", "secure_attention_status"}},
                    context);
}

// Lock state, then the displays: a current display that moved or went away is replaced.
Status check_status(Session& session, MessageContext& context) {
  ApplicationState& app = session.app;
  if (auto info = context.session_info(session.console_session);
      info && info->bytes >= platform::kSessionInfoExBytes && info->level == 1 &&
      info->session_id == session.console_session &&
      (info->session_flags == platform::kSessionFlagLocked ||
       info->session_flags == platform::kSessionFlagUnlocked)) {
    const std::string state =
        info->session_flags == platform::kSessionFlagLocked ? "locked" : "unlocked";
    if (app.last_lock_state != state) {
      if (auto sent = send_value(session, json::Object{{"state", state}, {"type", "desktop_state"}},
                                 context);
          !sent)
        return sent;
      app.last_lock_state = state;
    }
  }

  auto displays = dp::list_displays(*session.worker);
  std::vector<dp::Display> list = displays ? std::move(*displays) : std::vector<dp::Display>{};
  const dp::Display* same_id = nullptr;
  for (const auto& d : list)
    if (d.id == app.stream.display_id) same_id = &d;
  bool changed = false;
  bool capture = true;
  if (displays && same_id != nullptr && same_geometry(*same_id, app.stream)) {
    // The current display stands as it was.
  } else {
    const dp::Display* next = same_id;
    if (next == nullptr) {
      for (const auto& d : list)
        if (d.is_primary && next == nullptr) next = &d;
    }
    changed = true;
    if (next == nullptr) {
      app.monitor_error = std::string(code::display_unavailable);
      capture = false;
      (void)dp::release_session(*session.worker);
    } else {
      const dp::Display chosen = *next;
      app.monitor_error = select_stream_display(session, chosen)
                              ? std::string(code::display_changed)
                              : std::string(code::display_failed);
    }
  }
  app.displays = std::move(list);
  app.next_status_check = context.clock.now() + kStatusCheckInterval;
  if (changed) return send_desktop_status(session, capture, std::nullopt, context);
  return {};
}

}  // namespace

MessageContext machine_message_context(PayloadSink& sink, Clock& clock) {
  return MessageContext{
      sink, clock,
      [&clock](std::uint32_t pid, std::optional<Instant> lease) {
        return sas::request_secure_attention(pid, lease, clock);
      },
      [](std::uint32_t session) { return platform::query_session_info_ex(session); }};
}

Result<std::uint64_t> seal_application_payload(
    Session& session, std::string_view payload_json, std::string& message,
    const std::function<Status(std::string_view record_payload)>& send_envelope) {
  peer::SecureChannel* transport = session.channel ? session.channel->transport() : nullptr;
  if (transport == nullptr || !transport->verified()) return fail(code::peer_verification_required);
  if (session.send_sequence >= peer::kMaxSequence) return fail(code::peer_limit_exceeded);
  const std::uint64_t sequence = session.send_sequence + 1;
  message.clear();
  message.reserve(payload_json.size() + 128);
  json::Writer writer(message);
  writer.begin_object().key("payload").raw(payload_json);
  writer.key("sequence").uint64(sequence).key("sessionId").string(session.id).end_object();
  auto records = transport->seal_message_bytes(as_bytes(message));
  if (!records) return fail(records.error());
  session.send_sequence = sequence;
  for (const std::string& record : *records) {
    if (auto sent = send_envelope(record); !sent) return fail(sent.error());
  }
  return sequence;
}

void append_frame_payload(const dp::Frame& frame, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  w.key("displayId").string(frame.display_id);
  w.key("format").string(frame.format.value_or("jpeg"));
  w.key("height").uint64(frame.height);
  w.key("jpegBase64").string(frame.jpeg_base64.view());
  w.key("keyframe").boolean(frame.keyframe.value_or(false));
  w.key("patchHeight").uint64(frame.patch_height.value_or(frame.height));
  w.key("patchWidth").uint64(frame.patch_width.value_or(frame.width));
  w.key("screenHeight").uint64(frame.screen_height.value_or(frame.height));
  w.key("screenWidth").uint64(frame.screen_width.value_or(frame.width));
  w.key("streamGeneration").string(frame.stream_generation);
  w.key("type").string("frame");
  w.key("width").uint64(frame.width);
  w.key("x").uint64(frame.x.value_or(0));
  w.key("y").uint64(frame.y.value_or(0));
  w.end_object();
}

Status send_desktop_status(Session& session, bool capture_available,
                           std::optional<std::string_view> input_error, MessageContext& context) {
  const ApplicationState& app = session.app;
  json::Array monitors;
  bool current_listed = false;
  for (const auto& d : app.displays) {
    monitors.push_back(json::Object{{"height", d.height},
                                    {"id", d.id},
                                    {"isPrimary", d.is_primary},
                                    {"name", d.name},
                                    {"width", d.width}});
    if (d.id == app.stream.display_id) current_listed = true;
  }
  json::Object status{
      {"captureAvailable", capture_available},
      {"inputAvailable", app.input_allowed && app.input_confirmed && !app.switching},
      {"monitors", std::move(monitors)},
      {"monitorSwitching", app.switching},
      {"type", "desktop_status"},
  };
  if (current_listed && app.monitor_error != std::optional<std::string>(code::display_failed)) {
    status["displayId"] = app.stream.display_id;
    status["streamGeneration"] = app.stream.stream_generation;
  }
  if (input_error) status["inputError"] = *input_error;
  if (app.monitor_request_id) status["monitorRequestId"] = *app.monitor_request_id;
  if (app.monitor_error) status["monitorError"] = *app.monitor_error;
  return send_value(session, status, context);
}

Status dispatch_application_payload(Session& session, const json::Value& payload,
                                    MessageContext& context) {
  const json::Object* message = payload.if_object();
  if (message == nullptr) return {};
  const std::string_view type = type_of(*message);
  if (type == "ping") return handle_ping(session, *message, context);
  if (type == "input") return handle_input(session, *message, context);
  if (type == "profile") return handle_profile(session, *message, context);
  if (type == "frame_ack") return handle_frame_ack(session, *message, context);
  if (type == "audio_mode") {
    return send_value(session,
                      json::Object{{"available", false},
                                   {"enabled", false},
                                   {"error", code::capture_unavailable},
                                   {"type", "audio_status"}},
                      context);
  }
  if (type == "wallpaper_mode") {
    const json::Value* visible = message->if_contains("visible");
    return send_value(session,
                      json::Object{{"available", false},
                                   {"error", code::wallpaper_unavailable},
                                   {"requestedVisible", visible != nullptr && visible->is_bool() &&
                                                            visible->get_bool()},
                                   {"type", "wallpaper_status"},
                                   {"visible", false}},
                      context);
  }
  if (type == "secure_attention") return handle_secure_attention(session, context);
  return {};
}

Status service_session_worker(Session& session, MessageContext& context) {
  ApplicationState& app = session.app;
  Instant now = context.clock.now();
  if (now >= app.next_status_check) {
    if (auto checked = check_status(session, context); !checked) return checked;
    now = context.clock.now();
  }
  if (app.pending_frame && now - app.pending_frame->sent > kPendingFrameLimit) {
    app.pending_frame.reset();
    app.force_keyframe = true;
  }
  if (app.pending_frame || now < app.next_frame) return {};

  const Duration interval = milliseconds(1000 / std::max<std::uint32_t>(app.profile.fps, 1));
  auto reply = dp::request_frame(*session.worker, app.force_keyframe);
  if (!reply || (*reply)->error) {
    app.next_frame = now + interval;
    app.input_confirmed = false;
    app.force_keyframe = true;
    return send_desktop_status(session, false, code::input_desktop_unavailable, context);
  }
  const auto& frame = (*reply)->frame;
  if (frame && !frame->unchanged.value_or(false) && frame->display_id == app.stream.display_id &&
      frame->stream_generation == app.stream.stream_generation) {
    std::string payload;
    payload.reserve(frame->jpeg_base64.size() + 512);
    append_frame_payload(*frame, payload);
    auto sequence = context.sink.send_payload(session, payload);
    if (!sequence) return fail(sequence.error());
    app.pending_frame = PendingFrame{*sequence, now, frame->keyframe.value_or(false)};
    app.force_keyframe = false;
  }
  app.next_frame = now + interval;
  return {};
}

}  // namespace zelvo::headless

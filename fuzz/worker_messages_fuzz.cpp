// Fuzzes what reaches the service from outside on the desktop path: worker replies and controller
// input events.
//
// The first byte picks the target. Even: the rest is a worker reply, decoded into a reused reply
// record by a reused parser and also decoded afresh; both must agree, and a frame's image text
// that is viewed rather than held must lie inside the reply text. Odd: the rest is a controller
// input event; an accepted one is encoded into a worker input request, which must be strict JSON
// that carries the same event.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "desktop_protocol/messages.hpp"

namespace {

using namespace zelvo;
using namespace zelvo::desktop_protocol;

void reply(std::string_view text) {
  static json::StrictParser parser;
  static Reply reused;
  const auto fresh = decode_reply(text);
  const bool ok = decode_reply(text, parser, reused).has_value();
  if (ok != fresh.has_value()) std::abort();
  if (!ok) return;
  if (!(reused == *fresh)) std::abort();
  if (reused.frame && reused.frame->jpeg_base64.borrowed()) {
    const std::string_view image = reused.frame->jpeg_base64;
    const std::less_equal<const char*> le;
    if (!le(text.data(), image.data()) ||
        !le(image.data() + image.size(), text.data() + text.size()))
      std::abort();
  }
}

void input(std::string_view text) {
  const auto value = json::parse_strict(text);
  if (!value) return;
  const auto event = convert_input_event(*value);
  if (!event) return;
  std::string request;
  encode_request(request::Input{"s", *event, std::nullopt, std::nullopt}, request);
  const auto encoded = json::parse_strict(request);
  if (!encoded || !encoded->is_object() || !encoded->as_object().contains("event")) std::abort();
  std::string again;
  json::Writer writer(again);
  encode_input_event(*event, writer);
  const auto event_value = json::parse_strict(again);
  if (!event_value || *event_value != encoded->as_object().at("event")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0)
    reply(text);
  else
    input(text);
  return 0;
}

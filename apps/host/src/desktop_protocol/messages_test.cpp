/*
 * Tests the protocol functions against literal JSON texts, mostly through tables of cases that
 * print the failing text. They cover the exact encoding of each request kind, 32-bit float round
 * trips, and the reply forms that are accepted and refused, through both decode_reply overloads.
 * They also cover when a frame's image text is viewed in the reply and when it is copied, and
 * which controller events convert or are refused.
 */
#include "desktop_protocol/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zelvo::desktop_protocol {
namespace {

std::string encoded(const WorkerRequest& request) {
  // Starts with existing text so that the test shows encode_request replacing the content of `out`
  // rather than appending to it.
  std::string out = "left over";
  encode_request(request, out);
  return out;
}

// The expected texts fix the member order, the lack of whitespace, and that empty optionals are
// written as null and not left out.
TEST(WorkerRequestEncoding, MembersInRecordOrderCompact) {
  const std::string sid = "0b6ec1e8-5f0e-4f4b-9a57-2b1e3c7d9f10";
  struct Case {
    WorkerRequest request;
    std::string json;
  };
  // The wheel case shows -120.0f written as -120. The display case shows each backslash of the id
  // escaped again in the JSON. The text case shows the quote, backslash and newline escaped while
  // the two high bytes are written as they are. Quality 255 is the largest uint8.
  const Case cases[] = {
      {request::Renew{sid, 10000, true},
       R"({"kind":"renew","session_id":")" + sid + R"(","lease_ms":10000,"input_allowed":true})"},
      {request::Input{sid, MouseMove{0.5f, 0.1f}, std::nullopt, std::nullopt},
       R"({"kind":"input","session_id":")" + sid +
           R"(","event":{"MouseMove":{"x":0.5,"y":0.1}},"display_id":null,"stream_generation":null})"},
      {request::Input{sid, MouseButtonDown{MouseButton::left}, "d1", "g1"},
       R"({"kind":"input","session_id":")" + sid +
           R"(","event":{"MouseButtonDown":{"button":"Left"}},"display_id":"d1","stream_generation":"g1"})"},
      {request::Input{sid, MouseButtonUp{MouseButton::middle}, "d1", "g1"},
       R"({"kind":"input","session_id":")" + sid +
           R"(","event":{"MouseButtonUp":{"button":"Middle"}},"display_id":"d1","stream_generation":"g1"})"},
      {request::Input{sid, MouseWheel{-120.0f, 3.25f}, "d", "g"},
       R"({"kind":"input","session_id":")" + sid +
           R"(","event":{"MouseWheel":{"delta_x":-120,"delta_y":3.25}},"display_id":"d","stream_generation":"g"})"},
      {request::Input{sid, KeyDown{65}, "d", "g"},
       R"({"kind":"input","session_id":")" + sid +
           R"(","event":{"KeyDown":{"key_code":65}},"display_id":"d","stream_generation":"g"})"},
      {request::Input{sid, KeyUp{255}, "d", "g"},
       R"({"kind":"input","session_id":")" + sid +
           R"(","event":{"KeyUp":{"key_code":255}},"display_id":"d","stream_generation":"g"})"},
      {request::Input{sid, TextInput{"a\"b\\\n\xc3\xa9"}, "d", "g"},
       R"({"kind":"input","session_id":")" + sid +
           R"(","event":{"TextInput":{"text":"a\"b\\\n)"
           "\xc3\xa9"
           R"("}},"display_id":"d","stream_generation":"g"})"},
      {request::Display{sid, "\\\\.\\DISPLAY1", "gen"},
       R"({"kind":"display","session_id":")" + sid +
           R"(","display_id":"\\\\.\\DISPLAY1","stream_generation":"gen"})"},
      {request::Displays{sid}, R"({"kind":"displays","session_id":")" + sid + R"("})"},
      {request::Frame{sid, false},
       R"({"kind":"frame","session_id":")" + sid + R"(","force_keyframe":false})"},
      {request::Profile{sid, 0, 70, 25, true, "d", "g"},
       R"({"kind":"profile","session_id":")" + sid +
           R"(","max_width":0,"quality":70,"fps":25,"show_cursor":true,"display_id":"d","stream_generation":"g"})"},
      {request::Profile{sid, 1920, 255, 60, false, std::nullopt, std::nullopt},
       R"({"kind":"profile","session_id":")" + sid +
           R"(","max_width":1920,"quality":255,"fps":60,"show_cursor":false,"display_id":null,"stream_generation":null})"},
      {request::Release{sid}, R"({"kind":"release","session_id":")" + sid + R"("})"},
      {request::Stop{sid}, R"({"kind":"stop","session_id":")" + sid + R"("})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.request), c.json);
}

TEST(WorkerRequestEncoding, FloatsRoundTripAsThirtyTwoBits) {
  // The text is parsed back as a double and narrowed to float. Equality requires the writer to
  // emit enough digits for each value, including the tiny 1e-7f and 0.99999994f, the largest float
  // below 1.
  for (const float v : {0.1f, 1.0f / 3.0f, 0.0f, 1.0f, 1e-7f, 0.99999994f}) {
    const auto text = encoded(request::Input{"s", MouseMove{v, v}, {}, {}});
    const auto value = json::parse_strict(text);
    ASSERT_TRUE(value) << text;
    const double x = value->at("event").at("MouseMove").at("x").to_number<double>();
    EXPECT_EQ(static_cast<float>(x), v) << text;
  }
}

// The same frame in object form and in array form. timestamp_ms is the uint64 maximum and y is the
// uint32 maximum, which test the upper edge of each range.
const char* const kFrameObject =
    R"({"display_id":"d1","stream_generation":"g1","width":640,"height":480,)"
    R"("timestamp_ms":18446744073709551615,"jpeg_base64":"/9j/","format":"jpeg",)"
    R"("screen_width":1920,"screen_height":1080,"x":0,"y":4294967295,"patch_width":640,)"
    R"("patch_height":480,"keyframe":true,"unchanged":false})";
const char* const kFrameArray =
    R"(["d1","g1",640,480,18446744073709551615,"/9j/","jpeg",1920,1080,0,4294967295,640,480,true,false])";

// The record expected from both kFrameObject and kFrameArray.
Frame full_frame() {
  return Frame{"d1", "g1", 640,        480, UINT64_MAX, "/9j/", "jpeg", 1920,
               1080, 0,    UINT32_MAX, 640, 480,        true,   false};
}

TEST(ReplyDecoding, AcceptedForms) {
  const Display d1{"\\\\.\\DISPLAY1", "Main", -1920, 0, 1920, 1080, true};
  const Reply empty{};
  const Reply with_frame{std::nullopt, full_frame(), std::nullopt};
  Reply minimal_frame{
      std::nullopt, Frame{"d", "g", 1, 2, 3, "", {}, {}, {}, {}, {}, {}, {}, {}, {}}, std::nullopt};
  const Reply with_displays{std::nullopt, std::nullopt, std::vector<Display>{d1}};
  const Reply with_error{"display_changed", std::nullopt, std::nullopt};
  struct Case {
    std::string text;
    Reply expected;
  };
  // These cases show that surrounding whitespace is allowed, that null and missing members mean
  // the same thing, that a frame in array form can sit inside a reply in either form, and that an
  // empty displays array stays present rather than absent.
  const Case cases[] = {
      {"{}", empty},
      {R"({"error":null,"frame":null,"displays":null})", empty},
      {" \n\t[null,null,null] \r\n", empty},
      {R"({"error":"display_changed"})", with_error},
      {R"(["display_changed",null,null])", with_error},
      {std::string(R"({"frame":)") + kFrameObject + "}", with_frame},
      {std::string(R"({"frame":)") + kFrameArray + "}", with_frame},
      {std::string("[null,") + kFrameArray + ",null]", with_frame},
      {R"({"frame":{"display_id":"d","stream_generation":"g","width":1,"height":2,"timestamp_ms":3,"jpeg_base64":""}})",
       minimal_frame},
      {R"({"frame":{"display_id":"d","stream_generation":"g","width":1,"height":2,"timestamp_ms":3,"jpeg_base64":"","format":null,"keyframe":null}})",
       minimal_frame},
      {R"({"displays":[{"id":"\\\\.\\DISPLAY1","name":"Main","left":-1920,"top":0,"width":1920,"height":1080,"is_primary":true}]})",
       with_displays},
      {R"({"displays":[["\\\\.\\DISPLAY1","Main",-1920,0,1920,1080,true]]})", with_displays},
      {R"({"displays":[]})", Reply{std::nullopt, std::nullopt, std::vector<Display>{}}},
  };
  json::StrictParser parser;
  Reply reused;
  // Each text is decoded twice, once one-shot and once through a parser and Reply shared by all
  // cases. The shared path checks that a later decode clears anything an earlier case left behind,
  // such as a frame or a list of displays.
  for (const auto& c : cases) {
    const auto r = decode_reply(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
    // The same text through a reused parser and reply gives the same record.
    ASSERT_TRUE(decode_reply(c.text, parser, reused)) << c.text;
    EXPECT_EQ(reused, c.expected) << c.text;
  }
}

TEST(ReplyDecoding, LargeImageTextIsViewedInTheReplyUnlessEscaped) {
  // The image is exactly kBorrowImageFrom bytes long, which checks that the threshold is
  // inclusive.
  const std::string image(kBorrowImageFrom, 'A');
  const std::string head =
      R"({"frame":{"display_id":"d","stream_generation":"g","width":1,"height":2,"timestamp_ms":3,"jpeg_base64":")";
  const std::string object_form = head + image + R"("}})";
  const std::string array_form = R"([null,["d","g",1,2,3,")" + image +
                                 R"(",null,null,null,null,null,null,null,null,null],null])";
  // The escape makes the parser store the decoded text, which gives "/" followed by the image as
  // an owned copy.
  const std::string escaped = head + R"(\/)" + image + R"("}})";
  const std::string small = head + "/9j/" + R"("}})";
  // Other large texts are read from their views and copied.
  const std::string long_texts = R"({"error":")" + image + R"(","displays":[[")" + image +
                                 R"(",")" + image + R"(",0,0,1,1,true]]})";
  struct Case {
    const std::string& text;
    std::string image;
    bool borrowed;
  };
  // The last case repeats the object form into the same Reply after a copied image, which shows
  // that an owned ImageText switches back to a view.
  const Case cases[] = {
      {object_form, image, true}, {array_form, image, true},  {escaped, "/" + image, false},
      {small, "/9j/", false},     {object_form, image, true},  // after a copied one, into the same
                                                               // reply
  };
  json::StrictParser parser;
  Reply reply;
  for (const auto& c : cases) {
    ASSERT_TRUE(decode_reply(c.text, parser, reply));
    ASSERT_TRUE(reply.frame);
    EXPECT_EQ(reply.frame->jpeg_base64, c.image);
    EXPECT_EQ(reply.frame->jpeg_base64.borrowed(), c.borrowed);
    // Checks that the view lies entirely inside the reply text that was decoded.
    if (c.borrowed) {
      EXPECT_GE(reply.frame->jpeg_base64.data(), c.text.data());
      EXPECT_LE(reply.frame->jpeg_base64.data() + image.size(), c.text.data() + c.text.size());
    }
  }
  ASSERT_TRUE(decode_reply(long_texts, parser, reply));
  EXPECT_FALSE(reply.frame);
  EXPECT_EQ(reply.error, image);
  ASSERT_TRUE(reply.displays);
  ASSERT_EQ(reply.displays->size(), 1u);
  EXPECT_EQ((*reply.displays)[0].id, image);
  EXPECT_EQ((*reply.displays)[0].name, image);
}

TEST(ReplyDecoding, RefusedForms) {
  const std::string frame_base =
      R"("display_id":"d","stream_generation":"g","width":1,"height":2,"jpeg_base64":"")";
  const char* const display_base = R"("id":"a","name":"b","left":0,"top":0,"width":1,"height":1)";
  // Every text must fail with the protocol error. The cases cover empty or non-record text, array
  // lengths of 0, 2 and 4, unknown and repeated members, trailing content, wrong types, negative,
  // fractional and out-of-range integers, missing required members, and a raw byte in a string.
  const std::string cases[] = {
      "",
      "null",
      "[]",
      "[null,null]",
      "[null,null,null,null]",
      R"({"status":"ok"})",
      R"({"error":null,"error":null})",
      R"({} x)",
      R"({}{})",
      R"({"error":5})",
      R"({"displays":{}})",
      R"({"frame":"x"})",
      // A frame without "timestamp_ms".
      "{\"frame\":{" + frame_base + "}}",
      "{\"frame\":{" + frame_base + ",\"timestamp_ms\":-1}}",
      "{\"frame\":{" + frame_base + ",\"timestamp_ms\":1,\"extra\":1}}",
      "{\"frame\":{" + frame_base + ",\"timestamp_ms\":1.5}}",
      "{\"frame\":{" + frame_base + ",\"timestamp_ms\":1,\"x\":4294967296}}",
      "{\"frame\":{" + frame_base + ",\"timestamp_ms\":1,\"keyframe\":1}}",
      "{\"frame\":{" + frame_base + ",\"timestamp_ms\":1,\"format\":7}}",
      R"({"frame":["d","g",1,2,3,""]})",
      std::string("{\"displays\":[{") + display_base + "}]}",
      std::string("{\"displays\":[{") + display_base + ",\"is_primary\":null}]}",
      std::string("{\"displays\":[{") + display_base + ",\"is_primary\":true,\"dpi\":96}]}",
      R"({"displays":[{"id":"a","name":"b","left":2147483648,"top":0,"width":1,"height":1,"is_primary":true}]})",
      R"({"displays":[{"id":"a","name":"b","left":0,"top":0,"width":-1,"height":1,"is_primary":true}]})",
      R"({"displays":[["a","b",0,0,1,1]]})",
      "{\"error\":\"\xff\"}",
  };
  for (const auto& text : cases) {
    const auto r = decode_reply(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), code::service_worker_protocol_invalid) << text;
  }
}

// A parse failure is reported through EXPECT_TRUE, and a null value is returned, which
// convert_input_event refuses.
json::Value event(std::string_view json) {
  auto v = json::parse_strict(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : json::Value();
}

TEST(ConvertInputEvent, AcceptedValues) {
  const std::string text4096(4096, 'a');
  struct Case {
    std::string json;
    WorkerInputEvent expected;
  };
  // These are the accepted boundary values: 0 and 1 as position, integer and reordered members,
  // ±10000 for the wheel, key codes 1 and 255, and text of 0 and 4096 bytes.
  const Case cases[] = {
      {R"({"type":"mouse_move","x":1.0,"y":0.0})", MouseMove{1.0f, 0.0f}},
      {R"({"y":0.25,"type":"mouse_move","x":1})", MouseMove{1.0f, 0.25f}},
      {R"({"type":"mouse_button_down","button":"left"})", MouseButtonDown{MouseButton::left}},
      {R"({"type":"mouse_button_up","button":"right"})", MouseButtonUp{MouseButton::right}},
      {R"({"type":"mouse_button_up","button":"middle"})", MouseButtonUp{MouseButton::middle}},
      {R"({"type":"mouse_wheel","delta_x":-10000,"delta_y":10000.0})", MouseWheel{-10000, 10000}},
      {R"({"type":"key_down","key_code":1})", KeyDown{1}},
      {R"({"type":"key_up","key_code":255})", KeyUp{255}},
      {R"({"type":"text_input","text":""})", TextInput{""}},
      {R"({"type":"text_input","text":")" + text4096 + R"("})", TextInput{text4096}},
  };
  for (const auto& c : cases) {
    const auto r = convert_input_event(event(c.json));
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(*r, c.expected) << c.json;
  }
  // The worker form of a converted button press.
  std::string out;
  // Shows a lowercase controller button converted and then encoded as the capitalised worker form.
  json::Writer w(out);
  encode_input_event(*convert_input_event(event(R"({"type":"mouse_button_down","button":"left"})")),
                     w);
  EXPECT_EQ(out, R"({"MouseButtonDown":{"button":"Left"}})");
}

TEST(ConvertInputEvent, RefusedValues) {
  // Each value lies just outside a bound, or has the wrong type, a wrong or missing tag, an extra
  // or missing member, or a non-object form.
  const std::string cases[] = {
      R"({"type":"mouse_move","x":1.0001,"y":0})",
      R"({"type":"mouse_move","x":-0.0001,"y":0})",
      R"({"type":"mouse_move","x":1e39,"y":0})",
      R"({"type":"mouse_move","x":0.5})",
      R"({"type":"mouse_move","x":"0.5","y":0})",
      R"({"type":"mouse_move","x":0.5,"y":0.5,"z":0})",
      R"({"type":"mouse_button_down","button":"Left"})",
      R"({"type":"mouse_button_down","button":"LEFT"})",
      R"({"type":"mouse_button_up","button":"back"})",
      R"({"type":"mouse_button_up"})",
      R"({"type":"mouse_wheel","delta_x":10000.01,"delta_y":0})",
      R"({"type":"mouse_wheel","delta_x":0,"delta_y":-1e39})",
      R"({"type":"key_down","key_code":0})",
      R"({"type":"key_down","key_code":256})",
      R"({"type":"key_up","key_code":-1})",
      R"({"type":"key_up","key_code":65.0})",
      R"({"type":"key_up","key_code":4294967361})",
      R"({"type":"text_input","text":")" + std::string(4097, 'a') + R"("})",
      R"({"type":"text_input","text":null})",
      R"({"type":"MouseMove","x":0,"y":0})",
      R"({"type":"scroll"})",
      R"({"x":0,"y":0})",
      R"({"type":7})",
      R"(["mouse_move",0,0])",
      "null",
  };
  for (const auto& text : cases) {
    const auto r = convert_input_event(event(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), code::input_injection_failed) << text;
  }
  // Values no JSON text carries but a value tree may.
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    json::Object move{{"type", "mouse_move"}, {"x", bad}, {"y", 0.5}};
    EXPECT_FALSE(convert_input_event(move));
    json::Object wheel{{"type", "mouse_wheel"}, {"delta_x", 0}, {"delta_y", bad}};
    EXPECT_FALSE(convert_input_event(wheel));
  }
}

}  // namespace
}  // namespace zelvo::desktop_protocol

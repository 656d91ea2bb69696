// The channel against the reference desktop application in worker mode, installed under a fresh
// simulated machine as the service would find it.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <signal.h>

#include <csetjmp>
#include <fstream>

#include "desktop_protocol/worker_channel.hpp"
#include "desktop_protocol/worker_session.hpp"
#include "machine_store/test_machine.hpp"
#include "platform/console.hpp"
#include "zelvo/common/codec.hpp"

namespace zelvo::desktop_protocol {
namespace {

// Session id passed to start_worker and expected back in the worker's input log entries.
const std::string kSession = "c0ffee00-1234-4abc-8def-0123456789ab";

struct JpegSize {
  unsigned width = 0;
  unsigned height = 0;
};

// Decodes a whole JPEG image; nullopt when libjpeg refuses it.
std::optional<JpegSize> decode_jpeg(const Bytes& data) {
  // `base` is the first member, so the `jpeg_error_mgr*` libjpeg hands back in `c->err` can be
  // cast to the whole ErrorManager to reach `jump`.
  struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
  };
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  info.err = jpeg_std_error(&errors.base);
  // libjpeg's default error_exit ends the process, so this handler long-jumps back to the setjmp
  // below and the decoder reports failure instead.
  errors.base.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<ErrorManager*>(c->err)->jump, 1);
  };
  // A decode error at any later libjpeg call resumes here with a non-zero value; the struct is
  // destroyed before returning nullopt.
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  // Passing TRUE makes a tables-only stream an error; any result other than JPEG_HEADER_OK is
  // treated as refusal.
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_start_decompress(&info);
  // One scanline of output (width times components bytes) is reused for every row; the pixels are
  // discarded, but every row is still decoded so corrupt data reaches the error handler.
  std::vector<unsigned char> row(static_cast<std::size_t>(info.output_width) *
                                 static_cast<std::size_t>(info.output_components));
  while (info.output_scanline < info.output_height) {
    unsigned char* rows[] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
  }
  // Taken before finish/destroy, which would leave the dimensions unreliable.
  const JpegSize size{info.output_width, info.output_height};
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return size;
}

class ReferenceWorker : public ::testing::Test {
 protected:
  // Installs the reference binary under the ProgramFiles directory named in the environment, which
  // is where start_worker's install check accepts it. It also writes the console record that makes
  // `active_console_session_id` report session 2.
  void SetUp() override {
    const auto program_files = root_.root() / "Program Files";
    std::filesystem::create_directories(program_files / "Zelvo");
    std::filesystem::create_directories(root_.root() / "system");
    app_ = program_files / "Zelvo" / "zelvo-desktop.exe";
    std::filesystem::copy_file(ZELVO_BINARY_DIR "/tools/desktop/zelvo-desktop.exe", app_);
    ::setenv("ProgramFiles", program_files.c_str(), 1);
    std::ofstream(root_.root() / "system" / "console")
        << R"({"session":2,"user":"S-1-22-1-1000","locked":false})";
  }
  void TearDown() override { ::unsetenv("ProgramFiles"); }

  machine_store::testing::TestMachine root_;
  std::filesystem::path app_;
};

// Starts the real worker, selects a display and pulls three frames. It then sends one input event,
// checks that a stale display is refused, and checks that the worker stops on "stop" within the
// grace.
TEST_F(ReferenceWorker, DisplaysFramesInputAndStop) {
  const auto console = platform::active_console_session_id();
  ASSERT_EQ(console, 2u);
  auto started = start_worker(app_, kSession, console, real_clock());
  ASSERT_TRUE(started) << started.error().code();
  WorkerSession& session = **started;
  const auto worker_pid = static_cast<pid_t>(session.worker_process_id());

  const auto selection = start_worker_session(session, std::chrono::seconds(30), true);
  ASSERT_TRUE(selection) << selection.error().code();
  EXPECT_EQ(selection->display_id, "\\\\.\\DISPLAY1");

  // Keyframe, delta, keyframe; a delta may be reported as unchanged.
  for (const bool keyframe : {true, false, true}) {
    const auto reply = request_frame(session, keyframe);
    ASSERT_TRUE(reply) << reply.error().code();
    ASSERT_FALSE((*reply)->error) << *(*reply)->error;
    ASSERT_TRUE((*reply)->frame);
    const Frame& frame = *(*reply)->frame;
    EXPECT_EQ(frame.display_id, selection->display_id);
    EXPECT_EQ(frame.stream_generation, selection->stream_generation);
    // An unchanged frame carries no image, so there is nothing to decode.
    if (frame.unchanged == true) continue;
    const auto jpeg = base64_decode(frame.jpeg_base64);
    ASSERT_TRUE(jpeg);
    const auto size = decode_jpeg(*jpeg);
    ASSERT_TRUE(size);
    // The decoded JPEG dimensions must match the width and height the frame reply claims.
    EXPECT_EQ(size->width, frame.width);
    EXPECT_EQ(size->height, frame.height);
  }

  // Controller input converted and delivered for the current selection.
  const auto event =
      convert_input_event(*json::parse_strict(R"({"type":"mouse_move","x":0.25,"y":0.5})"));
  ASSERT_TRUE(event);
  ASSERT_TRUE(send_input(session, *event, selection->display_id, selection->stream_generation));
  // The reference application logs each delivered input event as one JSON line under the machine
  // root.
  std::ifstream log(root_.root() / "desktop" / "input.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  const auto entry = json::parse_strict(line);
  ASSERT_TRUE(entry);
  // `as_stored` keeps the worker's key order so the text compares exactly.
  EXPECT_EQ(json::write(entry->at("event"), json::KeyOrder::as_stored),
            R"({"MouseMove":{"x":0.25,"y":0.5}})");
  EXPECT_EQ(entry->at("session_id").as_string(), kSession);

  // The worker refuses a stale selection with its own code, which is the request's failure; the
  // session itself goes on.
  const auto stale =
      send_input(session, *event, std::string("\\\\.\\DISPLAY2"), selection->stream_generation);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), code::input_display_changed);
  EXPECT_EQ(session.broken(), false);

  // The session is released before closing, so close_worker only has to send "stop".
  ASSERT_TRUE(release_session(session));
  const Instant before = real_clock().now();
  close_worker(session);
  // Finishing under kStopGrace means the worker exited on "stop" instead of being terminated after
  // the wait.
  EXPECT_LT(real_clock().now() - before, kStopGrace);
  // Signal 0 only probes: a non-zero result means the worker's pid no longer exists.
  EXPECT_NE(::kill(worker_pid, 0), 0);
}

}  // namespace
}  // namespace zelvo::desktop_protocol

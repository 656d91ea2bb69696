// The browser viewer end to end: headless Chromium runs the page (tools/viewer) against the
// development server's viewer port, the real service and the reference desktop worker. The page
// is a second, independent controller, so this also holds the host's channel against another
// implementation of the controller side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "lab.hpp"
#include "noise/handshake_state.hpp"
#include "noise/symmetric_state.hpp"
#include "peer/context.hpp"
#include "peer/handshake.hpp"
#include "zelvo/common/codec.hpp"

namespace zelvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The verification code the host derives for a handshake, from what the relay carried: the
// handshake hash covers only the prologue (the session context) and the message bytes, split as
// XX sends them: e and the empty payload; e, the encrypted s and payload; the encrypted s and
// payload.
std::string code_of_transcript(const peer::SessionContext& context, const Bytes& m1,
                               const Bytes& m2, const Bytes& m3) {
  if (m1.size() != 32 || m2.size() != 32 + 48 + 16 || m3.size() != 48 + 16) return "bad sizes";
  auto state = noise::SymmetricState::create(noise::kProtocolName);
  if (!state) return "no state";
  const auto prologue = peer::make_prologue(context);
  const ByteView a(m1), b(m2), c(m3);
  for (ByteView part : {ByteView(prologue), a, ByteView(), b.subspan(0, 32), b.subspan(32, 48),
                        b.subspan(80), c.subspan(0, 48), c.subspan(48)})
    if (!state->mix_hash(part)) return "hash failed";
  return peer::verification_code(state->handshake_hash());
}

std::optional<json::Value> event_of(const std::string& output, std::string_view name) {
  auto found = lab::events(output, name);
  if (found.empty()) return std::nullopt;
  return found.back();
}

TEST(BrowserViewer, ThePageVerifiesDrawsTheDesktopSendsInputAndStopsCleanlyOnFaults) {
  // scripts/bootstrap installs both; without them this test cannot say anything.
  ASSERT_TRUE(fs::exists("/usr/bin/chromium") && fs::exists("/usr/bin/node"))
      << "Chromium or Node.js is missing: run scripts/bootstrap";
  ASSERT_TRUE(
      fs::exists(ZELVO_SOURCE_DIR "/tools/viewer/node_modules/playwright-core/package.json"))
      << "the viewer's libraries are missing: run scripts/bootstrap (npm ci in tools/viewer)";
  const fs::path root = fs::temp_directory_path() / ("zelvo-viewer-" + std::to_string(::getpid()));
  fs::remove_all(root);
  lab::Lab lab(lab::Programs::in(ZELVO_BINARY_DIR), root);
  const fs::path key = lab.root() / "viewer.key";
  ASSERT_TRUE(lab.install() && lab.set_console(1, "S-1-5-18", false) && lab.start_server() &&
              lab.enroll("Muhasebe-PC") && lab.trust_controllers({key}, false) &&
              lab.allow_secure_attention() && lab.start_manager() && lab.start_machine_host() &&
              lab.wait_online(30s))
      << lab.error();

  const fs::path shots = fs::path(ZELVO_BINARY_DIR) / "tests/e2e/viewer-shots";
  fs::create_directories(shots);
  const std::string untrusted = "http://127.0.0.1:" + std::to_string(lab.viewer_port()) +
                                "/viewer/?host=" + lab.device_id() +
                                "&input=1#key=" + hex_encode(random_array<32>());
  std::string config;
  json::Writer(config)
      .begin_object()
      .key("url")
      .string(lab.viewer_url(key))
      .key("untrustedUrl")
      .string(untrusted)
      .key("viewerDir")
      .string(ZELVO_SOURCE_DIR "/tools/viewer")
      .key("outDir")
      .string(shots.string())
      .key("inputLog")
      .string((lab.root() / "desktop/input.jsonl").string())
      .key("sasJournal")
      .string((lab.root() / "system/sas-journal.jsonl").string())
      .key("serverPid")
      .int64(lab.server_pid())
      .end_object();
  lab::ChildProcess browser(
      {"/usr/bin/node", ZELVO_SOURCE_DIR "/tests/e2e/viewer_browser.mjs", config},
      lab.root() / "browser.out");
  ASSERT_TRUE(browser.wait(180s)) << browser.output();
  const std::string out = browser.output();
  ASSERT_TRUE(event_of(out, "done")) << out;
  EXPECT_FALSE(event_of(out, "failure")) << out;
  EXPECT_TRUE(event_of(out, "done")->at("pageErrors").as_array().empty()) << out;

  // Verified, with the code the host derives from the same handshake.
  const auto verified = event_of(out, "verified");
  ASSERT_TRUE(verified) << out;
  ASSERT_EQ(verified->at("state").as_string(), "verified") << out;
  const auto& h = verified->at("handshake").as_object();
  const auto m1 = base64_decode(h.at("1").as_string());
  const auto m2 = base64_decode(h.at("2").as_string());
  const auto m3 = base64_decode(h.at("3").as_string());
  ASSERT_TRUE(m1 && m2 && m3) << out;
  auto context =
      peer::make_session_context(verified->at("sessionId").as_string(), lab.device_id(),
                                 verified->at("controllerDevice").as_string(), lab.device_id());
  ASSERT_TRUE(context) << out;
  EXPECT_EQ(verified->at("code").as_string(), code_of_transcript(*context, *m1, *m2, *m3)) << out;

  // Frames drawn: the canvas holds the worker's test pattern for the primary display.
  const auto frames = event_of(out, "frames");
  ASSERT_TRUE(frames) << out;
  EXPECT_GE(frames->at("framesDrawn").to_number<double>(), 25) << out;
  EXPECT_EQ(frames->at("width").to_number<double>(), 1280) << out;
  EXPECT_EQ(frames->at("height").to_number<double>(), 720) << out;
  EXPECT_GE(frames->at("bands").to_number<double>(), 7) << out;  // a bar may cover one band
  std::cout << "viewer, 1280x720 balanced: " << frames->at("fps").to_number<double>()
            << " frames/s drawn; last frame (ms): "
            << json::write(frames->at("lastFrame"), json::KeyOrder::ascending) << "\n";

  // A click and a key reached the worker, Ctrl+Alt+Del the secure attention journal.
  const std::string input = lab::read_file(lab.root() / "desktop/input.jsonl");
  EXPECT_NE(input.find("MouseButtonDown"), std::string::npos) << input;
  EXPECT_NE(input.find("KeyDown"), std::string::npos) << input;
  EXPECT_FALSE(lab::read_file(lab.root() / "system/sas-journal.jsonl").empty());

  // The server ended the grant: the page shows it has ended, with a message.
  const auto ended = event_of(out, "ended");
  ASSERT_TRUE(ended) << out;
  EXPECT_EQ(ended->at("status").to_number<double>(), 200) << out;
  EXPECT_EQ(ended->at("state").as_string(), "ended") << out;
  EXPECT_FALSE(ended->at("error").as_string().empty() &&
               ended->at("statusLine").as_string().empty())
      << out;

  // A key the machine does not trust: an error shown, no frame drawn.
  const auto refused = event_of(out, "untrusted");
  ASSERT_TRUE(refused) << out;
  EXPECT_NE(refused->at("state").as_string(), "verified") << out;
  EXPECT_FALSE(refused->at("error").as_string().empty()) << out;
  EXPECT_EQ(refused->at("framesDrawn").to_number<double>(), 0) << out;
  // The server went away under a verified page: it stopped with a message.
  const auto gone = event_of(out, "serverGone");
  ASSERT_TRUE(gone) << out;
  EXPECT_EQ(gone->at("before").as_string(), "verified") << out;
  EXPECT_TRUE(gone->at("state").as_string() == "error" || gone->at("state").as_string() == "ended")
      << out;
  EXPECT_FALSE(gone->at("error").as_string().empty()) << out;
  EXPECT_EQ(gone->at("framesAfter").to_number<double>(), 0) << out;

  std::cout << "server gone: " << gone->at("error").as_string()
            << "\nended: " << ended->at("error").as_string()
            << "\nuntrusted: " << refused->at("state").as_string() << ", "
            << refused->at("error").as_string() << "\n";

  lab.stop_machine_host();
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(root, ec);
}

}  // namespace
}  // namespace zelvo::e2e

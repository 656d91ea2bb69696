// The session driver over the real signaling connection and server session.
#include "headless/session_driver.hpp"

namespace zelvo::headless {

namespace {

// The real link: the server session with the access token, and the signaling connection with
// the connection's outbound sequence.
class SignalingLink final : public DriverLink {
 public:
  explicit SignalingLink(DriverInputs& in) : in_(in) {}
  Result<json::Value> request(std::string_view method, const std::string& path,
                              const json::Value* body) override {
    return machine_http::send_json_request(*in_.server.connection, method, path,
                                           std::string_view(in_.access_token), body, in_.clock);
  }
  Status send_envelope(std::string_view session_id, std::string_view payload_json) override {
    return machine_http::send_session_envelope_text(in_.signaling.connection(), sequence_,
                                                    session_id, payload_json);
  }
  bool closed() override { return in_.signaling.closed(); }
  std::optional<json::Value> try_take() override {
    auto taken = in_.signaling.try_take();
    if (auto* value = std::get_if<json::Value>(&taken)) return std::move(*value);
    return std::nullopt;
  }

 private:
  DriverInputs& in_;
  std::uint64_t sequence_ = 0;  // shared by every session of the connection
};

}  // namespace

Result<DriverEnd> run_session_driver(DriverInputs inputs) {
  SignalingLink link(inputs);
  return run_driver(
      DriverConfig{std::move(inputs.authenticated), inputs.host_login_id, inputs.host_device_id,
                   inputs.helper_path, inputs.stop, inputs.clock, DriverHooks{}},
      link);
}

}  // namespace zelvo::headless

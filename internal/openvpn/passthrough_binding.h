// Wires the pass-through socket to the management client: the client runs it
// as its pass-through task and hands it the interface's notifications, and
// the tool's commands go through the client's command channel.
#pragma once

#include <string>

#include "internal/config/config.h"
#include "internal/openvpn/client.h"
#include "internal/openvpn/passthrough.h"

namespace lantora::openvpn {

// The openvpn.pass-through.* settings as the socket takes them.
PassthroughOptions PassthroughOptionsFromConfig(const config::OpenVPNPassthrough& conf);

class PassthroughBinding final : public PassThroughService, private PassthroughCommandSender {
 public:
  // Call client.SetPassThrough(&binding) before Connect; the binding must
  // outlive the connection.
  PassthroughBinding(platform::log::Logger logger, const config::OpenVPNPassthrough& conf, Client& client);

  Status Run(const Context& ctx) override { return socket_.Run(ctx); }
  void Forward(const Context& ctx, std::string message) override { socket_.Forward(ctx, std::move(message)); }

  Passthrough& Socket() { return socket_; }

 private:
  Result<std::string> SendCommand(const Context& ctx, std::string_view command, bool passthrough) override;
  // The socket's context is the connection's, which ends whenever the client
  // shuts down (Connect cancels it on return), so the accept loop learns of a
  // closed client from that context.
  bool Closed() const override { return false; }

  Client& client_;
  Passthrough socket_;
};

}  // namespace lantora::openvpn

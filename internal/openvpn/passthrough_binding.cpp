/*
 * Maps the configuration to socket options and passes the tool's commands to the client unchanged.
 */
#include "internal/openvpn/passthrough_binding.h"

namespace lantora::openvpn {

PassthroughOptions PassthroughOptionsFromConfig(const config::OpenVPNPassthrough& conf) {
  PassthroughOptions options;
  options.scheme = conf.Address.Scheme();
  options.address = options.scheme == "unix" ? conf.Address.Path() : conf.Address.Host();
  options.password = conf.Password.Value();
  options.socketGroup = conf.SocketGroup;
  options.socketMode = conf.SocketMode.Mode();
  return options;
}

// client_ is declared before socket_, so it is already set when socket_ receives *this.
PassthroughBinding::PassthroughBinding(platform::log::Logger logger, const config::OpenVPNPassthrough& conf,
                                       Client& client)
    : client_(client), socket_(std::move(logger), PassthroughOptionsFromConfig(conf), *this) {}

Result<std::string> PassthroughBinding::SendCommand(const Context& ctx, std::string_view command, bool passthrough) {
  return client_.SendCommand(ctx, command, passthrough);
}

}  // namespace lantora::openvpn

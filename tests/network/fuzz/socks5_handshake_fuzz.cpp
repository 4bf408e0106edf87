// libFuzzer target: the SOCKS5 handshake parser fed with arbitrary client bytes, with and
// without required credentials. It must never crash, never ask for more than one length byte
// allows, and only ever answer with the replies the relay is allowed to send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "network/socks5_handshake.h"

namespace {

bool allowed_reply(const std::vector<std::uint8_t> &reply) {
  if (reply.empty()) return true;
  if (reply.size() == 2) {
    return (reply[0] == 0x05 && (reply[1] == 0x00 || reply[1] == 0x02 || reply[1] == 0xFF)) ||
           (reply[0] == 0x01 && (reply[1] == 0x00 || reply[1] == 0x01));
  }
  if (reply.size() != 10) return false;
  const std::uint8_t rep = reply[1];
  if (rep != 0x00 && rep != 0x05 && rep != 0x07 && rep != 0x08) return false;
  const auto expected = direct_proxy::reply_bytes(static_cast<direct_proxy::Rep>(rep));
  return std::equal(reply.begin(), reply.end(), expected.begin());
}

void run(std::span<const std::uint8_t> input, std::optional<direct_proxy::Credentials> credentials) {
  direct_proxy::HandshakeParser parser(std::move(credentials));
  while (true) {
    const std::size_t want = parser.want();
    if (want == 0 || want > 255) std::abort();
    if (input.size() < want) return;
    const auto outcome = parser.consume(input.first(want));
    input = input.subspan(want);
    if (!allowed_reply(parser.reply())) std::abort();
    if (outcome == direct_proxy::HandshakeParser::Outcome::fail) return;
    if (outcome == direct_proxy::HandshakeParser::Outcome::connect) {
      const auto &host = parser.destination().host;
      if (host.empty() || host.find('\0') != std::string::npos) std::abort();
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  run(input, std::nullopt);
  run(input, direct_proxy::Credentials{"user", "secret"});
  return 0;
}

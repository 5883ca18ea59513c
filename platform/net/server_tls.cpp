// The TLS half of the listener's connections: the coroutine for TLS streams
// is made here alone, beside the plain one in server.cpp.
#include "platform/net/connection.hpp"

namespace tallyhand::net {

template asio::awaitable<void> detail::serve<detail::TlsStream>(detail::Slot, Strand, detail::TlsStream);

}  // namespace tallyhand::net

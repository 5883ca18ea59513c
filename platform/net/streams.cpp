// The one instantiation of the network core's stream types.
#include "platform/net/streams.hpp"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

// These definitions emit the code that streams.hpp's extern template lines tell other files to
// expect; an extern line without its definition here can leave symbols unresolved at link time.
template class boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor,
                                          boost::beast::unlimited_rate_policy>;
template class boost::beast::ssl_stream<tallyhand::net::detail::PlainStream>;
template class boost::beast::websocket::stream<tallyhand::net::detail::PlainStream>;
template class boost::beast::websocket::stream<tallyhand::net::detail::TlsStream>;

#pragma once
// The stream types of the network core, inside the module only: their class
// templates are instantiated once, in streams.cpp, and every other file of
// the module takes that instantiation instead of making its own.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tallyhand::net::detail {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using PlainSocket = boost::beast::websocket::stream<PlainStream>;
using TlsSocket = boost::beast::websocket::stream<TlsStream>;

}  // namespace tallyhand::net::detail

extern template class boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor,
                                                 boost::beast::unlimited_rate_policy>;
extern template class boost::beast::ssl_stream<tallyhand::net::detail::PlainStream>;
extern template class boost::beast::websocket::stream<tallyhand::net::detail::PlainStream>;
extern template class boost::beast::websocket::stream<tallyhand::net::detail::TlsStream>;

// The message server's listener: binds the port, accepts connections and
// turns each one's first request into a subscriber connection or a refusal.
//
// Every accepted socket gets its own strand, a small send buffer and a slot
// of the socket budget; while the budget is used up the listener takes
// nothing (further connections wait in the listen backlog). The request must
// arrive whole within the request deadline and is bounded in size; the
// admission decides (admission.h), a refusal is a plain HTTP reply and an
// admitted request is handed to ServeSubscriber. Accept errors (out of
// descriptors, a connection reset before it was taken) are logged once and
// retried shortly.
//
// Internal to the message server: included only by its Asio files.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "distribution/subscriber_connection.h"

namespace voltarine::distribution {

// Opens acceptor and binds it to address at port. "0.0.0.0" is every
// interface: IPv6 with IPv4 mapped when the system has it, IPv4 alone
// otherwise; any other address is that one alone.
[[nodiscard]] boost::system::error_code Listen(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address,
                                               std::uint16_t port);

// Accepts connections until acceptor is closed.
boost::asio::awaitable<void> AcceptSubscribers(boost::asio::ip::tcp::acceptor& acceptor,
                                               SubscriberService& service);

}  // namespace voltarine::distribution

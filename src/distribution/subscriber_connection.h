// One subscriber connection of the message server, from the upgrade to its
// end (see message_server.h for what a subscriber sees).
//
// ServeSubscriber upgrades an admitted request and starts the connection's
// two roles on the socket's strand: the poller, a coroutine that writes the
// subscriptions, then takes the subscriber's messages one at a time (one
// server interval apart) and writes each within the write deadline, and
// runs only while the sub-queue holds items (an idle connection is parked:
// it holds a waker with the queue and no coroutine); the reader, a chain of
// reads that watches for the close frame and ends the connection when the
// subscriber stops answering pings. A newer connection with the same id
// replaces this one (close frame 4000) and starts taking only once this
// one's poller has ended. The connection leaves the admission (Leave) when
// it is destroyed, however it ended.
//
// Internal to the message server: included only by its Asio files.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "distribution/admission.h"
#include "distribution/queue.h"
#include "distribution/server_settings.h"
#include "distribution/subscriber_request.h"

namespace voltarine::distribution {

// What every subscriber connection of a server uses; outlives them all.
struct SubscriberService {
  const ServerSettings& settings;
  Admission& admission;
  std::shared_ptr<Queue> queue;
  std::chrono::nanoseconds interval;  // the pause after each message taken
  boost::asio::thread_pool& storeThreads;
};

// Upgrades request (admitted for wanted) on socket, within the request
// deadline, and serves the connection; returns once its poller and reader
// are started, or at once when the upgrade failed (logged). The request's
// memory is not kept for the connection's life.
boost::asio::awaitable<void> ServeSubscriber(
    SubscriberService& service, boost::asio::ip::tcp::socket socket, SocketSlot slot,
    const boost::beast::http::request<boost::beast::http::string_body>& request, SubscriberRequest wanted);

}  // namespace voltarine::distribution

#pragma once

// The one asynchronous type the server's handlers see: a coroutine that the HTTP layer awaits
// on its worker threads. Only this light header of Asio is needed to write or await one.
#include <boost/asio/awaitable.hpp>

namespace tolvek {

/// A coroutine returning T, run on the server's io_context.
template <typename T>
using Async = boost::asio::awaitable<T>;

}  // namespace tolvek

#pragma once
// Awaitable operators (`a || b`, `a && b`) and parallel groups start their
// arms on the awaiting coroutine's executor and wire the cancellation between
// the arms while they start them. On the runtime's plain executor (several
// threads, no strand) an arm can finish on another thread while that wiring
// is still going on, and the launch then touches state the finished arm has
// already freed. Such a race is therefore always awaited on a strand.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>

#include "runtime/frame_linkage.hpp"

namespace zorv::rt {

inline bool on_a_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  using Plain = asio::io_context::executor_type;
  return ex.target<asio::strand<Plain>>() != nullptr || ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

namespace detail {

// co_spawn hands a value back only when it is default-constructible; the
// value travels through `out` instead.
template <class T>
boost::asio::awaitable<void> serialized_into(std::optional<T>& out, boost::asio::awaitable<T> work) {
  out.emplace(co_await std::move(work));
  ZORV_FRAME_LINKAGE_WARNING_OFF
}
ZORV_FRAME_LINKAGE_WARNING_ON

}  // namespace detail

// Runs `work` where its arms cannot run at once: on the caller's strand when
// it has one, else on a strand of its own over the caller's executor.
template <class T>
boost::asio::awaitable<T> serialized(boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if (on_a_strand(ex)) co_return co_await std::move(work);
  if constexpr (std::is_void_v<T>) {
    // Named: g++ 12 destroys a temporary in a co_await expression twice.
    auto hop = asio::co_spawn(asio::make_strand(ex), std::move(work), asio::use_awaitable);
    co_await std::move(hop);
  } else {
    std::optional<T> out;
    auto hop = asio::co_spawn(asio::make_strand(ex), detail::serialized_into(out, std::move(work)),
                              asio::use_awaitable);
    co_await std::move(hop);
    co_return std::move(*out);
  }
  ZORV_FRAME_LINKAGE_WARNING_OFF
}
ZORV_FRAME_LINKAGE_WARNING_ON

}  // namespace zorv::rt

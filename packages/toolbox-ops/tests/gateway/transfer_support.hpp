#pragma once
// What the transfer tests share: a runtime to block on and a client of
// their own, so that proxies in the environment of whoever runs the tests
// cannot change the outcome.
#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace zorv::transfer::legtest {

inline rt::Runtime& runtime() {
  // As in main(): curl's set-up comes before any other thread.
  static rt::Runtime rt((http::global_init(), 2));
  return rt;
}

inline http::Client& client() {
  static http::Client c{http::ClientConfig{}};
  return c;
}

template <class T>
T run(boost::asio::awaitable<T> a) {
  return runtime().block_on(std::move(a));
}

}  // namespace zorv::transfer::legtest

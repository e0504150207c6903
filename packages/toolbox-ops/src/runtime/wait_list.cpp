#include "runtime/wait_list.hpp"

#include <atomic>

namespace zorv::rt::detail {
namespace {
std::atomic<std::size_t> g_posts_in_flight{0};
}  // namespace

std::size_t posts_in_flight() { return g_posts_in_flight.load(std::memory_order_acquire); }

PostsInFlight::PostsInFlight() { g_posts_in_flight.fetch_add(1, std::memory_order_relaxed); }

PostsInFlight::~PostsInFlight() { g_posts_in_flight.fetch_sub(1, std::memory_order_release); }

}  // namespace zorv::rt::detail

/*
 * Keeps the one network mutex, built thread-safely at first use.
 */
#include "admin/network/lock.hpp"

namespace taluvex::admin {

std::mutex& network_lock() {
  static std::mutex instance;
  return instance;
}

}  // namespace taluvex::admin

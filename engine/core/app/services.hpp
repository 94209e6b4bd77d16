#pragma once
// Stand-ins for the long-lived services that are not built yet (the planner). They
// are replaced one by one as those services are built. None of them pretends to do work it cannot
// do: nothing is synchronised, scheduled or served by them.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/base/error.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/stdio/stdio_server.hpp"

namespace velmora {

class Store;

// The calendar, task and Linear service.
class planner {
 public:
  planner(Store& store, std::chrono::seconds httpTimeout) : store_(store), httpTimeout_(httpTimeout) {}

 private:
  [[maybe_unused]] Store& store_;
  [[maybe_unused]] std::chrono::seconds httpTimeout_;
};

// The hosted assistant service's connector endpoints.
inline constexpr const char* kHostedServiceBase = "https://api.brisel.app";

}  // namespace velmora

#pragma once
// Reply reminders over HTTP: list (after reply detection), create or change, delete, and the due
// claims through which the web UI learns which reminders to announce.
#include <chrono>
#include <functional>

#include "core/http/router.hpp"

namespace velmora {

class Store;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// GET /followups, POST /followups, PUT /followups/{id}, DELETE /followups/{id} and
// POST /followups/due, with `clock` as the current time of every operation. The store outlives
// the router.
void followUpRoutes(http::Router& router, Store& store, WallClock clock = std::chrono::system_clock::now);

}  // namespace velmora

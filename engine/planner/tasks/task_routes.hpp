#pragma once
// The task list over HTTP: list every task, create or change a local one, delete a local one.
#include "core/http/router.hpp"

namespace velmora {

class Store;

// GET /tasks, POST /tasks, PUT /tasks/{id}, DELETE /tasks/{id}. The store outlives the router.
void taskRoutes(http::Router& router, Store& store);

}  // namespace velmora

/*
 * Connects the task list's HTTP routes to the store. Each handler makes one store call and hands
 * its result to a respond helper, which writes the answer. Saving decodes the body first and ends
 * there on failure, leaving the store untouched.
 */
#include "planner/tasks/task_routes.hpp"

#include "core/http/respond.hpp"
#include "core/store/store.hpp"

namespace velmora {

void taskRoutes(http::Router& router, Store& store) {
  router.handle("GET", "/tasks",
                [&store](http::ResponseWriter& w, http::Request&) { http::respondResult(w, store.Tasks()); });
  // Creation and change are one handler: POST has no id.
  auto save = [&store](http::ResponseWriter& w, http::Request& r) {
    taskInput input;
    if (!http::decode(w, r, input)) return;
    http::respondResult(w, store.saveTask(r.param("id"), input));
  };
  router.handle("POST", "/tasks", save);
  router.handle("PUT", "/tasks/{id}", save);
  router.handle("DELETE", "/tasks/{id}", [&store](http::ResponseWriter& w, http::Request& r) {
    http::respondStatus(w, store.DeleteTask(r.param("id")));
  });
}

}  // namespace velmora

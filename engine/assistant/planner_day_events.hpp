#pragma once
// Today's events of the user's Google calendars for a brief, read through the assistant's own
// planner: at most 10 readable calendars per account, at most 8 events in all.
#include <memory>

#include "assistant/calendar_context.hpp"

namespace velmora {
class planner;
}

namespace velmora::assistant {

class PlannerDayEvents : public DayEvents {
 public:
  explicit PlannerDayEvents(std::shared_ptr<planner> plan) : plan_(std::move(plan)) {}
  Result<std::vector<ContextEvent>> events(std::stop_token stop, const std::vector<std::string>& accountIds,
                                           const DayWindow& day, const std::string& zoneName) override;

 private:
  std::shared_ptr<planner> plan_;
};

}  // namespace velmora::assistant

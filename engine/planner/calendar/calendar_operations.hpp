#pragma once
// What each calendar route does, apart from reading its request and writing its answer.
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "planner/calendar/calendar_records.hpp"

namespace velmora {

class planner;

// Every Google account with whether its calendar grant is current, needs renewing, or is absent.
Result<std::vector<calendarAccount>> calendarAccounts(const planner& plan);
Status disconnectCalendar(const planner& plan, const std::string& accountId);
Result<calendarResourceList> accountCalendars(const planner& plan, std::stop_token stop, const std::string& accountId);
// The events of a window of at most 43 days across the chosen calendars, earliest first.
Result<calendarEvents> listEvents(const planner& plan, std::stop_token stop, const std::string& accountId,
                                  const std::string& start, const std::string& end,
                                  const std::vector<std::string>& calendarIds);
Result<availabilityAnswer> checkAvailability(const planner& plan, std::stop_token stop, const std::string& accountId,
                                             const availabilityInput& input);
Result<calendarEvent> createEvent(const planner& plan, std::stop_token stop, const std::string& accountId,
                                  const meetingInput& input);
Result<calendarEvent> changeEvent(const planner& plan, std::stop_token stop, const std::string& accountId,
                                  const std::string& eventId, const meetingUpdateInput& input);

}  // namespace velmora

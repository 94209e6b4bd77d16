#include "core/events/new_mail.hpp"

#include <nlohmann/json.hpp>

namespace velmora {

namespace {

// These characters only ever occur inside JSON strings, so replacing them over
// the whole text is the same as escaping them string by string.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string newMailJSON(const std::vector<NewMail>& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& m : list) {
    nlohmann::ordered_json item;
    item["accountId"] = m.accountId;
    item["threadId"] = m.threadId;
    item["from"] = m.from;
    item["subject"] = m.subject;
    item["snippet"] = m.snippet;
    if (m.authLink) {
      item["authLink"] = {{"url", m.authLink->url}, {"domain", m.authLink->domain}};
    }
    if (m.contextAction) {
      nlohmann::ordered_json action;
      action["kind"] = m.contextAction->kind;
      if (!m.contextAction->title.empty()) action["title"] = m.contextAction->title;
      item["contextAction"] = std::move(action);
    }
    array.push_back(std::move(item));
  }
  // Invalid UTF-8 is replaced rather than thrown on, so a notice is never lost to it.
  return escapeMarkup(array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace velmora

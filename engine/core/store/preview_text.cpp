// The list preview of a message body and the store's time text.
#include "core/store/mail_queries.hpp"
#include "core/store/mail_sql.hpp"

#include "core/mime/quotes.hpp"

namespace velmora::mailread {

// Message parsing makes the list preview; threads written here use the same one.
std::string previewText(const std::string& body) { return snippet(body); }

// Stored times share one text form, so that text order is time order.
std::string timeText(std::chrono::system_clock::time_point t) { return mailsql::utcMillis(t); }

}  // namespace velmora::mailread

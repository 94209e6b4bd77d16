#pragma once
// What the account tells the user when the push gives a queued change up: which conversation,
// what the server said, where the conversation is now and what the user can do about it.
#include <string>

#include "core/base/error.hpp"
#include "core/store/sync_write_records.hpp"

namespace velmora::mailsync {

// A move the server would not finish left its originals marked \Deleted where they were: the
// server refused to take the mark off them, before a copy or after a refused expunge.
inline const Sentinel kOriginalsLeftMarked{"originals left marked deleted"};

// `thread` is the conversation as listed after the change was given up; `afterRetries` when it
// was given up because refusals went on, not at its first attempt.
std::string givenUpText(const Change& change, const ListedThread& thread, const Error& why, bool afterRetries);

// The words of a NO or BAD answer after its status ("[SERVERBUG] Internal error"); empty when
// the error is not a server's answer.
std::string serverWords(const Error& e);

}  // namespace velmora::mailsync

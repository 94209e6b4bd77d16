// The words of a question and the full-text terms made of them: plain text work, apart from the
// store's search, so that the text cleaning's fuzz target can reach it without the store.
#include "assistant/mail_search.hpp"

#include <re2/re2.h>

#include <set>
#include <unordered_set>

#include "core/mime/case_fold.hpp"

namespace velmora::assistant {

namespace {

// These words never become search terms, though some of them still set a filter in
// planAIMailSearch. Entries must be in folded lower case, because they are compared with folded
// words.
const std::unordered_set<std::string>& stopWords() {
  static const std::unordered_set<std::string> words = {
      "about", "after", "again", "all", "also", "and", "any", "are", "because", "before", "being", "between", "but",
      "can", "could", "did", "does", "for", "from", "get", "give", "had", "has", "have", "her", "here", "him",
      "his", "how", "into", "its", "just", "like", "make", "many", "may", "more", "most", "much", "near", "not",
      "our", "out", "over", "please", "said", "same", "she", "should", "some", "tell", "than", "that", "the",
      "their", "them", "then", "there", "these", "they", "this", "those", "through", "under", "until", "use",
      "very", "was", "were", "what", "when", "where", "which", "while", "who", "why", "will", "with", "would",
      "you", "your", "i", "me", "my", "we", "us", "email", "emails", "mail", "mails", "message", "messages",
      "conversation", "conversations", "inbox", "find", "show", "attachment", "attachments", "attached", "file",
      "files", "archive", "delete", "trash", "draft", "write", "compose", "send", "mark", "star", "unstar",
      "label", "move", "unread", "unseen", "reply", "replies", "respond", "read", "seen", "set", "response",
      "responses", "need", "needs", "must", "awaiting", "waiting", "requiring", "require", "anyone", "anything",
      "today", "recent", "to", "do", "in", "of", "on", "at", "is", "it", "as", "be", "by", "an", "or", "if"};
  return words;
}

// Counts UTF-8 characters by passing over continuation bytes (10xxxxxx), so a two-byte "é" counts
// as 1.
std::size_t charCount(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Makes an FTS5 prefix term: invoice becomes "invoice"*, which also matches invoices. A quote
// inside the word is doubled, as FTS5 strings require.
std::string quoteTerm(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out + "\"*";
}

}  // namespace

// FindAndConsume moves input past each match, which is what ends the loop. Punctuation splits
// words, so "Can't" gives "can" and "t".
std::vector<std::string> searchWords(const std::string& text) {
  static const RE2 word("([\\p{L}\\p{N}]+)");
  std::vector<std::string> words;
  re2::StringPiece input(text);
  std::string found;
  while (RE2::FindAndConsume(&input, word, &found)) words.push_back(foldCase(found));
  return words;
}

MailSearchPlan planAIMailSearch(const std::string& text) {
  // Takes the number out of a request such as "show three unread messages from Anna". Otherwise
  // "three" would become a search term; as it is, the plan holds "anna"* and the unread filter,
  // and the number is not kept.
  static const RE2 unreadCount(
      "(?i)\\b((?:one|two|three|four|five|six|seven|eight|nine|ten|[0-9]{1,3}))\\s+unread\\s+(?:emails|messages|"
      "conversations)\\b");
  std::string rewritten = text;
  RE2::GlobalReplace(&rewritten, unreadCount, "unread emails");
  MailSearchPlan plan;
  std::set<std::string> kept;
  for (const auto& w : searchWords(rewritten)) {
    if (w == "unread" || w == "unseen") plan.unread = true;
    if (w == "reply" || w == "replied" || w == "respond" || w == "responded" || w == "response" || w == "responses")
      plan.needsReply = true;
    // Skips the word and does not leave the loop at eight terms, because a later word can still
    // set unread or needsReply. Words of one character and repeats are dropped too.
    if (plan.terms.size() >= 8 || charCount(w) < 2 || stopWords().contains(w) || kept.contains(w)) continue;
    kept.insert(w);
    plan.terms.push_back(quoteTerm(w));
  }
  return plan;
}

}  // namespace velmora::assistant

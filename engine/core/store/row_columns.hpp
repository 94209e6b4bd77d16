#pragma once
// A row type's columns, each named once beside the member it fills. The SELECT list and the
// reader are both made from that one list, so a column added, dropped or moved can never shift
// the others into the wrong member.
//
//   const RowColumns<FollowUp> kFollowUpRow{{"id", &FollowUp::id}, {"thread_id", &FollowUp::threadId}};
//   auto st = tx.query("SELECT " + kFollowUpRow.list() + " FROM followups WHERE id = ?", id);
//   ... kFollowUpRow.read(*st) ...
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "core/store/sqlite.hpp"

namespace velmora {

template <class Row>
class RowColumns {
 public:
  // A text column, read into a string member or into the text of a stored JSON value.
  struct Column {
    Column(const char* name, std::string Row::*text) : name(name), text(text) {}
    Column(const char* name, json::Raw Row::*raw) : name(name), raw(raw) {}
    const char* name;
    std::string Row::*text = nullptr;
    json::Raw Row::*raw = nullptr;
  };

  RowColumns(std::initializer_list<Column> columns) : columns_(columns) {
    for (const auto& c : columns_) list_ += (list_.empty() ? "" : ", ") + std::string(c.name);
  }

  // "id, thread_id, ...": the columns in reading order, for a SELECT list.
  const std::string& list() const { return list_; }

  // The row the statement stands on, whose first columns are `list()` in that order.
  Row read(const sql::Stmt& st) const {
    Row row{};
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const Column& c = columns_[i];
      std::string value = st.text(static_cast<int>(i));
      if (c.text)
        row.*c.text = std::move(value);
      else
        (row.*c.raw).text = std::move(value);
    }
    return row;
  }

 private:
  std::vector<Column> columns_;
  std::string list_;
};

}  // namespace velmora

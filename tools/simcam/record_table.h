#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tools/simcam/stream.h"

// A record of simcam's streams described once: its name and the members its fields hold, in their
// order. Its writer and its reader are both made from that one description, so that no field can be
// written one way and read another (as ccache drives its configuration from one table).

// One field of a record: how a member of T is written, and read back.
template <class T>
struct Column {
  std::function<std::string(const T&)> write;
  std::function<bool(T&, const std::string&)> read;
};

// A decimal number no larger than `max`.
template <class T, class N>
Column<T> number(N T::*member, std::uint64_t max = std::numeric_limits<N>::max()) {
  return {[=](const T& t) { return std::to_string(static_cast<std::uint64_t>(t.*member)); },
          [=](T& t, const std::string& text) {
            std::uint64_t value = 0;
            return number_field(text, value, max) && (t.*member = static_cast<N>(value), true);
          }};
}

// Any bytes, escaped as field() escapes them.
template <class T>
Column<T> text(std::string T::*member) {
  return {[=](const T& t) { return field(t.*member); },
          [=](T& t, const std::string& text) { return unfield(text, t.*member); }};
}
// An element that is itself the text.
inline Column<std::string> whole_text() {
  return {[](const std::string& t) { return field(t); },
          [](std::string& t, const std::string& text) { return unfield(text, t); }};
}

// One of a fixed list of codes, the member's value being the code's place in the list.
template <class T, class E, std::size_t N>
Column<T> code(E T::*member, const std::array<const char*, N>& codes) {
  return {[=](const T& t) { return std::string(codes[static_cast<std::size_t>(t.*member)]); },
          [=](T& t, const std::string& text) {
            for (std::size_t i = 0; i < N; ++i) {
              if (text == codes[i]) return t.*member = static_cast<E>(i), true;
            }
            return false;
          }};
}

// A kind of record of the whole W: its lines written, and one line (its name first) read into W.
template <class W>
struct Record {
  const char* name;
  std::function<void(StreamWriter&, const W&)> write;
  std::function<bool(W&, const std::vector<std::string>&)> read;
};

namespace record_table {
template <class T>
std::vector<std::string> line_of(const char* name, const std::vector<Column<T>>& columns, const T& t) {
  std::vector<std::string> line = {name};
  for (const Column<T>& column : columns) line.push_back(column.write(t));
  return line;
}
template <class T>
bool read_line(const std::vector<Column<T>>& columns, T& t, const std::vector<std::string>& line) {
  if (line.size() != columns.size() + 1) return false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i].read(t, line[i + 1])) return false;
  }
  return true;
}
}  // namespace record_table

// A record that W holds once, written whenever `written` says (always, by default).
template <class W>
Record<W> once(
    const char* name, std::vector<Column<W>> columns,
    std::function<bool(const W&)> written = [](const W&) { return true; }) {
  return {name,
          [=](StreamWriter& out, const W& w) {
            if (written(w)) out.line(record_table::line_of(name, columns, w));
          },
          [=](W& w, const std::vector<std::string>& line) { return record_table::read_line(columns, w, line); }};
}
// The same, written only while `given` is true, which reading it sets.
template <class W>
Record<W> once_given(const char* name, bool W::*given, std::vector<Column<W>> columns = {}) {
  Record<W> record = once<W>(name, columns, [=](const W& w) { return w.*given; });
  auto read = record.read;
  record.read = [=](W& w, const std::vector<std::string>& line) { return read(w, line) && (w.*given = true); };
  return record;
}

// A record for each element of a list that W holds; no more than `most` are read.
template <class W, class E>
Record<W> each(const char* name, std::vector<E> W::*list, std::vector<Column<E>> columns, std::size_t most) {
  return {name,
          [=](StreamWriter& out, const W& w) {
            for (const E& element : w.*list) out.line(record_table::line_of(name, columns, element));
          },
          [=](W& w, const std::vector<std::string>& line) {
            E element{};
            if ((w.*list).size() >= most || !record_table::read_line(columns, element, line)) return false;
            (w.*list).push_back(std::move(element));
            return true;
          }};
}

// The records of W, in the order they are written.
template <class W>
void write_records(StreamWriter& out, const std::vector<Record<W>>& table, const W& w) {
  for (const Record<W>& record : table) record.write(out, w);
}
// The kind of record a line is, by its first field; null for none of the table's.
template <class W>
const Record<W>* record_of(const std::vector<Record<W>>& table, const std::vector<std::string>& line) {
  for (const Record<W>& record : table) {
    if (!line.empty() && line[0] == record.name) return &record;
  }
  return nullptr;
}

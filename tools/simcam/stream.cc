/*
 * Encodes and decodes simcam's streams, which are lines of space-separated fields plus raw blocks.
 * field and unfield give every byte string one spelling that holds no space or line break, and
 * number_field reads decimals the same strict way. StreamReader serves lines, blocks and whole
 * files from one buffer and charges every byte against left_, so a stream cannot exceed its
 * allowance. StreamWriter gathers lines in pending_, writes them at FLUSH_AT or on flush(), and
 * keeps the first errno it meets.
 */
#include "tools/simcam/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/hex.h"

namespace {

// The bytes escaped are space, every control byte, every byte from 0x7f up, the backslash and the
// double quote. An escaped field therefore never holds a separator or a line break.
bool escaped_in_field(unsigned char byte) { return byte <= ' ' || byte >= 0x7f || byte == '\\' || byte == '"'; }

}  // namespace

std::string field(const std::string& raw) {
  // An empty field is written as two double quotes, which no other field can be, because a bare
  // quote is always escaped. Without this, an empty field would vanish between two spaces.
  if (raw.empty()) return "\"\"";
  std::string text;
  text.reserve(raw.size());
  for (unsigned char byte : raw) {
    // Each such byte becomes \x and two hex digits: "a b" becomes "a\x20b".
    if (escaped_in_field(byte)) {
      text += "\\x";
      append_hex(text, &byte, 1);
    } else {
      text += static_cast<char>(byte);
    }
  }
  return text;
}

bool unfield(const std::string& text, std::string& raw) {
  raw.clear();
  // Only the exact two-quote spelling means empty. An empty text is refused, since field() never
  // writes one.
  if (text == "\"\"") return true;
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c != '\\') {
      if (escaped_in_field(c)) return false;
      raw += static_cast<char>(c);
      continue;
    }
    unsigned char byte = 0;
    // A backslash must be followed by x and two lowercase hex digits. A backslash that ends the
    // text leaves compare() nothing to match, so it fails.
    if (text.compare(i + 1, 1, "x") != 0 ||
        !decode_hex(std::string_view(text).substr(i + 2, 2), &byte, 1, HexCase::lower)) {
      return false;
    }
    if (!escaped_in_field(byte)) return false;  // one spelling for every byte
    raw += static_cast<char>(byte);
    i += 3;
  }
  return true;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    // Every single space separates, so two spaces in a row give an empty field, and an empty line
    // gives one empty field. unfield refuses both.
    std::size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return fields;
}

bool number_field(const std::string& text, std::uint64_t& value, std::uint64_t max) {
  // Twenty digits is the length of the largest 64-bit number. A leading zero is allowed only in
  // "0" itself, so each number has one spelling.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The limit is tested before multiplying, so the value cannot wrap. With max 255, "255" passes
    // because 25 is not above (255-5)/10 = 25, while "256" stops because 25 is above (255-6)/10 =
    // 24.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

namespace {
constexpr const char* TOO_MUCH = "the stream holds more than it may";
}  // namespace

bool StreamReader::fill() {
  // Unread bytes move to the front, so all the free room is at the end.
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, buffered());
    end_ -= start_;
    start_ = 0;
  }
  while (true) {
    // left_ is what the stream may still deliver, and each read is capped at it. Once it is spent,
    // any further fill fails.
    if (left_ == 0) return fail(TOO_MUCH);
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - end_, left_));
    ssize_t got = read(fd_, buffer_.data() + end_, room);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      left_ -= static_cast<std::uint64_t>(got);
      return true;
    }
    // End of stream returns false with error_ untouched. Callers that cleared error_ can therefore
    // tell a clean end from a failure.
    if (got == 0) return false;
    if (errno != EINTR) return fail(std::string("cannot read: ") + strerror(errno));
  }
}

bool StreamReader::line(std::string& text, std::size_t max) {
  error_.clear();
  std::size_t searched = 0;
  while (true) {
    const char* begin = buffer_.data() + start_;
    // Only bytes not searched on an earlier pass are scanned. begin is taken afresh each time,
    // because fill() may have moved the contents.
    const void* newline = std::memchr(begin + searched, '\n', buffered() - searched);
    if (newline != nullptr) {
      std::size_t length = static_cast<const char*>(newline) - begin;
      if (length > max) return fail("a line is too long");
      text.assign(begin, length);
      start_ += length + 1;
      return true;
    }
    searched = buffered();
    if (searched > max) return fail("a line is too long");
    if (!fill()) {
      // Bytes left over without a line break mean a cut-off line. Nothing left means a clean end.
      if (error_.empty() && buffered() > 0) return fail("the stream ends inside a line");
      return false;
    }
  }
}

bool StreamReader::bytes(std::size_t count, std::string& into) {
  error_.clear();
  into.clear();
  into.reserve(count);
  while (into.size() < count) {
    if (buffered() == 0 && !fill()) return error_.empty() ? fail("the stream ends inside a block") : false;
    std::size_t take = std::min(buffered(), count - into.size());
    into.append(buffer_.data() + start_, take);
    start_ += take;
  }
  return true;
}

bool StreamReader::to_file(int out, off_t offset, std::uint64_t count) {
  error_.clear();
  // What the buffer holds already goes first; the rest straight from the pipe into the file.
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(buffered(), count));
  if (take > 0) {
    if (pwrite(out, buffer_.data() + start_, take, offset) != static_cast<ssize_t>(take)) {
      // A short write that sets no errno is reported as no space.
      return fail(std::string("cannot write: ") + strerror(errno == 0 ? ENOSPC : errno));
    }
    start_ += take;
    offset += static_cast<off_t>(take);
    count -= take;
  }
  while (count > 0) {
    // splice bypasses fill(), so the whole remaining count is checked against the allowance up
    // front and charged after each move.
    if (left_ < count) return fail(TOO_MUCH);
    // splice advances its own copy of the offset, and offset is moved by hand below.
    loff_t at = offset;
    ssize_t moved = splice(fd_, nullptr, out, &at, count, SPLICE_F_MOVE);
    bool block_read = false;  // through bytes(), which counts what it reads
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {  // a file system that takes no splice
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer_.size()));
      std::string block;
      // bytes() reads through fill(), which already charges left_. block_read keeps the bytes from
      // being charged twice.
      if (!bytes(chunk, block)) return false;
      if (pwrite(out, block.data(), block.size(), offset) != static_cast<ssize_t>(block.size())) {
        return fail(std::string("cannot write: ") + strerror(errno == 0 ? ENOSPC : errno));
      }
      moved = static_cast<ssize_t>(block.size());
      block_read = true;
    } else if (moved < 0) {
      return fail(std::string("cannot write: ") + strerror(errno));
    } else if (moved == 0) {
      return fail("the stream ends inside a file");
    }
    if (!block_read) left_ -= static_cast<std::uint64_t>(moved);
    offset += moved;
    count -= static_cast<std::uint64_t>(moved);
  }
  return true;
}

bool StreamReader::skip(std::uint64_t count) {
  error_.clear();
  while (count > 0) {
    if (buffered() == 0 && !fill()) return error_.empty() ? fail("the stream ends inside a block") : false;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(buffered(), count));
    start_ += take;
    count -= take;
  }
  return true;
}

// The first size the kernel grants is kept. If every size fails, the pipe keeps its size, and that
// is not treated as an error.
void widen_pipe(int fd) {
  for (int size : {4 * 1024 * 1024, 1024 * 1024, 256 * 1024}) {
    if (fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
  }
}

// Fields are expected to be already escaped by field(), so the single spaces and the line break
// stay the only separators.
void StreamWriter::line(const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) pending_ += ' ';
    pending_ += fields[i];
  }
  pending_ += '\n';
  // An error while writing here is kept in error_ and reported by the next flush().
  if (pending_.size() >= FLUSH_AT) flush();
}

void StreamWriter::bytes(const char* data, std::size_t count) {
  pending_.append(data, count);
  if (pending_.size() >= FLUSH_AT) flush();
}

bool StreamWriter::flush() {
  // After the first error nothing more is written and pending bytes are dropped, so the first
  // errno stays the one reported.
  if (error_ == 0 && !pending_.empty() && !write_all(fd_, pending_.data(), pending_.size())) error_ = errno;
  pending_.clear();
  return error_ == 0;
}

bool StreamWriter::bytes_now(const char* data, std::size_t count) {
  // Pending lines are written first so that these bytes follow them in order.
  if (!flush()) return false;
  if (!write_all(fd_, data, count)) error_ = errno == 0 ? EIO : errno;
  return error_ == 0;
}

bool StreamWriter::from_file(int in, off_t offset, std::uint64_t count) {
  if (!flush()) return false;
  while (count > 0) {
    loff_t at = offset;
    // Bytes go straight from the file, at offset, into the stream without a copy in this process.
    // SPLICE_F_MORE tells the pipe that more data follows.
    ssize_t moved = splice(in, &at, fd_, nullptr, count, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {  // a file that takes no splice
      char block[64 * 1024];
      moved = pread(in, block, std::min<std::uint64_t>(count, sizeof block), offset);
      // A failed write turns moved into -1, and the failure is then reported below with its errno.
      if (moved > 0 && !write_all(fd_, block, static_cast<std::size_t>(moved))) moved = -1;
    }
    if (moved <= 0) {
      // A file that shrank since it was listed: its place is filled with zeros, so the stream stays whole.
      if (moved == 0) {
        // Zeros stand in for the missing bytes so the reader still receives the count it expects.
        // If writing them fails, the loop stops and the error is kept below.
        static const char zeros[64 * 1024] = {};
        while (count > 0) {
          std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof zeros));
          if (!write_all(fd_, zeros, take)) break;
          count -= take;
        }
        if (count == 0) return true;
      }
      // A failure that set no errno is recorded as EIO.
      error_ = errno == 0 ? EIO : errno;
      return false;
    }
    offset += moved;
    count -= static_cast<std::uint64_t>(moved);
  }
  return true;
}

/*
 * Turns the installer's records and signature differences into the camera's message lines, chooses
 * the stream each record's line goes to, and maps a printed signature line back to its fault.
 * Lines are built with formatted, so no path is cut short. print_camera_line writes a record's
 * line; when the cipher failed, a further line on stdout comes first.
 */
#include "camera/lines.h"

#include <cstring>

#include "base/formatted.h"

namespace {

// The walk joins "folder/name", and a name holds no slash: the line gives the two apart.
std::string path_too_long(const std::string& joined) {
  // With no slash, rfind gives npos: substr(0, npos) is the whole path and npos + 1 wraps to 0, so
  // both halves are the whole path.
  size_t slash = joined.rfind('/');
  return formatted(MSG_PATH_TOO_LONG, joined.substr(0, slash).c_str(), joined.substr(slash + 1).c_str());
}

}  // namespace

std::string camera_line(const Record& record) {
  const char* path = record.path.c_str();
  int error = record.error;
  switch (record.finding) {
    case Finding::folder_unreadable:
      return formatted(MSG_CANT_OPEN_DIR, path);
    case Finding::listing_failed:
      return formatted(MSG_CANT_READ_DIR, path, error, strerror(error));
    case Finding::unable_to_stat:
      return formatted(MSG_UNABLE_TO_STAT, path);
    case Finding::open_failed:
      return formatted(MSG_OPEN_FAIL, path, error, strerror(error));
    case Finding::map_failed:
      return formatted(MSG_MMAP_FAIL, path, error, strerror(error));
    case Finding::read_failed:
      return formatted(MSG_READ_FAIL, path, error, strerror(error));
    case Finding::unmap_failed:
      // These two patterns take no path: only the error number and its text.
      return formatted(MSG_MUNMAP_FAIL, error, strerror(error));
    case Finding::truncate_failed:
      return formatted(MSG_TRUNCATE_FAIL, error, strerror(error));
    case Finding::close_failed:
      return formatted(MSG_CLOSE_FAIL, path, error, strerror(error));
    case Finding::bad_length:
      return formatted(MSG_BAD_LENGTH, path, error);
    case Finding::cipher_failed:
      return record.library_lines;
    case Finding::empty_file:
      return "";
    case Finding::not_regular:
      return formatted(MSG_NOT_REGULAR, path);
    case Finding::outside_package:
      return formatted(MSG_OUTSIDE_PACKAGE, path);
    case Finding::plain_file:
      return formatted(MSG_PLAIN_FILE, path);
    case Finding::path_too_long:
      return path_too_long(record.path);
    case Finding::too_large:
      return formatted(MSG_FILE_TOO_LARGE, path);
    case Finding::no_space:
      return formatted(MSG_NO_SPACE, path, error, strerror(error));
    case Finding::already_decrypted:
      return formatted(MSG_ALREADY_DECRYPTED, path);
  }
  // The switch has no default: a finding that no case names lands here and prints nothing.
  return "";
}

std::string signature_line(const SignatureDifference& difference, const std::string& top, const std::string& product) {
  // The difference's path is relative to the package and is joined under `top`. Release-file lines
  // take the path as it stands, and the product line takes `product`.
  std::string path = top + "/" + difference.path;
  switch (difference.fault) {
    case SignatureFault::unsigned_package:
      return formatted(MSG_UNSIGNED, path.c_str());
    case SignatureFault::bad_signature:
      return formatted(MSG_BAD_SIGNATURE, path.c_str());
    case SignatureFault::bad_manifest:
      return formatted(MSG_BAD_MANIFEST, path.c_str());
    case SignatureFault::unreadable:
      return formatted(MSG_UNREADABLE, path.c_str());
    case SignatureFault::not_in_manifest:
      return formatted(MSG_NOT_SIGNED, path.c_str());
    case SignatureFault::missing:
      return formatted(MSG_SIGNED_MISSING, path.c_str());
    case SignatureFault::changed:
      return formatted(MSG_CHANGED, path.c_str());
    case SignatureFault::second_name:
      return formatted(MSG_SECOND_NAME, path.c_str());
    case SignatureFault::not_for_product:
      return formatted(MSG_NOT_FOR_PRODUCT, product.c_str());
    case SignatureFault::older_release:
      // Both numbers are widened to unsigned long long, one fixed type whatever the fields' own
      // types.
      return formatted(MSG_OLDER_RELEASE, static_cast<unsigned long long>(difference.release),
                       static_cast<unsigned long long>(difference.floor));
    case SignatureFault::unreadable_release_file:
      return formatted(MSG_UNREADABLE_RELEASE_FILE, difference.path.c_str(), difference.error,
                       strerror(difference.error));
    case SignatureFault::bad_release_file:
      return formatted(MSG_BAD_RELEASE_FILE, difference.path.c_str());
  }
  return "";
}

bool signature_fault_of_line(const std::string& line, SignatureFault& fault) {
  // Each known pattern's start, its text before the first '%', is tried as a prefix of the line,
  // and the longest start that matches wins: if starts of 4 and 14 characters both lead the line,
  // the 14's fault is chosen.
  std::size_t longest = 0;
  for (const SignatureLine& known : SIGNATURE_LINES) {
    std::string start(known.format, std::strcspn(known.format, "%"));
    if (start.size() > longest && line.rfind(start, 0) == 0) {
      longest = start.size();
      fault = known.fault;
    }
  }
  // An empty start, from a pattern opening with '%', never matches. When this returns false,
  // `fault` is left as it was.
  return longest > 0;
}

FILE* camera_stream(const Record& record) {
  switch (record.finding) {
    case Finding::folder_unreadable:
    case Finding::listing_failed:
    case Finding::cipher_failed:
      return stderr;
    default:
      return stdout;
  }
}

// Unchecked writes: a line that cannot be written changes nothing of the run, whose records, not its
// output, decide what is handed over.
void print_camera_line(const Record& record) {
  // Two streams for one failure: the path's line goes to stdout, the library's lines to stderr.
  if (record.finding == Finding::cipher_failed) {
    // Flushed, so that it stays first where both streams go to one log.
    fputs(formatted(MSG_UNABLE_TO_DECRYPT, record.path.c_str()).c_str(), stdout);
    fflush(stdout);
  }
  // An empty_file record writes an empty string, so nothing appears.
  fputs(camera_line(record).c_str(), camera_stream(record));
}

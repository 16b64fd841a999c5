/*
 * Writes and reads the record that seal puts at the head of both manifests: a line naming the
 * camera kind, with the flash trailer for cameras without sealcheck, and a key check line holding
 * a truncated HMAC-SHA256 under the package key and IV. Later commands call settle_camera to find
 * a record beside the package and choose the camera from the options, the record or a default,
 * warning when they disagree. key_check_result and key_hint then compare the loaded key with the
 * recorded check to explain files that fail to decrypt.
 */
#include "tools/camfw/seal_record.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/hex.h"
#include "decrypt/format.h"
#include "decrypt/sha256.h"
#include "tools/camfw/camera_view.h"
#include "tools/camfw/content.h"
#include "tools/camfw/input.h"
#include "tools/camfw/survey.h"

namespace {

// WITHOUT_TOOL is followed on its line by the trailer hex; parse_record matches these exact texts.
constexpr const char* WITHOUT_TOOL = "# camfw: for cameras without /usr/bin/sealcheck: flash.bin carries the trailer ";
constexpr const char* WITH_TOOL = "# camfw: for cameras with /usr/bin/sealcheck: flash.bin carries no trailer";
constexpr const char* KEY_CHECK = "# camfw: key check ";
constexpr const char* KEY_CHECK_NOTE = " (HMAC-SHA256 under the key and IV; reveals nothing of them)";
// What the key check value is computed over.
constexpr const char* KEY_CHECK_TEXT = "camfw key check";
// 16 hex digits, the first 8 bytes of the HMAC.
constexpr size_t KEY_CHECK_DIGITS = 16;

// Lowers a given trailer before it is compared with the recorded one, so a trailer given in upper
// case still agrees.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string describe(Camera camera, const std::string& trailer_hex) {
  return camera == Camera::with_sealcheck ? "for cameras with /usr/bin/sealcheck (no trailer)"
                                          : "for cameras without /usr/bin/sealcheck (trailer " + trailer_hex + ")";
}

// Reads the record of the manifest at `path`, if it is there. False after a message when it is there
// but cannot be read.
bool read_record(const char* command, const std::string& path, SealRecord& record) {
  struct stat status;
  // A missing file is simply no record: the function returns true with record untouched, and
  // settle_camera moves to the next place. Streams skip the lstat.
  if (!is_stream(path) && lstat(path.c_str(), &status) != 0 && errno == ENOENT) return true;
  std::string text, error;
  if (!read_input(path, text, error)) return fail(command, error, false);
  // record.from is set only when a camera line was found, and an empty from is what the other
  // functions read as no record.
  if (parse_record(text, record)) record.from = shown_name(path);
  return true;
}

// A warning when the option given contradicts the record; empty when they agree.
std::string contradiction(const CameraGiven& given, const SealRecord& record) {
  // Without a record there is nothing to contradict.
  if (record.from.empty()) return "";
  std::string recorded =
      record.from + " records that the package was sealed " + describe(record.camera, record.trailer_hex);
  if (given.sealcheck && record.camera == Camera::without_sealcheck) {
    return "warning: --sealcheck, but " + recorded + "; checking for cameras with the tool, as --sealcheck says";
  }
  if (!given.trailer_hex.empty() && record.camera == Camera::with_sealcheck) {
    return "warning: --trailer " + given.trailer_hex + ", but " + recorded +
           "; checking for cameras without the tool, as --trailer says";
  }
  // Both kinds agree here, so only the trailer values can differ.
  if (!given.trailer_hex.empty() && lower(given.trailer_hex) != record.trailer_hex) {
    return "warning: --trailer " + given.trailer_hex + ", but " + record.from + " records the trailer " +
           record.trailer_hex;
  }
  return "";
}

}  // namespace

std::string record_lines(Camera camera, const std::string& trailer_hex, const std::string& key_check) {
  // Example for a sealcheck camera: the WITH_TOOL line, then "# camfw: key check " with 16 hex
  // digits and the note, each ending in a newline.
  std::string lines = camera == Camera::with_sealcheck ? std::string(WITH_TOOL) : WITHOUT_TOOL + trailer_hex;
  return lines + "\n" + KEY_CHECK + key_check + KEY_CHECK_NOTE + "\n";
}

bool parse_record(const std::string& text, SealRecord& record) {
  std::istringstream in(text);
  bool camera = false;
  // Only the leading lines that are empty or start with # are read; the first manifest entry ends
  // the loop. A later camera line overrides an earlier one.
  for (std::string line; std::getline(in, line) && (line.empty() || line[0] == '#');) {
    const std::string without = WITHOUT_TOOL, key = KEY_CHECK;
    // The rest of the line must be exactly 2 * FLASH_TRAILER_SIZE hex digits; otherwise the line
    // is ignored.
    if (line.rfind(without, 0) == 0 && is_hex(line.substr(without.size()), 2 * FLASH_TRAILER_SIZE)) {
      record.camera = Camera::without_sealcheck;
      record.trailer_hex = line.substr(without.size());
      camera = true;
    } else if (line == WITH_TOOL) {
      record.camera = Camera::with_sealcheck;
      record.trailer_hex.clear();
      camera = true;
    } else if (line.rfind(key, 0) == 0 && is_hex(line.substr(key.size(), KEY_CHECK_DIGITS), KEY_CHECK_DIGITS)) {
      record.key_check = line.substr(key.size(), KEY_CHECK_DIGITS);
    }
  }
  // True only when a camera line was found; a key check line alone is not a record.
  return camera;
}

std::string key_check_value(const PackageKey& key) {
  // The key and IV together form the HMAC key; the copy is wiped once the MAC is made.
  unsigned char secret[sizeof key.key + sizeof key.iv];
  std::copy(key.key.begin(), key.key.end(), secret);
  std::copy(key.iv.begin(), key.iv.end(), secret + sizeof key.key);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  const auto* text = reinterpret_cast<const unsigned char*>(KEY_CHECK_TEXT);
  bool made = HMAC(EVP_sha256(), secret, sizeof secret, text, strlen(KEY_CHECK_TEXT), mac, &length) != nullptr;
  OPENSSL_cleanse(secret, sizeof secret);
  // An empty result means the HMAC failed.
  return made && length >= KEY_CHECK_DIGITS / 2 ? hex_text(mac, KEY_CHECK_DIGITS / 2) : "";
}

int settle_camera(const char* command, const CameraGiven& given, const std::string& dir, const std::string& manifest,
                  Camera& camera, SealRecord& record) {
  std::string package = without_trailing_slash(dir);
  // By default, the sealed manifest is tried before the plain one. A manifest that is given is
  // tried alone, plus its sealed companion unless it is a stream.
  std::vector<std::string> places = {package + ".sealed.sha256", package + ".sha256"};
  if (!manifest.empty()) places = {manifest};
  if (!manifest.empty() && !is_stream(manifest)) places.push_back(sealed_manifest_of(manifest));
  for (const std::string& place : places) {
    if (!read_record(command, place, record)) return -1;
    // The first place that holds a record wins.
    if (!record.from.empty()) break;
  }
  if (std::string warning = contradiction(given, record); !warning.empty()) warn(command, warning);
  // --sealcheck comes first; then --trailer, or the lack of any record, means a camera without
  // sealcheck; otherwise the recorded camera is used.
  camera = given.sealcheck                                     ? Camera::with_sealcheck
           : !given.trailer_hex.empty() || record.from.empty() ? Camera::without_sealcheck
                                                               : record.camera;
  // A choice made by an option needs no explanation, so the detail is given only for a recorded or
  // assumed camera.
  if (given.sealcheck || !given.trailer_hex.empty()) return 0;
  detail(command, record.from.empty()
                      ? "no record of the camera beside " + package +
                            ": checking for cameras without /usr/bin/sealcheck (--sealcheck for cameras with it)"
                      : "checking " + describe(camera, record.trailer_hex) + ", as " + record.from + " records");
  return 0;
}

const char* camera_source(const CameraGiven& given, const SealRecord& record) {
  if (given.sealcheck || !given.trailer_hex.empty()) return "option";
  return record.from.empty() ? "assumed" : "record";
}

std::string camera_judged(Camera camera, const CameraGiven& given, const SealRecord& record) {
  std::string trailer_hex = given.trailer_hex.empty() ? record.trailer_hex : given.trailer_hex;
  std::string model = camera == Camera::with_sealcheck ? "cameras with /usr/bin/sealcheck"
                      : trailer_hex.empty()            ? "cameras without /usr/bin/sealcheck"
                                            : "cameras without /usr/bin/sealcheck (trailer " + trailer_hex + ")";
  if (given.sealcheck) return model + ", as --sealcheck says";
  if (!given.trailer_hex.empty()) return model + ", as --trailer says";
  if (!record.from.empty()) return model + ", as " + record.from + " records";
  return model + ", assumed: no record of the camera (--sealcheck for cameras with the tool)";
}

std::string key_check_result(const SealRecord& record) {
  // Empty when nothing can be compared, because the record has no key check or no key is loaded.
  if (record.key_check.empty() || !package_key_loaded()) return "";
  return key_check_value(package_key()) == record.key_check ? "matches" : "differs";
}

std::string key_hint(const SealRecord& record, const std::string& key_file, int failed, const std::string& counted) {
  std::string result = key_check_result(record);
  // A differing check with files that failed to decrypt points at the key file given.
  if (result == "differs" && failed > 0) {
    return key_file + " is not the key the package was sealed under: the key check that " + record.from +
           " records differs; give the key file it was sealed with";
  }
  if (result == "differs") {
    return "every file decrypts under " + key_file + ", yet " + record.from +
           " records the key check of another key: is it this package's manifest?";
  }
  // A matching key means the failures cannot come from the key, so the files must have changed
  // after sealing.
  if (result == "matches" && !counted.empty()) {
    return key_file + " is the key the package was sealed under (the key check that " + record.from +
           " records matches): the files that do not decrypt changed after sealing";
  }
  return counted;
}

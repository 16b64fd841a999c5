// decrypt_file on arbitrary contents and lengths, with the flash trailer rule on and off. It must never
// crash, and afterwards the file holds exactly its plaintext or exactly its old bytes.
//
// Input: a mode byte, then the bytes. Mode bit 0: the trailer rule. Bit 1: the bytes are a plaintext
// to be sealed first (so that sound files are common), and bits 2-7 then spoil the sealed file: cut
// that many bytes from its end, or with bit 7 flip the byte that many bytes from its end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "decrypt/decrypt_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_up_decryption();
  folder = fuzz_folder("decrypt_file_fuzz");
  // The decryption's own lines are not the fuzzer's business.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned mode = data[0];
  bool trailer = (mode & 1) != 0;
  std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((mode & 2) != 0) {
    std::string sealed;
    if (!cipher(content, false, sealed)) abort();
    unsigned amount = (mode >> 2) & 0x1f;
    if ((mode & 0x80) != 0 && amount < sealed.size()) {
      sealed[sealed.size() - 1 - amount] ^= 0x5a;
    } else if ((mode & 0x80) == 0) {
      sealed.resize(sealed.size() - std::min<size_t>(amount, sealed.size()));
    }
    if (trailer) sealed += "TRAILER!";
    content = sealed;
  }

  std::string path = folder + "/file";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  DecryptRun run;
  run.key_material = {aes_key, aes_iv};
  int result = decrypt_file_within(run, boundary_of(folder.c_str()), path.c_str(), trailer ? 8 : 0);
  std::string after = read_back(path);

  // What an independent one-shot decryption makes of the same bytes.
  std::string plaintext;
  bool sound = content.size() > (trailer ? 8u : 0u) &&
               cipher(content.substr(0, content.size() - (trailer ? 8 : 0)), true, plaintext);
  if (sound) {
    if (result != 0 || after != plaintext) abort();
  } else {
    if (result != -1 || after != content) abort();
  }
  return 0;
}

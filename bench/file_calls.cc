// file_calls FOLDER COUNT: what the system calls that try makes for each small file cost on this
// machine, and nothing else: no parsing, no cipher, no hash, no process. In the empty folder FOLDER (on
// a RAM disk, as the camera's is) it makes COUNT files of 32 bytes and runs over all of them, one step
// after the other, the calls each step of try makes per file (as this tree's code makes them; the
// comments name where), printing for each "<step> <ms>" (the wall time of the whole pass). The decryption
// runs last: it cuts the files.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t FILE_SIZE = 32;  // two cipher blocks
const char CONTENT[FILE_SIZE + 1] = "0123456789abcdef0123456789abcdef";

[[noreturn]] void fail(const char* what) {
  perror(what);
  exit(2);
}

// Each name once through readdir, then each looked at (lstat) relative to the folder: simcam's listing
// of the package (tree_stream.cc list_folder), try's notes of the folder before and after the run
// (folder_state.cc), the supervisor's look at each file it laid once the camera has ended (fates.cc).
void listing(int folder, const std::vector<std::string>&) {
  DIR* stream = fdopendir(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (stream == nullptr) fail("listing");
  std::vector<std::string> names;
  while (dirent* entry = readdir(stream)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  closedir(stream);
  for (const std::string& name : names) {
    struct stat status;
    if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) fail("lstat");
  }
}

// simcam reading a file to send it into the camera (tree_stream.cc send_file): opened beneath the
// package folder, looked at, read whole.
void read_to_send(int folder, const std::vector<std::string>& names) {
  char block[FILE_SIZE];
  for (const std::string& name : names) {
    open_how how = {};
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int file = static_cast<int>(syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how));
    struct stat status;
    if (file < 0 || fstat(file, &status) != 0 || pread(file, block, sizeof block, 0) != FILE_SIZE) fail("read");
    close(file);
  }
}

// The supervisor laying a file out in the camera (tree_stream.cc make_entry): made with its mode, its
// bytes written, its time set.
void lay_out(int folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    int file = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct timespec times[2] = {{1, 0}, {1, 0}};
    if (file < 0 || pwrite(file, CONTENT, FILE_SIZE, 0) != FILE_SIZE || futimens(file, times) != 0) fail("lay out");
    close(file);
  }
}

// The walk's look at an entry that is no link, and the file opened through that handle (walk_tree.cc
// open_entry, decrypt_file.cc decrypt_opened).
int open_through_handle(int folder, const std::string& name, int flags, int& handle) {
  handle = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat status;
  if (handle < 0 || fstat(handle, &status) != 0) fail("open for looking");
  std::string again = "/proc/self/fd/" + std::to_string(handle);
  int file = open(again.c_str(), flags | O_CLOEXEC);
  if (file < 0) fail("open again");
  return file;
}

// try's check before the run (camfw verify's walk): the last blocks read.
void check(int folder, const std::vector<std::string>& names) {
  unsigned char blocks[FILE_SIZE];
  for (const std::string& name : names) {
    int handle = -1;
    int file = open_through_handle(folder, name, O_RDONLY, handle);
    if (pread(file, blocks, sizeof blocks, 0) != FILE_SIZE) fail("check");
    close(file);
    close(handle);
  }
}

// The installer's decryption of a file, the cipher left out: mapped, its last blocks read, its space
// reserved, the plaintext written through the mapping, unmapped, cut to its plaintext, closed.
void decrypt(int folder, const std::vector<std::string>& names) {
  unsigned char blocks[FILE_SIZE];
  for (const std::string& name : names) {
    int handle = -1;
    int file = open_through_handle(folder, name, O_RDWR, handle);
    void* map = mmap(nullptr, FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (map == MAP_FAILED || pread(file, blocks, sizeof blocks, 0) != FILE_SIZE ||
        posix_fallocate(file, 0, FILE_SIZE) != 0) {
      fail("decrypt");
    }
    memcpy(map, blocks, FILE_SIZE / 2);
    if (munmap(map, FILE_SIZE) != 0 || ftruncate(file, FILE_SIZE / 2) != 0 || close(file) != 0) fail("decrypt");
    close(handle);
  }
}

struct Step {
  const char* name;
  std::function<void(int, const std::vector<std::string>&)> run;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: file_calls FOLDER COUNT\n");
    return 2;
  }
  int folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) fail(argv[1]);
  std::vector<std::string> names;
  for (long i = 0; i < atol(argv[2]); ++i) names.push_back("file" + std::to_string(i));
  const Step steps[] = {
      {"lay-out", lay_out}, {"listing", listing}, {"read", read_to_send}, {"check", check}, {"decrypt", decrypt}};
  for (const Step& step : steps) {
    auto start = std::chrono::steady_clock::now();
    step.run(folder, names);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    printf("%s %.1f\n", step.name, took.count());
  }
  return 0;
}

#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <utility>

// Owns a mapping of `length` bytes; unmaps it when it goes, unless unmap() already did.
class MemoryMap {
 public:
  MemoryMap() = default;
  MemoryMap(void* address, std::size_t length) : address_(address), length_(length) {}
  MemoryMap(MemoryMap&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  MemoryMap& operator=(MemoryMap&& other) noexcept {
    if (this != &other) {
      (void)unmap();
      address_ = std::exchange(other.address_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;
  ~MemoryMap() { (void)unmap(); }

  unsigned char* data() const { return static_cast<unsigned char*>(address_); }
  std::size_t length() const { return length_; }
  // 0, or -1 with errno from munmap. Either way the mapping is no longer owned.
  int unmap() {
    if (address_ == nullptr) return 0;
    void* address = std::exchange(address_, nullptr);
    return munmap(address, std::exchange(length_, 0));
  }

 private:
  void* address_ = nullptr;
  std::size_t length_ = 0;
};

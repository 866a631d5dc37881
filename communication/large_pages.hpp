// Long storage (a long file read whole, the text of a save) in large pages
// where the system offers them on request.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace large_pages {

// A large page, and the size below which a storage is left as the
// allocator gives it.
inline constexpr std::size_t kLarge = std::size_t{2} << 20;
inline constexpr std::size_t kLong = 4 * kLarge;

// Each fresh page costs a fault and a zeroed page, and a 100,000-peer text
// in 4 KiB pages takes 9,000 faults, about a quarter of its save (measured),
// against 18 in 2 MiB pages. Only the whole large pages inside the storage
// are asked for, so no memory beyond it is ever taken, and of the room not
// written to, at most the large page the text ends in. It is advice: where
// it is refused, nothing changes.
inline void advise(char* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size < kLong) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kLarge - 1) & ~std::uintptr_t{kLarge - 1};
  const std::uintptr_t end = (start + size) & ~std::uintptr_t{kLarge - 1};
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace large_pages

// Long storage (a long file read whole, the text of a save) in large pages
// where the system offers them on request, and its growth without a second
// resident copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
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
// it is refused, nothing changes. The advice splits the allocator's mapping
// of the storage, so that it can no longer be grown in place: grow it with
// moved() below.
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

// Copies `n` bytes from `from` to `to` (which do not overlap), giving the
// pages of `from` that were copied back to the system step by step, so that
// at no time more than one copy and a step are resident. `from` is left
// holding zeros or its bytes, to be freed. Where pages cannot be given back
// it is a plain copy.
inline void moved(char* to, char* from, std::size_t n) noexcept {
#if defined(__linux__) && defined(MADV_DONTNEED)
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size > 0 && n >= kLong) {
    constexpr std::size_t kStep = std::size_t{256} << 10;  // resident twice at most
    const auto page = static_cast<std::uintptr_t>(page_size);
    const auto start = reinterpret_cast<std::uintptr_t>(from);
    // The whole pages of `from` only: the allocator's own words around the
    // storage stay untouched.
    std::uintptr_t released = (start + page - 1) & ~(page - 1);
    for (std::size_t done = 0; done < n;) {
      const std::size_t step = n - done < kStep ? n - done : kStep;
      std::memcpy(to + done, from + done, step);
      done += step;
      const std::uintptr_t end = (start + done) & ~(page - 1);
      if (end > released) {
        (void)madvise(reinterpret_cast<void*>(released), end - released, MADV_DONTNEED);
        released = end;
      }
    }
    return;
  }
#endif
  std::memcpy(to, from, n);
}

}  // namespace large_pages

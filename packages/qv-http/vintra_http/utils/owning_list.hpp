#pragma once
// One heap array of records stored inline, for tables of things that must
// not be copied (sockets, buffers, decoder state, Python objects). Elements
// are moved in, never copied, and live until the list is destroyed.
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace vintra_http::utils {

// Where an allocation was asked for, for the abort line.
struct AllocSite {
  const char* file;
  int line;
};

// Writes "ABORT: <file>:<line>: alloc failed: returned a null pointer" to
// descriptor 1 and traps. Out-of-memory for a server table is not
// recoverable.
[[noreturn]] void abort_alloc_failed(AllocSite where);

template <class T>
class OwningList {
  static constexpr std::align_val_t kAlign{alignof(T) > 8 ? alignof(T) : 8};

 public:
  explicit OwningList(int64_t capacity = 0, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (capacity > 0) {
      data_ = allocate(capacity, AllocSite{file, line});
      capacity_ = capacity;
    }
  }

  OwningList(const OwningList&) = delete;
  OwningList& operator=(const OwningList&) = delete;

  OwningList(OwningList&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}

  OwningList& operator=(OwningList&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }

  ~OwningList() { release(); }

  // Moves `value` in at the end, doubling the storage when it is full.
  void append(T&& value) { emplace(std::move(value)); }

  // Builds the new element in place. When the storage grows, the new element
  // is built before the old ones move, so arguments may refer into the list.
  template <class... Args>
  T& emplace(Args&&... args) {
    if (size_ >= capacity_) {
      const int64_t n = capacity_ > 0 ? capacity_ * 2 : 1;
      T* fresh = allocate(n, AllocSite{__FILE__, __LINE__});
      try {
        ::new (static_cast<void*>(fresh + size_)) T(std::forward<Args>(args)...);
      } catch (...) {
        deallocate(fresh);
        throw;
      }
      relocate_into(fresh, n, /*new_last=*/true);
    } else {
      ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    }
    return data_[size_++];
  }

  // A negative index counts from the end (-1 is the last element). The index
  // is not checked: callers pass -size() to size() - 1.
  T& operator[](int64_t i) { return data_[i < 0 ? i + size_ : i]; }
  const T& operator[](int64_t i) const { return data_[i < 0 ? i + size_ : i]; }

  int64_t size() const { return size_; }
  int64_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  // Moves the elements to storage for `n` places (n >= size()).
  void _realloc(int64_t n) {
    if (n < size_) return;
    relocate_into(allocate(n, AllocSite{__FILE__, __LINE__}), n);
  }

 private:
  static T* allocate(int64_t n, AllocSite where) {
    if (n <= 0) return nullptr;
    if (static_cast<uint64_t>(n) > SIZE_MAX / sizeof(T)) abort_alloc_failed(where);
    void* p = ::operator new(static_cast<size_t>(n) * sizeof(T), kAlign, std::nothrow);
    if (p == nullptr) abort_alloc_failed(where);
    return static_cast<T*>(p);
  }

  static void deallocate(T* p) {
    if (p != nullptr) ::operator delete(static_cast<void*>(p), kAlign);
  }

  // Moves places 0..size-1, in index order, into `fresh` (capacity n), then
  // destroys the moved-from originals and frees the old storage. Each element
  // is moved with its own move constructor: records that point into
  // themselves stay correct.
  // `new_last`: fresh[size] already holds an element being appended.
  void relocate_into(T* fresh, int64_t n, bool new_last = false) {
    int64_t i = 0;
    try {
      for (; i < size_; ++i) ::new (static_cast<void*>(fresh + i)) T(std::move(data_[i]));
    } catch (...) {
      for (int64_t j = 0; j < i; ++j) fresh[j].~T();
      if (new_last) fresh[size_].~T();
      deallocate(fresh);
      throw;
    }
    for (int64_t j = 0; j < size_; ++j) data_[j].~T();
    deallocate(data_);
    data_ = fresh;
    capacity_ = n;
  }

  void release() {
    for (int64_t i = 0; i < size_; ++i) data_[i].~T();
    deallocate(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  T* data_ = nullptr;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
};

}  // namespace vintra_http::utils

// SharedBytes: an immutable run of bytes that shares the buffer it was cut
// from.
//
// A parsed index is one buffer read from the file; every box of the tree
// views its slice of it instead of holding a copy, and a decoded table views
// the box it came from.  The buffer lives as long as any view of it.  Writing
// through a view (operator[], back, insert, resize, Mut) first gives that view
// a private copy, unless it already is the only holder of a buffer of its
// own, so no other view ever sees the change.

#ifndef TAVREL_PLATFORM_SHARED_BYTES_H_
#define TAVREL_PLATFORM_SHARED_BYTES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>

#include "base/bytes.h"
#include "platform/large_buffer.h"

namespace tavrel {

class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(Bytes b) { Own(std::make_shared<Bytes>(std::move(b))); }  // NOLINT: implicit
  SharedBytes(std::initializer_list<uint8_t> b) : SharedBytes(Bytes(b)) {}
  // A view of [data, data + size), kept alive by owner.
  SharedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  // size bytes in a fresh buffer that is not zero-filled, for a read to
  // fill; *dst is null (and the view empty) when there is no memory for it.
  static SharedBytes ForOverwrite(size_t size, uint8_t** dst) {
    std::shared_ptr<uint8_t> buf = AllocLargeBuffer(size);
    *dst = buf.get();
    if (buf == nullptr) return SharedBytes();
    return SharedBytes(std::move(buf), *dst, size);
  }

  SharedBytes(const SharedBytes& o) : owner_(o.owner_), data_(o.data_), size_(o.size_) {}
  SharedBytes& operator=(const SharedBytes& o) {
    owner_ = o.owner_;
    data_ = o.data_;
    size_ = o.size_;
    mut_ = nullptr;
    return *this;
  }
  SharedBytes(SharedBytes&& o) noexcept { *this = std::move(o); }
  SharedBytes& operator=(SharedBytes&& o) noexcept {
    owner_ = std::move(o.owner_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mut_ = std::exchange(o.mut_, nullptr);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* data() const { return data_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  uint8_t back() const { return data_[size_ - 1]; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT: implicit
  Bytes ToBytes() const { return Bytes(begin(), end()); }
  // The view of [off, off + len) of this one, sharing its buffer.
  SharedBytes Slice(size_t off, size_t len) const { return SharedBytes(owner_, data_ + off, len); }

  // A private buffer holding these bytes, for changing them in place; their
  // number changes only through resize and insert.
  Bytes& Mut() {
    if (mut_ == nullptr || owner_.use_count() != 1) {
      auto b = std::make_shared<Bytes>(begin(), end());
      Own(std::move(b));
    }
    return *mut_;
  }
  uint8_t& operator[](size_t i) { return Sync(Mut())[i]; }
  uint8_t& back() { return Sync(Mut()).back(); }
  void resize(size_t n) {
    Bytes& b = Mut();
    b.resize(n);
    Sync(b);
  }
  void insert(const uint8_t* pos, size_t n, uint8_t v) {
    size_t at = static_cast<size_t>(pos - data_);
    Bytes& b = Mut();
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), n, v);
    Sync(b);
  }
  template <typename It>
  void insert(const uint8_t* pos, It first, It last) {
    size_t at = static_cast<size_t>(pos - data_);
    Bytes& b = Mut();
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), first, last);
    Sync(b);
  }
  void insert(const uint8_t* pos, std::initializer_list<uint8_t> v) {
    insert(pos, v.begin(), v.end());
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SharedBytes& a, const Bytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void Own(std::shared_ptr<Bytes> b) {
    mut_ = b.get();
    data_ = b->data();
    size_ = b->size();
    owner_ = std::move(b);
  }
  Bytes& Sync(Bytes& b) {
    data_ = b.data();
    size_ = b.size();
    return b;
  }

  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  Bytes* mut_ = nullptr;  // the buffer owner_ holds, when this view made it
};

}  // namespace tavrel

#endif  // TAVREL_PLATFORM_SHARED_BYTES_H_

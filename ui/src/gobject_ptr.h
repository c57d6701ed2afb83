// Owning handles for GLib reference-counted values, so that every reference
// the application takes is released on every path.
#pragma once

#include <glib-object.h>

#include <utility>

namespace orvn::ui {

// One strong reference to a GObject.
template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns.
  static GRef Take(T* object) {
    GRef r;
    r.p_ = object;
    return r;
  }
  // Adds a reference of its own.
  static GRef Share(T* object) {
    GRef r;
    r.p_ = object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr;
    return r;
  }
  GRef(const GRef& o) : p_(o.p_ != nullptr ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_ != nullptr) g_object_unref(p_);
  }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A weak reference to a GObject: it never keeps the object alive, and reads
// as empty once the object is gone.
template <class T>
class GWeak {
 public:
  explicit GWeak(T* object) { g_weak_ref_init(&ref_, object); }
  GWeak(const GWeak&) = delete;
  GWeak& operator=(const GWeak&) = delete;
  ~GWeak() { g_weak_ref_clear(&ref_); }

  // A strong reference while the object lives, else an empty one.
  GRef<T> Get() { return GRef<T>::Take(static_cast<T*>(g_weak_ref_get(&ref_))); }

 private:
  GWeakRef ref_;
};

// One reference to a GVariant (sunk when it was floating).
class VariantRef {
 public:
  VariantRef() = default;
  explicit VariantRef(GVariant* v) : v_(v != nullptr ? g_variant_ref_sink(v) : nullptr) {}
  VariantRef(const VariantRef& o) : v_(o.v_ != nullptr ? g_variant_ref(o.v_) : nullptr) {}
  VariantRef(VariantRef&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  VariantRef& operator=(VariantRef o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~VariantRef() {
    if (v_ != nullptr) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }

 private:
  GVariant* v_ = nullptr;
};

}  // namespace orvn::ui

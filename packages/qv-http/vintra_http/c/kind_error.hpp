#pragma once
// Common shape of the errno-table error types: a kind (one per documented
// errno), the raw errno that produced it, and for the generic kind a plain
// error carrying its own message.
#include <string>
#include <string_view>

#include "vintra_http/utils/error.hpp"

namespace vintra_http::c {

// Derived supplies `enum class Kind` (with a `generic` kind when the type has
// one) and `static std::string_view message(Kind)` for the errno kinds.
template <class Derived, class KindT>
class KindError {
 public:
  using Kind = KindT;

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The errno this error was made from (0 when it was built directly).
  int sys_errno() const { return errno_; }

  void write_to(std::string& out) const {
    if (has_generic_) {
      generic_.write_to(out);
      return;
    }
    out += Derived::message(kind_);
  }
  std::string text() const { return utils::text_of(*this); }
  utils::Error to_error() const { return utils::Error(text()); }

 protected:
  KindError(Kind k, int err) : kind_(k), errno_(err) {}
  KindError(Kind k, utils::Error generic, int err)
      : kind_(k), errno_(err), has_generic_(true), generic_(std::move(generic)) {}

  const utils::Error* generic_error() const { return has_generic_ ? &generic_ : nullptr; }

 private:
  Kind kind_;
  int errno_ = 0;
  bool has_generic_ = false;
  utils::Error generic_;
};

}  // namespace vintra_http::c

#pragma once
// The plain error (a message) and the sum type that the typed system errors
// are built from. Texts never carry a line end: whoever prints adds it.
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vintra_http::utils {

class Error : public std::exception {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  void write_to(std::string& out) const { out += message_; }

 private:
  std::string message_;
};

// The text of any error that has write_to.
template <class E>
std::string text_of(const E& e) {
  std::string out;
  e.write_to(out);
  return out;
}

// Turning a typed error into a plain error keeps its text unchanged.
template <class E>
Error to_error(const E& e) {
  return Error(text_of(e));
}

// A tagged union of error members. Writing it writes the member it holds,
// with nothing added: nested errors keep the innermost text.
template <class... Ts>
class SumError {
 public:
  template <class T, class = std::enable_if_t<(std::is_same_v<std::decay_t<T>, Ts> || ...)>>
  SumError(T&& member) : v_(std::forward<T>(member)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  std::size_t index() const { return v_.index(); }
  const std::variant<Ts...>& members() const { return v_; }

  void write_to(std::string& out) const {
    std::visit([&out](const auto& m) { m.write_to(out); }, v_);
  }
  std::string text() const { return text_of(*this); }
  Error to_error() const { return Error(text()); }

 private:
  std::variant<Ts...> v_;
};

}  // namespace vintra_http::utils

#ifndef KIT_SUPPORT_STATUS_H
#define KIT_SUPPORT_STATUS_H

#include <cstring>

namespace kit {

// The result of a kit operation: success, or a constant error text. The text pointer must
// outlive the Status (string literals in practice); two statuses are equal when both succeed
// or both carry the same text. A Status is never dropped silently: check it, or cast it to
// (void) where ignoring the failure is intended.
class [[nodiscard]] Status {
 public:
  constexpr Status() = default;
  constexpr explicit Status(const char* errorText) : text_(errorText) {}

  constexpr bool IsOK() const { return text_ == nullptr; }
  constexpr bool IsError() const { return text_ != nullptr; }
  const char* GetText() const { return text_ ? text_ : "OK"; }

  bool operator==(const Status& other) const {
    if (text_ == other.text_) return true;
    if (text_ == nullptr || other.text_ == nullptr) return false;
    return std::strcmp(text_, other.text_) == 0;
  }
  bool operator!=(const Status& other) const { return !(*this == other); }

  // Keeps the first error: `result |= Step();` collects the first failure of several steps.
  Status& operator|=(const Status& other) {
    if (IsOK()) text_ = other.text_;
    return *this;
  }

 private:
  const char* text_ = nullptr;
};

inline constexpr Status StatusOK{};
inline constexpr Status GenericError{"Error"};
inline constexpr Status BadArgument{"Bad Argument"};
inline constexpr Status DataNotFound{"Data not Found"};
inline constexpr Status TypeMismatch{"Type Mismatch"};
inline constexpr Status OutOfMemory{"Out of Memory"};
inline constexpr Status BadObject{"Bad Object"};
inline constexpr Status BadData{"Bad Data"};
inline constexpr Status Unimplemented{"Unimplemented"};
inline constexpr Status TimedOut{"Timed Out"};
inline constexpr Status IOError{"I/O Error"};
inline constexpr Status AccessDenied{"Access Denied"};

}  // namespace kit

#endif

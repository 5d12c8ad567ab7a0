// The qualified name of the enclosing function, computed at compile time.
//
// QV_FUNCTION_NAME is a `const char*` naming the function it appears in,
// without return type, argument list or template bindings, as
// "Class::Method" or "sd::Class::Method": the log handlers take the part
// before the last "::" as the class. The leading "qv::" namespace and
// anonymous-namespace parts are left out, so a free function of namespace qv
// is named by itself ("GetOSVersion"). Inside a lambda it names the function
// that holds the lambda.
//
// The name is derived from GCC's __PRETTY_FUNCTION__ into a static constexpr
// array, so a call site pays nothing at run time. It cannot be used inside a
// constexpr function.
#pragma once

#include <cstddef>

namespace qv {
namespace detail {

template <std::size_t N>
struct FunctionNameText {
  char text[N] = {};
  constexpr const char* c_str() const { return text; }
};

constexpr bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr bool MatchesAt(const char* s, std::size_t n, std::size_t pos, const char* word) {
  std::size_t i = 0;
  for (; word[i] != '\0'; ++i) {
    if (pos + i >= n || s[pos + i] != word[i]) return false;
  }
  return true;
}

// Reduces a pretty function signature ("void qv::A::B(int) const") to its
// qualified name ("A::B"). `n` is the length without the terminator.
template <std::size_t N>
constexpr FunctionNameText<N> MakeFunctionName(const char (&pretty)[N]) {
  const char* s = pretty;
  std::size_t n = N - 1;
  // Template bindings come last: "... [with T = int]".
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (MatchesAt(s, n, i, " [with ")) {
      n = i;
      break;
    }
  }
  // End of the name: the first '(' outside template brackets. An operator's
  // symbol ("operator<", "operator()", "operator bool") is skipped whole.
  std::size_t nameEnd = n;
  std::size_t operatorPos = n;
  int angle = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool wordStart = i == 0 || !IsIdentifierChar(s[i - 1]);
    if (wordStart && MatchesAt(s, n, i, "operator") &&
        (i + 8 >= n || !IsIdentifierChar(s[i + 8]))) {
      operatorPos = i;
      std::size_t j = i + 8;
      if (MatchesAt(s, n, j, "()")) j += 2;
      while (j < n && s[j] != '(') ++j;
      nameEnd = j;
      break;
    }
    if (s[i] == '<') {
      ++angle;
    } else if (s[i] == '>') {
      --angle;
    } else if (s[i] == '(' && angle == 0) {
      nameEnd = i;
      break;
    }
  }
  // Start of the name: after the last blank outside brackets that precedes
  // it (the blank that ends the return type).
  std::size_t nameStart = 0;
  int depth = 0;
  std::size_t scanFrom = operatorPos < nameEnd ? operatorPos : nameEnd;
  for (std::size_t i = scanFrom; i > 0; --i) {
    const char c = s[i - 1];
    if (c == '>' || c == ')') {
      ++depth;
    } else if (c == '<' || c == '(') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      nameStart = i;
      break;
    }
  }
  if (MatchesAt(s, nameEnd, nameStart, "qv::")) nameStart += 4;

  FunctionNameText<N> out{};
  std::size_t o = 0;
  for (std::size_t i = nameStart; i < nameEnd;) {
    if (MatchesAt(s, nameEnd, i, "{anonymous}::")) {
      i += 13;
      continue;
    }
    out.text[o++] = s[i++];
  }
  out.text[o] = '\0';
  return out;
}

}  // namespace detail
}  // namespace qv

#if defined(__GNUC__)
#define QV_FUNCTION_NAME                                                                        \
  (__extension__({                                                                              \
    static constexpr auto qv_function_name_ = ::qv::detail::MakeFunctionName(__PRETTY_FUNCTION__); \
    qv_function_name_.c_str();                                                                  \
  }))
#else
#define QV_FUNCTION_NAME __func__
#endif

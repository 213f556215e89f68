// A minimal test runner for the Windows test hosts, which run without
// GoogleTest: named cases, CHECK and CHECK_EQ with the failing line, and a
// process exit status of 1 when anything failed.
#ifndef ZOR_MATH_TESTS_WINDOWS_CHECK_H
#define ZOR_MATH_TESTS_WINDOWS_CHECK_H

#include <cstdio>
#include <sstream>
#include <string>

namespace zor::test {

inline int& FailureCount() {
  static int count = 0;
  return count;
}

inline void Fail(const char* file, int line, const std::string& what) {
  ++FailureCount();
  std::printf("%s:%d: FAILED %s\n", file, line, what.c_str());
  std::fflush(stdout);
}

template <class A, class B>
bool CheckEqual(const A& actual, const B& expected, const char* text,
                const char* file, int line) {
  if (actual == expected) return true;
  std::ostringstream message;
  message << text << ": got " << actual << ", expected " << expected;
  Fail(file, line, message.str());
  return false;
}

// Runs one named case and reports whether it added failures.
template <class Case>
void Run(const char* name, Case test_case) {
  const int before = FailureCount();
  test_case();
  std::printf("%s %s\n", FailureCount() == before ? "[ OK ]" : "[FAIL]", name);
  std::fflush(stdout);
}

inline int ExitStatus() { return FailureCount() == 0 ? 0 : 1; }

}  // namespace zor::test

#define CHECK(condition) \
  ((condition) ? true    \
               : (::zor::test::Fail(__FILE__, __LINE__, #condition), false))
#define CHECK_EQ(actual, expected)                                        \
  ::zor::test::CheckEqual((actual), (expected), #actual " == " #expected, \
                          __FILE__, __LINE__)

#endif  // ZOR_MATH_TESTS_WINDOWS_CHECK_H

// Building components in GoogleTest tests through the public interface:
// failures are test failures carrying q_error's message.
#pragma once

#include <gtest/gtest.h>

#include "quarn.h"

// The component parsed from `text`, or null after a test failure.
inline QComponent* parse(const char* text) {
  QComponent* c = q_parse(text);
  EXPECT_NE(c, nullptr) << text << ": " << q_error();
  return c;
}

// Applies a combinator and releases its operands.
inline QComponent* join(QComponent* (*f)(const QComponent*, const QComponent*), QComponent* a,
                        QComponent* b) {
  QComponent* c = f(a, b);
  EXPECT_NE(c, nullptr) << q_error();
  q_component_free(a);
  q_component_free(b);
  return c;
}

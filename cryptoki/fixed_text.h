// Cryptoki text fields are fixed-width, padded with blanks and not terminated.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>

// A copy of the whole field with a zero byte behind it. A zero byte inside the
// field still ends the text there, and nothing past the field is ever read.
template <std::size_t N>
std::array<char, N + 1> terminatedText(const unsigned char (&field)[N]) {
  std::array<char, N + 1> text;
  std::memcpy(text.data(), field, N);
  text[N] = '\0';
  return text;
}

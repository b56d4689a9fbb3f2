#pragma once

// A raw LZMA2 stream read from a range of a file, through liblzma's decoder:
// no container around it, so the dictionary size and the filter come from
// whoever knows the stream (the patch archive's header). Memory is the
// dictionary, which is refused above a ceiling, and one input buffer.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "platform/platform.hpp"

namespace lzma2 {

// The filters a stream may have before its LZMA2.
enum class Filter : std::uint8_t {
  None = 0,
  X86 = 1,  // x86 branch targets, made absolute when packed
};

class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads the stream of `length` bytes at `offset` of the file, which must
  // stay open while this reads. Refuses a dictionary above maxDictionary and
  // an unknown filter.
  Error open(const platform::File& file, std::uint64_t offset, std::uint64_t length, std::uint32_t dictionary,
             std::uint8_t filter, std::uint32_t maxDictionary);
  // Up to n unpacked bytes; got is 0 at the stream's end mark. A stream that
  // is damaged, or whose range ends before its end mark, is an error; so
  // are bytes of the range past the end mark.
  Error read(char* buffer, std::size_t n, std::size_t& got);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lzma2

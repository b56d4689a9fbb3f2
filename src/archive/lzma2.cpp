// Raw LZMA2 decoding over liblzma, input read at offsets of a file.

#include "archive/lzma2.hpp"

#include <lzma.h>

#include <vector>

namespace lzma2 {

namespace {

// Input is read from the file in blocks of this size, or less when fewer bytes of the range are
// left to read.
constexpr std::size_t kInputBlock = 64 * 1024;

// Each string completes an error message that begins "a stream ", so every one reads as a
// predicate; any code not listed gets the generic ending.
const char* describe(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "needs more memory than allowed";
    case LZMA_OPTIONS_ERROR: return "has options the decoder does not take";
    case LZMA_DATA_ERROR: return "is damaged";
    case LZMA_BUF_ERROR: return "ends before its end mark";
    default: return "cannot be unpacked";
  }
}

}  // namespace

// started is set only after lzma_raw_decoder succeeds, so the destructor calls lzma_end only on a
// decoder that was set up.
struct Reader::State {
  lzma_stream stream = LZMA_STREAM_INIT;
  bool started = false;
  bool ended = false;
  const platform::File* file = nullptr;
  std::uint64_t at = 0;    // the next byte of the range to read
  std::uint64_t left = 0;  // bytes of the range not yet read
  std::vector<std::uint8_t> input = std::vector<std::uint8_t>(kInputBlock);

  ~State() {
    if (started) lzma_end(&stream);
  }
};

Reader::Reader() : state_(std::make_unique<State>()) {}
Reader::~Reader() = default;

Error Reader::open(const platform::File& file, std::uint64_t offset, std::uint64_t length, std::uint32_t dictionary,
                   std::uint8_t filter, std::uint32_t maxDictionary) {
  // A fresh state on every open releases any earlier decoder. A failed open leaves started false,
  // so a later read refuses instead of decoding.
  state_ = std::make_unique<State>();
  if (dictionary > maxDictionary || dictionary < LZMA_DICT_SIZE_MIN) {
    return Error("a stream's dictionary of " + std::to_string(dictionary) + " bytes is outside " +
                 std::to_string(LZMA_DICT_SIZE_MIN) + " to " + std::to_string(maxDictionary));
  }
  if (filter != static_cast<std::uint8_t>(Filter::None) && filter != static_cast<std::uint8_t>(Filter::X86)) {
    return Error("a stream names the unknown filter " + std::to_string(filter));
  }
  // A raw stream has no header, so the dictionary size must be passed in here. The chain is ended
  // by LZMA_VLI_UNKNOWN, so with X86 the array holds three entries.
  lzma_options_lzma options{};
  options.dict_size = dictionary;
  lzma_filter filters[3];
  std::size_t n = 0;
  if (filter == static_cast<std::uint8_t>(Filter::X86)) filters[n++] = {LZMA_FILTER_X86, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &options};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
  const lzma_ret ret = lzma_raw_decoder(&state_->stream, filters);
  if (ret != LZMA_OK) return Error(std::string("a stream ") + describe(ret));
  state_->started = true;
  state_->file = &file;
  state_->at = offset;
  state_->left = length;
  return {};
}

Error Reader::read(char* buffer, std::size_t n, std::size_t& got) {
  got = 0;
  State& s = *state_;
  if (!s.started) return Error("a stream read before it was opened");
  // After the end mark, every call returns got 0 without an error.
  if (s.ended || n == 0) return {};
  s.stream.next_out = reinterpret_cast<std::uint8_t*>(buffer);
  s.stream.avail_out = n;
  // Loops until at least one byte comes out or the end mark is hit, so got is 0 only at the end.
  while (s.stream.avail_out == n) {
    if (s.stream.avail_in == 0 && s.left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(s.input.size(), s.left));
      std::size_t part = 0;
      if (Error error = s.file->readAt(static_cast<std::int64_t>(s.at), reinterpret_cast<char*>(s.input.data()),
                                       want, part)) {
        return error;
      }
      if (part == 0) return Error("the archive ends inside a stream");
      s.at += part;
      s.left -= part;
      s.stream.next_in = s.input.data();
      s.stream.avail_in = part;
    }
    // Once the range is used up and no input is buffered, LZMA_FINISH lets liblzma report a stream
    // cut short as an error rather than wait for input.
    const lzma_ret ret = lzma_code(&s.stream, s.left == 0 && s.stream.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    if (ret == LZMA_STREAM_END) {
      s.ended = true;
      // A 100-byte range whose end mark falls at byte 90 leaves 10 bytes unused and fails here.
      if (s.stream.avail_in != 0 || s.left != 0) return Error("a stream holds bytes after its end mark");
      break;
    }
    if (ret != LZMA_OK) return Error(std::string("a stream ") + describe(ret));
  }
  got = n - s.stream.avail_out;
  return {};
}

}  // namespace lzma2

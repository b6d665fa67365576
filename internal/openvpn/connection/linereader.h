// A buffered line reader over a byte source: splits at LF, drops a CR before
// the LF, and refuses lines longer than its limit.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace lantora::openvpn::connection {

// The clean end of the stream.
const Error& ErrEOF();
// The end of the stream where more was expected.
const Error& ErrUnexpectedEOF();
// A line longer than the reader's limit.
const Error& ErrLineTooLong();

inline constexpr size_t kMaxLineLength = 65536;

class LineReader {
 public:
  // Reads up to n bytes into buf; 0 means the end of the stream.
  using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;

  explicit LineReader(ReadFunc read, size_t maxLine = kMaxLineLength);

  // The next line without its line end. The view stays valid until the next
  // call. A last line without LF is returned before ErrEOF. After an error
  // every further call returns the same error.
  Result<std::string_view> ReadLine();

  // Reads exactly n bytes, buffered bytes first (ErrUnexpectedEOF when the
  // stream ends early).
  Status ReadFull(char* out, size_t n);

  // The bytes read from the source but not returned yet (also after an
  // error), for a reader that goes on where this one stopped.
  std::string_view Buffered() const { return std::string_view(buf_).substr(start_, end_ - start_); }

 private:
  Status Fill();

  ReadFunc read_;
  size_t maxLine_;
  std::string buf_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last buffered byte
  bool eof_ = false;
  std::optional<Error> err_;
};

}  // namespace lantora::openvpn::connection

/*
 * Serves lines and raw byte runs from one buffer, whose unread part lies between start_ and end_.
 * ReadLine and ReadFull both consume from that window and call Fill when it runs short, so bytes
 * buffered during line reading are not lost to a raw read. Lines are views into the buffer, which
 * a later Fill may move or overwrite.
 */
#include "internal/openvpn/connection/linereader.h"

#include <cstring>

namespace lantora::openvpn::connection {

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

const Error& ErrLineTooLong() {
  static const Error e = Error::New("line too long");
  return e;
}

LineReader::LineReader(ReadFunc read, size_t maxLine) : read_(std::move(read)), maxLine_(maxLine) {
  // Room for the longest line, its CR LF and a little slack.
  buf_.resize(maxLine_ + 4096);
}

Status LineReader::Fill() {
  if (start_ > 0 && start_ == end_) start_ = end_ = 0;
  // ReadLine comes here with at most maxLine_ + 1 unread bytes, so moving them to the front of a
  // full buffer frees space. A request for 0 bytes would be mistaken for the end of the stream.
  if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = read_(buf_.data() + end_, buf_.size() - end_);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    eof_ = true;
  } else {
    end_ += *n;
  }
  return {};
}

Result<std::string_view> LineReader::ReadLine() {
  if (err_) return std::unexpected(*err_);
  size_t scanned = start_;
  for (;;) {
    const char* base = buf_.data();
    const void* lf = std::memchr(base + scanned, '\n', end_ - scanned);
    if (lf != nullptr) {
      size_t pos = static_cast<const char*>(lf) - base;
      size_t len = pos - start_;
      std::string_view line(base + start_, len);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > maxLine_) {
        err_ = ErrLineTooLong();
        return std::unexpected(*err_);
      }
      start_ = pos + 1;
      return line;
    }
    // The extra byte leaves room for a CR whose LF has not arrived yet: at a limit of 65536, 65537
    // waiting bytes may still be a valid line.
    if (end_ - start_ > maxLine_ + 1) {
      err_ = ErrLineTooLong();
      return std::unexpected(*err_);
    }
    if (eof_) {
      if (end_ > start_) {
        std::string_view line(base + start_, end_ - start_);
        if (line.back() == '\r') line.remove_suffix(1);
        start_ = end_;
        return line;
      }
      err_ = ErrEOF();
      return std::unexpected(*err_);
    }
    // Bytes already searched hold no LF, so the next search starts behind them.
    scanned = end_;
    size_t oldStart = start_;
    if (auto st = Fill(); !st) {
      err_ = st.error();
      return std::unexpected(*err_);
    }
    // Fill may have moved the unread bytes to the front.
    scanned -= oldStart - start_;
  }
}

Status LineReader::ReadFull(char* out, size_t n) {
  while (n > 0) {
    if (start_ == end_) {
      if (eof_) return std::unexpected(ErrUnexpectedEOF());
      if (auto st = Fill(); !st) return st;
      continue;
    }
    size_t take = std::min(n, end_ - start_);
    std::memcpy(out, buf_.data() + start_, take);
    start_ += take;
    out += take;
    n -= take;
  }
  return {};
}

}  // namespace lantora::openvpn::connection

// Sources of command lines: a scenario already read into memory, or a file
// descriptor (standard input) read as lines arrive. Not thread-safe: one
// reader thread per source.
#ifndef BRACKENFOLD_HOST_HOST_INPUT_H
#define BRACKENFOLD_HOST_HOST_INPUT_H

#include <string>

namespace brackenfold_host {

class LineSource {
  public:
    virtual ~LineSource() = default;
    // The next line without its line end; false at end of input, on a read
    // error, or when the source was woken up (see FdLineSource).
    virtual bool Next(std::string* line) = 0;
    // True once the input has been read to its end and every line taken (not
    // when the source was only woken up).
    virtual bool Complete() const = 0;
};

class TextLineSource : public LineSource {
  public:
    explicit TextLineSource(std::string text) : text_(std::move(text)) {}
    bool Next(std::string* line) override;
    bool Complete() const override { return position_ >= text_.size(); }

  private:
    std::string text_;
    size_t position_ = 0;
};

// Reads fd (borrowed, not closed). While it waits for input it also watches
// wakeFd (borrowed; -1 for none) and ends the input as soon as that becomes
// readable, so a stop request interrupts a blocked read.
class FdLineSource : public LineSource {
  public:
    FdLineSource(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
    bool Next(std::string* line) override;
    bool Complete() const override { return ended_ && pending_.empty(); }

  private:
    int fd_;
    int wakeFd_;
    std::string pending_;
    bool ended_ = false;
};

}  // namespace brackenfold_host

#endif

// Answers written in pieces, never held as a JSON value: text encoded here, text lent from a
// buffer of the caller's, and text made only while its line is written. The response writer
// lists the large pieces as spills, which the output channel writes from where they lie.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ivra {

// Where a producer's text goes while it is written. The producer appends it one piece at a time
// to `out`, which always has room for its largest piece (appending never allocates), and calls
// `piece_done` after each; that may hand the text gathered so far to the writer.
class TextSink {
 public:
  explicit TextSink(std::string& text) : out(text) {}
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  std::string& out;
  // After each piece; false when the writer failed, and the producer stops at once.
  virtual bool piece_done() = 0;

 protected:
  ~TextSink() = default;
};

// The maker of a streamed text (Pieces::stream).
class TextProducer {
 public:
  virtual ~TextProducer() = default;
  // The most bytes one piece may add to the sink's text.
  virtual std::size_t max_piece() const = 0;
  // Writes the whole text through `sink`, every time it is called; false when the sink refused
  // a piece.
  virtual bool produce(TextSink& sink) const = 0;
};

// Text left out of a line, to be written from where it lies: it belongs at `offset`. Either a
// large lent `text`, or a producer's text, made by the writer of the line.
struct Spill {
  std::size_t offset;
  std::string_view text;
  const TextProducer* producer = nullptr;  // when set, `text` is empty
};

// Lent text at least this long is spilled rather than copied, when spills are asked for.
inline constexpr std::size_t SPILL_BYTES = 64 * 1024;

// JSON text put together from pieces, for a large answer that is never held as a Value: text
// encoded here, text lent from a buffer of the caller's (unchanged until written; a window of a
// file whose room is kept from one read to the next), and text made only while it is written
// (a directory listing, never held whole). Copies share the producers.
class Pieces {
 public:
  // Encoded JSON text, copied here.
  void append(std::string_view encoded) { text_.append(encoded); }
  std::string& text() { return text_; }  // to encode into directly
  // Encoded JSON text left where it lies.
  void lend(std::string_view encoded);
  // Text made by `producer` each time the pieces are written.
  void stream(std::shared_ptr<const TextProducer> producer);

  // Appends the text to `out`, but for lent pieces of at least SPILL_BYTES and all streamed
  // ones, which are listed in `spills` (in text order); these pieces must outlive the spills.
  void write(std::string& out, std::vector<Spill>& spills) const;
  // Appends the whole text to `out`, streamed pieces made there.
  void write(std::string& out) const;

 private:
  // A piece that lies elsewhere, placed before text_[offset].
  struct Placed {
    std::size_t offset;
    std::string_view text;
    std::shared_ptr<const TextProducer> producer;
  };
  std::string text_;
  std::vector<Placed> placed_;
};

std::string to_compact(const Pieces& pieces);

}  // namespace ivra

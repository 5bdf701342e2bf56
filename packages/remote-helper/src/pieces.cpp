/*
 * Weaves encoded text with lent and streamed pieces by walking the pieces in the order they were
 * placed, copying text_ up to each offset first. One write leaves streamed and large lent pieces
 * out as spills; the other builds the whole text, running producers through a StringSink.
 */
#include "pieces.h"

#include <utility>

namespace ivra {
namespace {

// Collects a producer's text in a string that grows ahead of each part.
class StringSink final : public TextSink {
 public:
  StringSink(std::string& out, std::size_t max_piece) : TextSink(out), max_piece_(max_piece) {
    // Reserved before the producer starts, since its first append comes before any piece_done.
    out.reserve(out.size() + max_piece_);
  }
  bool piece_done() override {
    out.reserve(out.size() + max_piece_);
    return true;
  }

 private:
  std::size_t max_piece_;
};

void write_streamed(const TextProducer& producer, std::string& out) {
  StringSink sink(out, producer.max_piece());
  producer.produce(sink);
}

}  // namespace

// The offset is text_'s present length: "[" appended, 1 lent, then "]" appended gives offset 1 and
// the text [1].
void Pieces::lend(std::string_view encoded) { placed_.push_back(Placed{text_.size(), encoded, nullptr}); }

void Pieces::stream(std::shared_ptr<const TextProducer> producer) {
  placed_.push_back(Placed{text_.size(), {}, std::move(producer)});
}

void Pieces::write(std::string& out, std::vector<Spill>& spills) const {
  std::size_t from = 0;
  for (const Placed& piece : placed_) {
    out.append(text_, from, piece.offset - from);
    from = piece.offset;
    if (piece.producer) {
      // The offset counts only what `out` holds, so adjacent spills share one and their list order
      // keeps them apart.
      spills.push_back(Spill{out.size(), {}, piece.producer.get()});
    } else if (piece.text.size() >= SPILL_BYTES) {
      spills.push_back(Spill{out.size(), piece.text});
    } else {
      out.append(piece.text);
    }
  }
  out.append(text_, from);
}

void Pieces::write(std::string& out) const {
  std::size_t from = 0;
  for (const Placed& piece : placed_) {
    out.append(text_, from, piece.offset - from);
    from = piece.offset;
    if (piece.producer) {
      write_streamed(*piece.producer, out);
    } else {
      out.append(piece.text);
    }
  }
  out.append(text_, from);
}

std::string to_compact(const Pieces& pieces) {
  std::string out;
  pieces.write(out);
  return out;
}

}  // namespace ivra

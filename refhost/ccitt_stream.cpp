// CCITT decoding stream (type 19, method 11).
//
// Input: the coded bytes of one strip, read from the byte-range source in
// pieces of kInputBytes. Output: rows of (width + 7) / 8 bytes, a set bit
// for a pixel of a black-coded run, the first pixel in the most significant
// bit, padding bits of the last byte clear.
//
// The bit sense never depends on the photometric flag: the reference
// decoder also sets the bits of black-coded runs whatever the image's
// PhotometricInterpretation says, and the filter's bitmap kind (inverted
// for WhiteIsZero, inverted twice for a BlackIsZero CCITT image) tells the
// host how to show them, so a BlackIsZero fax renders as the reference
// renders it.
//
// A row is decoded into a list of run lengths, white first, alternating
// (a zero-length run keeps the alternation). `a0_` is the pixel reached; a
// run that is still open (make-up codes, or pass codes in two-dimensional
// coding) is held in `pending_` and is part of a0_ but not yet of the list.
// The run list of one row is the reference line of the next. `b1_` walks
// the reference line: it is always the sum of its first `pb_` runs.
//
// Damage is settled the way the common reference decoder settles it, so
// that damaged faxes look the same in both:
// - an unknown code, an EOL inside a row or a run past the row end
//   completes the row: runs that end past the row end are dropped and the
//   rest of the row is white. An EOL or extension code inside a
//   two-dimensional row instead continues the colour at a0 to the end of
//   the row, an open run then taking the last pixels in the other colour;
// - data that ends inside a row completes the row the same way (a last code
//   cut short is finished with zero bits), and no row follows it;
// - a row for which no data is left, a T.4 row whose EOL is never found, or
//   a row with more runs than the run list holds cannot be decoded: the read
//   of such a row fails with kDecoderRowFailed (its bytes are zeros);
// - one-dimensional data stuck on an unknown code (which is never consumed)
//   gives one white row; the rows after it fail, as they cannot move on.
// Once the data is used up every further row fails without delivering
// bytes, so that a seek far past the data costs nothing. Every row that is
// not the last consumes at least one bit, so a strip yields a bounded
// number of rows.
// T.4 data is synchronised on the EOL that starts each row, skipping any
// bits before it; a strip whose first row has no EOL is read as rows coded
// back to back, until an EOL does start a row (only the first was lost):
// from then on rows are found by their EOLs again. T.6 data ends at its
// end-of-block mark (an EOL in a row).
#include <algorithm>
#include <cstring>
#include <vector>

#include "refhost/ccitt_codes.h"
#include "refhost/decoder_streams.h"

namespace refhost {
namespace {

using ccitt::Mode;
using ccitt::ModeCode;
using ccitt::RunCode;
using ccitt::RunKind;

constexpr uint32_t kInputBytes = 16384;
// Zero bits supplied after the data ends, to finish a last code cut short.
// Bounded so that a decoder fed only padding cannot go on for ever.
constexpr int kMaxPadEvents = 64;

struct BitReverse {
  uint8_t table[256];
  constexpr BitReverse() : table() {
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (1 << b)) r |= 0x80 >> b;
      table[i] = static_cast<uint8_t>(r);
    }
  }
};
constexpr BitReverse kBitReverse;

// The bit order of each byte of `w` reversed (bit 0 becomes bit 7).
constexpr uint64_t ReverseBitsOfBytes(uint64_t w) {
  w = ((w >> 1) & 0x5555555555555555ull) | ((w & 0x5555555555555555ull) << 1);
  w = ((w >> 2) & 0x3333333333333333ull) | ((w & 0x3333333333333333ull) << 2);
  return ((w >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((w & 0x0F0F0F0F0F0F0F0Full) << 4);
}
static_assert(ReverseBitsOfBytes(0x80C0'0102'A001'F00Full) == 0x0103'8040'0580'0FF0ull);

// Most-significant-first bit reader over the source. `acc_` holds `avail_`
// bits at its top; the bits below them are always zero, which is what lets a
// peek past the end of the data read as zero padding.
class BitReader {
 public:
  BitReader(HostFile* source, bool lsbFirst) : source_(source), lsbFirst_(lsbFirst), input_(kInputBytes) {}

  bool Rewind() {
    acc_ = 0;
    avail_ = 0;
    loaded_ = 0;
    padded_ = 0;
    next_ = end_ = 0;
    exhausted_ = false;
    padEvents_ = 0;
    return SourceSeek(source_, 0) == 0;
  }

  // The next n bits (1..24) in the low bits of *value. False when no bit of
  // the data is left; when some are left but fewer than n, the rest reads as
  // zeros (counted as available from then on).
  bool Peek(int n, uint32_t* value) {
    if (avail_ < n) {
      Refill();
      if (avail_ < n) {
        if (avail_ == 0 || ++padEvents_ > kMaxPadEvents) return false;
        padded_ += static_cast<uint64_t>(n - avail_);
        avail_ = n;
      }
    }
    *value = static_cast<uint32_t>(acc_ >> (64 - n));
    return true;
  }

  // Consumes n bits; n never exceeds what the last Peek made available.
  void Skip(int n) {
    acc_ <<= n;
    avail_ -= n;
  }

  // Drops the bits up to the next byte boundary. Bytes enter whole, so the
  // bits held beyond a boundary are avail_ mod 8 (after zero padding, of the
  // padded count, as in the reference decoder).
  void AlignToByte() { Skip(static_cast<int>(avail_ & 7)); }

  // Bits consumed since the start of the strip, zero padding included.
  uint64_t consumed() const { return 8 * loaded_ + padded_ - static_cast<uint64_t>(avail_); }

 private:
  void Refill() {
    // Whole bytes enter until the buffer holds 57..64 bits: eight at a time
    // when the input has them.
    if (avail_ <= 56 && end_ - next_ >= 8) {
      uint64_t word;
      std::memcpy(&word, input_.data() + next_, 8);
      if (lsbFirst_) word = ReverseBitsOfBytes(word);
      word = __builtin_bswap64(word);  // the first byte at the top
      const uint32_t bytes = static_cast<uint32_t>(64 - avail_) >> 3;
      if (bytes < 8) word &= ~(~uint64_t{0} >> (8 * bytes));  // the bits below them stay zero
      acc_ |= word >> avail_;
      avail_ += 8 * bytes;
      next_ += bytes;
      loaded_ += bytes;
      return;
    }
    while (avail_ <= 56) {
      if (next_ == end_) {
        if (exhausted_) return;
        uint32_t got = 0;
        if (SourceRead(source_, input_.data(), kInputBytes, &got) != 0 || got == 0) {
          exhausted_ = true;
          return;
        }
        next_ = 0;
        end_ = std::min(got, kInputBytes);
      }
      uint8_t byte = input_[next_++];
      if (lsbFirst_) byte = kBitReverse.table[byte];
      acc_ |= static_cast<uint64_t>(byte) << (56 - avail_);
      avail_ += 8;
      ++loaded_;
    }
  }

  HostFile* source_;
  bool lsbFirst_;
  std::vector<uint8_t> input_;
  // Counters are 64-bit so that the decoder's 32-bit run stores cannot
  // alias them: the hot loops keep them in registers.
  size_t next_ = 0, end_ = 0;    // unread part of input_
  uint64_t acc_ = 0;
  int64_t avail_ = 0;            // valid bits at the top of acc_
  uint64_t loaded_ = 0;          // bytes taken into acc_ since the start of the strip
  uint64_t padded_ = 0;          // zero bits supplied past the end of the data
  bool exhausted_ = false;       // the source has nothing more
  int padEvents_ = 0;
};

enum class Coding { ModifiedHuffman, T4OneD, T4TwoD, T6 };

// How the decoding of a row's codes stopped.
enum class Expand {
  Done,      // the row reached its width, or a code ended it early
  OutOfData, // the data ended inside the row
  Overflow   // more runs than the list holds
};

class CcittDecoder final : public SequentialDecoder {
 public:
  CcittDecoder(const DecoderParams& p, Coding coding)
      : reader_(p.source, (p.flags & kCcittFlagLsbFirst) != 0),
        coding_(coding),
        byteAlignedRows_((p.flags & kCcittFlagByteAlignedRows) != 0),
        lastx_(p.width),
        rowBytes_((static_cast<uint32_t>(p.width) + 7) / 8),
        rowWords_((static_cast<uint32_t>(p.width) + 63) / 64),
        capacity_(2 * static_cast<uint32_t>(p.width) + 64),
        row_(8 * rowWords_),
        words_(rowWords_),
        runsA_(capacity_ + kRunSlack),
        runsB_(capacity_ + kRunSlack) {}

  bool Restart() override {
    rowPos_ = rowBytes_;
    rowFailed_ = false;
    ended_ = false;
    eolSeen_ = false;
    noEol_ = false;
    rowIndex_ = 0;
    std::fill(runsA_.begin(), runsA_.end(), 0);
    std::fill(runsB_.begin(), runsB_.end(), 0);
    cur_ = runsA_.data();
    ref_ = runsB_.data();
    SetWhiteReference();
    return reader_.Rewind();
  }

  uint32_t Produce(uint8_t* out, uint32_t length, int32_t* status) override {
    *status = 0;
    if (length == 0) return 0;
    if (rowPos_ == rowBytes_) {
      if (ended_) {
        *status = kDecoderRowFailed;
        return 0;
      }
      DecodeRow();
      rowPos_ = 0;
    }
    const uint32_t n = std::min(length, rowBytes_ - rowPos_);
    std::memcpy(out, row_.data() + rowPos_, n);
    rowPos_ += n;
    if (rowFailed_) *status = kDecoderRowFailed;
    return n;
  }

 private:
  static constexpr uint32_t kRunSlack = 8;  // room past capacity_ for the closing runs

  // ---- rows -----------------------------------------------------------------

  // What became of a row: delivered (possibly completed after damage), or
  // failed; either may be the last row the data allows.
  void DecodeRow() {
    const uint64_t before = reader_.consumed();
    bool delivered = false;
    bool last = false;
    bool keepAsReference = false;
    a0_ = 0;
    pending_ = 0;
    pa_ = 0;
    switch (coding_) {
      case Coding::ModifiedHuffman: {
        const Expand e = ExpandOneDimensional();
        delivered = e != Expand::Overflow && !(e == Expand::OutOfData && reader_.consumed() == before);
        last = e == Expand::OutOfData;
        if (e == Expand::Done && byteAlignedRows_) reader_.AlignToByte();
        break;
      }
      case Coding::T4OneD:
      case Coding::T4TwoD: {
        if (!SyncOnEol()) {
          last = true;
          break;
        }
        bool oneD = coding_ == Coding::T4OneD;
        if (!oneD) {
          uint32_t tag = 0;
          if (!reader_.Peek(1, &tag)) {
            last = true;
            break;
          }
          reader_.Skip(1);
          oneD = tag != 0;
        }
        const Expand e = oneD ? ExpandOneDimensional() : ExpandTwoDimensional();
        delivered = e != Expand::Overflow;
        last = e == Expand::OutOfData;
        keepAsReference = e == Expand::Done;
        break;
      }
      case Coding::T6: {
        const Expand e = ExpandTwoDimensional();
        delivered = e != Expand::Overflow && !(e == Expand::OutOfData && reader_.consumed() == before);
        // The end-of-block mark (an EOL) ends the data after this row.
        last = e == Expand::OutOfData || eolSeen_;
        keepAsReference = e == Expand::Done;
        break;
      }
    }
    ++rowIndex_;
    // One-dimensional data that did not move cannot move on the next row
    // either (it sits on a code that is no code).
    if (delivered && reader_.consumed() == before) last = true;
    rowFailed_ = !delivered;
    if (last) ended_ = true;
    if (!delivered) {
      std::memset(row_.data(), 0, rowBytes_);
      return;
    }
    FillRow();
    if (keepAsReference) {
      // A closing zero run marks the end of the reference line.
      cur_[pa_] = 0;
      std::swap(cur_, ref_);
    }
  }

  // Finds and consumes the EOL before a T.4 row: eleven or more zeros and a
  // one. Bits before it are skipped one at a time (junk after a damaged
  // row), unless an EOL inside the last row already took its zeros. False
  // when the data ends first.
  bool SyncOnEol() {
    uint32_t v = 0;
    if (rowIndex_ == 0) {
      // A strip that does not open with an EOL has none: its rows follow
      // each other directly.
      if (!reader_.Peek(11, &v)) return false;
      noEol_ = v != 0;
    }
    if (noEol_) {
      if (!reader_.Peek(11, &v)) return false;
      if (v != 0 && !eolSeen_) return true;  // no EOL here: the row starts now
      // An EOL after all: only the first one was damaged, so from here on
      // rows are found by their EOLs again (valid rows without EOLs never
      // start with eleven zeros).
      noEol_ = false;
    } else if (!eolSeen_) {
      for (;;) {
        if (!reader_.Peek(11, &v)) return false;
        if (v == 0) break;
        reader_.Skip(1);
      }
    }
    eolSeen_ = false;
    for (;;) {
      if (!reader_.Peek(8, &v)) return false;
      if (v != 0) break;
      reader_.Skip(8);
    }
    // v is non-zero: its first set bit ends the EOL.
    int zeros = 0;
    while ((v & (0x80u >> zeros)) == 0) ++zeros;
    reader_.Skip(zeros + 1);
    return true;
  }

  // Closes the open run with `x` more pixels and appends it to the list.
  bool SetValue(int64_t x) {
    if (pa_ >= capacity_) return false;
    cur_[pa_++] = ClampRun(pending_ + x);
    a0_ += x;
    pending_ = 0;
    return true;
  }

  // Runs are kept in 32 bits; a run longer than any row only has to stay
  // longer than the row.
  // (A negative run, which the codes cannot produce, would become long.)
  static uint32_t ClampRun(int64_t run) {
    return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(run), 0x7FFFFFFF));
  }

  // The codes of one run of the given colour: make-up codes, then a
  // terminating code, which closes the run.
  enum class RunEnd { Closed, Eol, BadCode, OutOfData, Overflow };
  RunEnd ReadRun(bool black) {
    const RunCode* table = black ? ccitt::kBlackCodes.data() : ccitt::kWhiteCodes.data();
    const int bits = black ? ccitt::kBlackLookupBits : ccitt::kWhiteLookupBits;
    for (;;) {
      uint32_t v = 0;
      if (!reader_.Peek(bits, &v)) return RunEnd::OutOfData;
      const RunCode& c = table[v];
      switch (c.kind) {
        case RunKind::MakeUp:
          reader_.Skip(c.bits);
          a0_ += c.run;
          pending_ += c.run;
          break;
        case RunKind::Terminating:
          reader_.Skip(c.bits);
          return SetValue(c.run) ? RunEnd::Closed : RunEnd::Overflow;
        case RunKind::Eol:
          reader_.Skip(c.bits);
          return RunEnd::Eol;
        case RunKind::Invalid:
          return RunEnd::BadCode;  // its bits stay unread
      }
    }
  }

  // Runs alternate white, black, ... from the start of the row.
  Expand ExpandOneDimensional() {
    for (;;) {
      for (int colour = 0; colour < 2; ++colour) {
        const RunEnd end = ReadRun(colour != 0);
        if (end == RunEnd::Eol) eolSeen_ = true;
        if (end == RunEnd::Overflow) return Expand::Overflow;
        if (end != RunEnd::Closed) {
          if (!CleanUp()) return Expand::Overflow;
          return end == RunEnd::OutOfData ? Expand::OutOfData : Expand::Done;
        }
        if (a0_ >= lastx_) return CleanUp() ? Expand::Done : Expand::Overflow;
      }
      // A zero white run and a zero black run change nothing: drop the pair,
      // so that garbage cannot fill the run list.
      if (cur_[pa_ - 1] == 0 && cur_[pa_ - 2] == 0) pa_ -= 2;
    }
  }

  // Moves b1 to the first change of the reference line right of a0 with
  // the colour opposite to a0's (b1 advances two runs at a time).
  bool FindB1() {
    if (pa_ == 0) return true;
    while (b1_ <= a0_ && b1_ < lastx_) {
      if (pb_ + 1 >= capacity_) return false;
      b1_ += ref_[pb_] + int64_t{ref_[pb_ + 1]};
      pb_ += 2;
    }
    return true;
  }

  // The two-dimensional row against the reference line ref_.
  Expand ExpandTwoDimensional() {
    pb_ = 0;
    b1_ = ref_[pb_++];
    while (a0_ < lastx_) {
      uint32_t v = 0;
      if (!reader_.Peek(ccitt::kModeLookupBits, &v)) return EndOutOfData();
      const ModeCode& m = ccitt::kModeCodes[v];
      reader_.Skip(m.bits);
      switch (m.mode) {
        case Mode::Pass: {
          if (!FindB1() || pb_ + 1 >= capacity_) return Expand::Overflow;
          b1_ += ref_[pb_++];  // b2
          pending_ += b1_ - a0_;
          a0_ = b1_;
          b1_ += ref_[pb_++];
          break;
        }
        case Mode::Horizontal: {
          // The colour of a0 is that of the next run in the list.
          const bool black = (pa_ & 1) != 0;
          for (int i = 0; i < 2; ++i) {
            const RunEnd end = ReadRun(i == 0 ? black : !black);
            if (end == RunEnd::Overflow) return Expand::Overflow;
            if (end == RunEnd::OutOfData) return EndOutOfData();
            if (end != RunEnd::Closed) return EndDone();  // a bad code or an EOL where a run belongs
          }
          if (!FindB1()) return Expand::Overflow;
          break;
        }
        case Mode::Vertical: {
          if (!FindB1()) return Expand::Overflow;
          if (m.delta < 0) {
            if (b1_ < a0_ - m.delta || pb_ == 0) return EndDone();  // a1 would lie left of a0
            if (!SetValue(b1_ - a0_ + m.delta)) return Expand::Overflow;
            b1_ -= ref_[--pb_];
          } else {
            if (!SetValue(b1_ - a0_ + m.delta) || pb_ >= capacity_) return Expand::Overflow;
            b1_ += ref_[pb_++];
          }
          break;
        }
        case Mode::Extension:
          // The colour at a0 runs to the end of the row.
          if (pa_ >= capacity_) return Expand::Overflow;
          cur_[pa_++] = ClampRun(int64_t{lastx_} - a0_);
          return EndDone();
        case Mode::Eol: {
          if (pa_ >= capacity_) return Expand::Overflow;
          cur_[pa_++] = ClampRun(int64_t{lastx_} - a0_);
          // Eleven zeros in all: the four after the mode code are taken
          // whatever they are.
          uint32_t rest = 0;
          if (!reader_.Peek(4, &rest)) return EndOutOfData();
          reader_.Skip(4);
          eolSeen_ = true;
          return EndDone();
        }
        case Mode::Invalid:
          return EndDone();
      }
    }
    if (pending_ != 0) {
      // Pass codes reached the row end: a run that still falls short of it
      // must be closed by a V0 code.
      if (pending_ + a0_ < lastx_) {
        uint32_t bit = 0;
        if (!reader_.Peek(1, &bit)) return EndOutOfData();
        if (bit == 0) return EndDone();
        reader_.Skip(1);
      }
      if (!SetValue(0)) return Expand::Overflow;
    }
    return EndDone();
  }

  Expand EndDone() { return CleanUp() ? Expand::Done : Expand::Overflow; }
  Expand EndOutOfData() { return CleanUp() ? Expand::OutOfData : Expand::Overflow; }

  // Settles the end of a row: the open run is closed; runs that end past
  // the row end are dropped; a row that stops short is completed with white.
  bool CleanUp() {
    if (pending_ != 0 && !SetValue(0)) return false;
    if (a0_ == lastx_) return true;
    while (a0_ > lastx_ && pa_ > 0) a0_ -= cur_[--pa_];
    if (a0_ < lastx_) {
      if (a0_ < 0) a0_ = 0;
      if ((pa_ & 1) != 0 && !SetValue(0)) return false;
      return SetValue(lastx_ - a0_);
    }
    if (a0_ > lastx_) return SetValue(lastx_) && SetValue(0);
    return true;
  }

  void SetWhiteReference() {
    ref_[0] = lastx_;
    ref_[1] = 0;
  }

  // Paints the runs into row_, cutting each at the row end, a 64-bit word at
  // a time: pixel x is bit 63 - x % 64 of word x / 64, and the words are
  // stored most significant byte first, so pixel 0 lands in bit 7 of byte 0.
  // The cut runs are written back: they are the reference line of the next
  // row.
  void FillRow() {
    // Locals throughout: the stores below may alias any member.
    uint64_t* const words = words_.data();
    uint32_t* const runs = cur_;
    const uint32_t width = static_cast<uint32_t>(lastx_);
    const uint32_t wordCount = rowWords_;
    std::memset(words, 0, sizeof(uint64_t) * wordCount);
    uint64_t n = pa_;
    if ((n & 1) != 0) runs[n++] = 0;
    uint32_t x = 0;
    for (uint64_t i = 0; i < n; i += 2) {
      uint32_t run = runs[i];  // white
      if (run > width - x) run = runs[i] = width - x;
      x += run;
      run = runs[i + 1];  // black
      if (run > width - x) run = runs[i + 1] = width - x;
      if (run != 0) SetBits(words, x, x + run);
      x += run;
    }
    uint8_t* const row = row_.data();
    for (uint32_t w = 0; w < wordCount; ++w) {
      const uint64_t bigEndian = __builtin_bswap64(words[w]);
      std::memcpy(row + 8 * static_cast<size_t>(w), &bigEndian, 8);
    }
  }

  // Sets pixels [start, stop), start < stop.
  static void SetBits(uint64_t* words, uint32_t start, uint32_t stop) {
    const uint32_t first = start >> 6;
    const uint32_t last = (stop - 1) >> 6;
    const uint64_t head = ~uint64_t{0} >> (start & 63);
    const uint64_t tail = ~uint64_t{0} << (63 - ((stop - 1) & 63));
    if (first == last) {
      words[first] |= head & tail;
      return;
    }
    words[first] |= head;
    for (uint32_t w = first + 1; w < last; ++w) words[w] = ~uint64_t{0};
    words[last] |= tail;
  }

  BitReader reader_;
  const Coding coding_;
  const bool byteAlignedRows_;
  const int64_t lastx_;      // row width, pixels
  const uint32_t rowBytes_;
  const uint32_t rowWords_;  // 64-pixel words of a row
  const uint64_t capacity_;  // most runs one row may hold
  std::vector<uint8_t> row_;  // the row's bytes, rounded up to whole words
  std::vector<uint64_t> words_;
  std::vector<uint32_t> runsA_, runsB_;  // the two run lists, swapped after each row
  uint32_t* cur_ = nullptr;  // runs of the row being decoded, pixels
  uint32_t* ref_ = nullptr;  // runs of the reference line, closed by a zero run
  // 64-bit, as the reader's counters, so that run stores cannot alias them.
  uint64_t pa_ = 0;          // runs in cur_
  uint64_t pb_ = 0;          // runs of ref_ summed into b1_
  int64_t a0_ = 0;           // pixels; may run past lastx_ inside a damaged row
  int64_t pending_ = 0;      // pixels of the open run already in a0_
  int64_t b1_ = 0;           // pixels
  uint32_t rowPos_ = 0;      // bytes of row_ already handed out
  uint64_t rowIndex_ = 0;    // rows decoded since the start
  bool rowFailed_ = false;
  bool ended_ = false;       // no row can follow (data used up, or T.6 end of block)
  bool eolSeen_ = false;     // an EOL inside the last row took its zeros, not its final one
  bool noEol_ = false;       // T.4 strip coded without EOLs
};

}  // namespace

HostFile* CreateCcittStream(const DecoderParams& params) {
  if (params.source == nullptr || params.method != kDecoderMethodCcitt || params.width == 0) return nullptr;
  Coding coding;
  if ((params.flags & kCcittFlagT6) != 0 || params.k == 0xFFFFFFFFu) coding = Coding::T6;
  else if ((params.flags & kCcittFlagModifiedHuffman) != 0) coding = Coding::ModifiedHuffman;
  else coding = (params.k & 1) != 0 ? Coding::T4TwoD : Coding::T4OneD;
  auto* decoder = new CcittDecoder(params, coding);
  if (!decoder->Restart()) {
    delete decoder;
    return nullptr;
  }
  return WrapSequentialDecoder(decoder);
}

}  // namespace refhost

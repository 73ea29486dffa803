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
// The decoder keeps one row of state between rows: the changing elements of
// the previous row (the reference line of two-dimensional coding). Positions
// are pixels from the start of the row; a row is a list of changing elements
// (the pixel where the colour flips, white first), and `lastx` (the width)
// ends every row.
//
// Damage is settled as the common reference decoder settles it, row by row:
// - a bad code, an EOL inside a row or a run past the row end completes the
//   row: runs that end past the row end are dropped and the rest of the row
//   is white (an EOL or extension code inside a two-dimensional row instead
//   continues the current colour to the end);
// - data that ends inside a row completes the row the same way (a last code
//   may be finished with zero bits);
// - a row for which no data is left, a T.4 row whose EOL is never found, or
//   a row with more changing elements than its width allows cannot be
//   decoded: it reads as zeros and the read fails with kDecoderRowFailed.
//   After the end of the data every further row fails without delivering
//   bytes, so that a seek far past the data costs nothing.
// T.4 data is synchronised on the EOL that starts each row, skipping any
// bits before it; a strip whose first row has no EOL is read as rows coded
// back to back (an EOL that does appear is then skipped).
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

// Most-significant-first bit reader over the source. `acc_` holds `avail_`
// bits at its top; the bits below them are always zero, which is what lets a
// peek past the end of the data read as zero padding.
class BitReader {
 public:
  BitReader(HostFile* source, bool lsbFirst) : source_(source), lsbFirst_(lsbFirst), input_(kInputBytes) {}

  bool Rewind() {
    acc_ = 0;
    avail_ = 0;
    consumed_ = 0;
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
    consumed_ += static_cast<uint64_t>(n);
  }

  // Drops the bits up to the next byte boundary of the data.
  void AlignToByte() {
    int n = static_cast<int>((8 - (consumed_ & 7)) & 7);
    if (n == 0) return;
    if (avail_ < n) Refill();
    Skip(std::min(n, avail_));
  }

  // True when no bit of the data is left (or the padding allowance is spent).
  bool AtEnd() {
    if (avail_ == 0) Refill();
    return avail_ == 0 || padEvents_ > kMaxPadEvents;
  }

 private:
  void Refill() {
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
    }
  }

  HostFile* source_;
  bool lsbFirst_;
  std::vector<uint8_t> input_;
  uint32_t next_ = 0, end_ = 0;  // unread part of input_
  uint64_t acc_ = 0;
  int avail_ = 0;                // valid bits at the top of acc_
  uint64_t consumed_ = 0;        // bits consumed since the start of the strip
  bool exhausted_ = false;       // the source has nothing more
  int padEvents_ = 0;
};

enum class Coding { ModifiedHuffman, T4OneD, T4TwoD, T6 };

enum class RowEnd {
  Complete,   // the row reached its width
  Damaged,    // bad code, EOL, or the end of the data inside the row: cleaned up
  Failed      // the row cannot be decoded
};

class CcittDecoder final : public SequentialDecoder {
 public:
  CcittDecoder(const DecoderParams& p, Coding coding)
      : reader_(p.source, (p.flags & kCcittFlagLsbFirst) != 0),
        coding_(coding),
        byteAlignedRows_((p.flags & kCcittFlagByteAlignedRows) != 0),
        lastx_(p.width),
        rowBytes_((static_cast<uint32_t>(p.width) + 7) / 8),
        capacity_(2 * static_cast<uint32_t>(p.width) + 8),
        row_(rowBytes_),
        cur_(capacity_ + 8),
        ref_(capacity_ + 8) {}

  bool Restart() override {
    rowPos_ = rowBytes_;
    rowFailed_ = false;
    ended_ = false;
    eolPending_ = false;
    noEol_ = false;
    rowIndex_ = 0;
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
      if (ended_ && rowFailed_) {
        *status = kDecoderRowFailed;
        rowPos_ = rowBytes_;
        return 0;
      }
    }
    const uint32_t n = std::min(length, rowBytes_ - rowPos_);
    std::memcpy(out, row_.data() + rowPos_, n);
    rowPos_ += n;
    if (rowFailed_) *status = kDecoderRowFailed;
    return n;
  }

 private:
  // ---- rows -----------------------------------------------------------------

  void DecodeRow() {
    rowFailed_ = false;
    RowEnd end = RowEnd::Failed;
    switch (coding_) {
      case Coding::ModifiedHuffman:
        end = reader_.AtEnd() ? RowEnd::Failed : DecodeOneDimensional();
        break;
      case Coding::T4OneD:
      case Coding::T4TwoD:
        end = DecodeT4Row();
        break;
      case Coding::T6:
        end = reader_.AtEnd() ? RowEnd::Failed : DecodeTwoDimensional();
        break;
    }
    if (byteAlignedRows_) reader_.AlignToByte();
    ++rowIndex_;
    if (end == RowEnd::Failed) {
      if (reader_.AtEnd()) ended_ = true;
      rowFailed_ = true;
      std::memset(row_.data(), 0, rowBytes_);
      SetWhiteReference();
      return;
    }
    FillRow();
    // The row just decoded is the reference line of the next one.
    std::swap(cur_, ref_);
    refCount_ = curCount_;
    for (int i = 0; i < 4; ++i) ref_[1 + refCount_ + i] = lastx_;
  }

  RowEnd DecodeT4Row() {
    if (rowIndex_ == 0) {
      // A strip that does not open with an EOL has none: its rows follow
      // each other directly.
      uint32_t v = 0;
      if (!reader_.Peek(11, &v)) return RowEnd::Failed;
      noEol_ = v != 0;
    }
    if (!SyncOnEol()) return RowEnd::Failed;
    if (coding_ == Coding::T4OneD) return DecodeOneDimensional();
    uint32_t tag = 0;
    if (!reader_.Peek(1, &tag)) return RowEnd::Failed;
    reader_.Skip(1);
    return tag != 0 ? DecodeOneDimensional() : DecodeTwoDimensional();
  }

  // Finds and consumes the EOL before a T.4 row: eleven or more zeros and a
  // one. Without a pending EOL start, bits before it are skipped one at a
  // time (junk after a damaged row). False when the data ends first.
  bool SyncOnEol() {
    uint32_t v = 0;
    if (noEol_) {
      if (!reader_.Peek(11, &v)) return false;
      if (v != 0 && !eolPending_) return true;  // no EOL here: the row starts now
    } else if (!eolPending_) {
      for (;;) {
        if (!reader_.Peek(11, &v)) return false;
        if (v == 0) break;
        reader_.Skip(1);
      }
    }
    eolPending_ = false;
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

  // Reads one run of the given colour (make-up codes, then a terminating
  // code) and adds it to a0_. Returns the kind of the code that ended it:
  // Terminating, Eol, or Invalid (also for the end of the data).
  RunKind ReadRun(bool black) {
    const RunCode* table = black ? ccitt::kBlackCodes.data() : ccitt::kWhiteCodes.data();
    const int bits = black ? ccitt::kBlackLookupBits : ccitt::kWhiteLookupBits;
    for (;;) {
      uint32_t v = 0;
      if (!reader_.Peek(bits, &v)) return RunKind::Invalid;
      const RunCode& c = table[v];
      switch (c.kind) {
        case RunKind::MakeUp:
          reader_.Skip(c.bits);
          a0_ += c.run;
          break;
        case RunKind::Terminating:
          reader_.Skip(c.bits);
          a0_ += c.run;
          return RunKind::Terminating;
        case RunKind::Eol:
          reader_.Skip(c.bits);
          return RunKind::Eol;
        case RunKind::Invalid:
          return RunKind::Invalid;
      }
    }
  }

  void StartRow() {
    a0_ = 0;
    curCount_ = 0;
  }

  // Records a colour change at a0_; false when the row has no room left.
  bool Emit() {
    if (curCount_ >= capacity_) return false;
    cur_[1 + curCount_++] = static_cast<uint32_t>(std::min<int64_t>(a0_, int64_t{lastx_} + 1));
    return true;
  }

  uint32_t LastChange() const { return curCount_ == 0 ? 0 : cur_[curCount_]; }

  // Runs alternate white, black, ... from the start of the row.
  RowEnd DecodeOneDimensional() {
    StartRow();
    for (;;) {
      RunKind k = ReadRun(false);
      if (k != RunKind::Terminating) return EndDamaged(k);
      if (!Emit()) return RowEnd::Failed;
      if (a0_ >= lastx_) break;
      k = ReadRun(true);
      if (k != RunKind::Terminating) return EndDamaged(k);
      if (!Emit()) return RowEnd::Failed;
      if (a0_ >= lastx_) break;
      // A zero white run and a zero black run change nothing: drop the pair,
      // so that garbage cannot fill the change list.
      if (curCount_ >= 2 && cur_[curCount_] == cur_[curCount_ - 1] && cur_[curCount_ - 1] == cur_[curCount_ - 2])
        curCount_ -= 2;
    }
    return CleanUp() ? RowEnd::Complete : RowEnd::Failed;
  }

  RowEnd EndDamaged(RunKind k) {
    if (k == RunKind::Eol) eolPending_ = true;
    return CleanUp() ? RowEnd::Damaged : RowEnd::Failed;
  }

  // The two-dimensional row against the reference line ref_. ref_[0] is a
  // virtual change at 0 (reached when a VL code steps back from the first
  // change), ref_[1 .. refCount_] the changes of the reference line, then
  // four entries of lastx_. Index j of b1 is odd exactly when b1 is a
  // white-to-black change.
  RowEnd DecodeTwoDimensional() {
    StartRow();
    uint32_t j = 1;
    const uint32_t jMax = refCount_ + 2;  // keeps ref_[j + 1] inside the padding
    auto findB1 = [&]() {
      if (curCount_ != 0)
        while (ref_[j] <= a0_ && ref_[j] < lastx_) j += 2;
    };
    while (a0_ < lastx_) {
      uint32_t v = 0;
      if (!reader_.Peek(ccitt::kModeLookupBits, &v)) return CleanUp() ? RowEnd::Damaged : RowEnd::Failed;
      const ModeCode& m = ccitt::kModeCodes[v];
      reader_.Skip(m.bits);
      switch (m.mode) {
        case Mode::Pass: {
          findB1();
          const uint32_t b2 = ref_[j + 1];
          if (b2 > a0_) a0_ = b2;
          j += 2;
          break;
        }
        case Mode::Vertical: {
          findB1();
          const int64_t a1 = int64_t{ref_[j]} + m.delta;
          if (a1 < a0_) return CleanUp() ? RowEnd::Damaged : RowEnd::Failed;
          a0_ = a1;
          if (!Emit()) return RowEnd::Failed;
          if (m.delta >= 0) ++j;
          else --j;
          break;
        }
        case Mode::Horizontal: {
          const bool black = (curCount_ & 1) != 0;
          RunKind k = ReadRun(black);
          if (k == RunKind::Terminating) {
            if (!Emit()) return RowEnd::Failed;
            k = ReadRun(!black);
          }
          if (k != RunKind::Terminating) return CleanUp() ? RowEnd::Damaged : RowEnd::Failed;
          if (!Emit()) return RowEnd::Failed;
          break;
        }
        case Mode::Eol: {
          // Eleven zeros in all (the four after the mode code are taken
          // whatever they are); the colour at a0 runs to the end of the row.
          uint32_t rest = 0;
          if (reader_.Peek(4, &rest)) reader_.Skip(4);
          if (coding_ == Coding::T6) {
            // The end-of-block mark: no row follows.
            ended_ = true;
            if (a0_ == 0 && curCount_ == 0) return RowEnd::Failed;
          } else {
            eolPending_ = true;
          }
          a0_ = lastx_;
          return CleanUp() ? RowEnd::Damaged : RowEnd::Failed;
        }
        case Mode::Extension:
          a0_ = lastx_;
          return CleanUp() ? RowEnd::Damaged : RowEnd::Failed;
        case Mode::Invalid:
          return CleanUp() ? RowEnd::Damaged : RowEnd::Failed;
      }
      if (j > jMax) j -= 2 * ((j - jMax + 1) / 2);
    }
    return CleanUp() ? RowEnd::Complete : RowEnd::Failed;
  }

  // Settles the end of a row: a pending run (make-up or pass codes not yet
  // ended by a change) becomes a run; changes past the row end are dropped;
  // a row that stops short is completed with white.
  bool CleanUp() {
    if (std::min<int64_t>(a0_, int64_t{lastx_} + 1) > LastChange() && !Emit()) return false;
    while (curCount_ != 0 && cur_[curCount_] > lastx_) --curCount_;
    const uint32_t end = LastChange();
    if (end < lastx_ && (curCount_ & 1) != 0) {
      // The colour after the last change is black: end it there.
      cur_[1 + curCount_++] = end;
    }
    return true;
  }

  void SetWhiteReference() {
    refCount_ = 0;
    ref_[0] = 0;
    for (int i = 0; i < 4; ++i) ref_[1 + i] = lastx_;
    cur_[0] = 0;
  }

  // Paints the changes of cur_ into row_: black from every odd-numbered
  // change to the next one.
  void FillRow() {
    uint8_t* row = row_.data();
    std::memset(row, 0, rowBytes_);
    for (uint32_t i = 1; i <= curCount_; i += 2) {
      const uint32_t start = cur_[i];
      const uint32_t stop = i + 1 <= curCount_ ? cur_[i + 1] : lastx_;
      SetBits(row, start, std::min(stop, lastx_));
    }
  }

  static void SetBits(uint8_t* row, uint32_t start, uint32_t stop) {
    if (start >= stop) return;
    uint32_t first = start >> 3;
    const uint32_t last = (stop - 1) >> 3;
    const uint8_t headMask = static_cast<uint8_t>(0xFFu >> (start & 7));
    const uint8_t tailMask = static_cast<uint8_t>(0xFFu << (7 - ((stop - 1) & 7)));
    if (first == last) {
      row[first] |= headMask & tailMask;
      return;
    }
    row[first++] |= headMask;
    if (last > first) std::memset(row + first, 0xFF, last - first);
    row[last] |= tailMask;
  }

  BitReader reader_;
  const Coding coding_;
  const bool byteAlignedRows_;
  const uint32_t lastx_;     // row width, pixels
  const uint32_t rowBytes_;
  const uint32_t capacity_;  // most changes one row may hold
  std::vector<uint8_t> row_;
  std::vector<uint32_t> cur_;  // changes of the row being decoded, from index 1
  std::vector<uint32_t> ref_;  // changes of the reference line, from index 1
  uint32_t curCount_ = 0;
  uint32_t refCount_ = 0;
  int64_t a0_ = 0;             // pixels; may run past lastx_ inside a damaged row
  uint32_t rowPos_ = 0;        // bytes of row_ already handed out
  uint64_t rowIndex_ = 0;      // rows decoded since the start
  bool rowFailed_ = false;
  bool ended_ = false;         // no row can follow (data used up, or T.6 end of block)
  bool eolPending_ = false;    // an EOL's zeros were consumed, its final one is not
  bool noEol_ = false;         // T.4 strip coded without EOLs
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

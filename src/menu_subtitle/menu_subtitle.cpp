/*
 * Turns spoken text into a label of limited width on a status item and runs the clock that ticks
 * the page. update creates or removes the item, starts or stops the clock and draws plain text,
 * while highlight redraws the label around a range. Both draw through render, which normalises the
 * text, cuts the window and hands the host the label with the whole text as tooltip. state_ is set
 * while the item exists, so highlight and tick do nothing without it. An in-flight flag shared
 * with the completion callback keeps evaluations from piling up.
 */
#include "menu_subtitle/menu_subtitle.h"

#include <cstdint>
#include <vector>

#include "support/utf8.h"

namespace menu_subtitle {
namespace {

struct CodePoint {
  std::uint32_t value;
  std::size_t offset;  // byte offset in the text
  std::size_t length;  // bytes
};

// Decodes well-formed UTF-8; an ill-formed byte stands for itself as U+FFFD of one byte.
std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> points;
  for (std::size_t at = 0; at < text.size();) {
    auto lead = static_cast<unsigned char>(text[at]);
    // The high bits of the lead byte give the length. A stray continuation byte falls through to 1
    // and then fails the validity check below.
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xe0) == 0xc0 ? 2
                         : (lead & 0xf0) == 0xe0 ? 3
                         : (lead & 0xf8) == 0xf0 ? 4
                                                 : 1;
    // Only one byte is skipped after a failure, so a good character behind a broken lead survives:
    // E6 41 gives U+FFFD and then "A".
    if (at + length > text.size() || !support::is_valid_utf8(text.substr(at, length))) {
      points.push_back({0xfffd, at, 1});
      ++at;
      continue;
    }
    // The mask keeps the payload bits of the lead: for E6 B1 89 it is 0x0f, leaving 6, and the two
    // continuation bytes make that 0x1b1 and then 0x6c49.
    std::uint32_t value = length == 1 ? lead : lead & (0xff >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
    points.push_back({value, at, length});
    at += length;
  }
  return points;
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Columns a character takes in the label: two for East Asian wide and full-width characters and
// emoji, none for combining marks and zero-width characters, one otherwise.
std::size_t columns(std::uint32_t c) {
  if ((c >= 0x0300 && c <= 0x036f) || (c >= 0x200b && c <= 0x200f) || (c >= 0xfe00 && c <= 0xfe0f)) return 0;
  if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3) ||
      (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
      (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1faff) || (c >= 0x20000 && c <= 0x3fffd))
    return 2;
  return 1;
}

std::size_t utf16_units(std::uint32_t c) { return c >= 0x10000 ? 2 : 1; }

}  // namespace

// Ill-formed bytes are copied through unchanged. Byte offsets can shift, since U+3000 shrinks from
// three bytes to one.
std::string normalize_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto &point : decode(text)) {
    if (is_white_space(point.value))
      out.push_back(' ');
    else
      out.append(text.substr(point.offset, point.length));
  }
  return out;
}

std::string visible_window(std::string_view text, std::optional<std::pair<std::size_t, std::size_t>> range) {
  auto points = decode(text);
  std::size_t first_column = 0;
  if (range) {
    // Columns before the range (A) and up to its end (B), counted over UTF-16 units as the
    // page's ranges are; the window is centred on the middle of [A, B].
    auto [start, length] = *range;
    std::size_t units = 0, before = 0, through = 0;
    for (const auto &point : points) {
      if (units < start) before += columns(point.value);
      if (units < start + length) through += columns(point.value);
      units += utf16_units(point.value);
    }
    std::size_t middle2 = before + through;  // twice the middle column
    // Doubling avoids a fraction: a range over columns 30 to 34 gives 64, so the window starts at
    // (64 - 20) / 2 = 22 and ends at 42, around column 32. Near the start of the text it stays at
    // 0.
    first_column = middle2 > kVisibleColumns ? (middle2 - kVisibleColumns) / 2 : 0;
  }
  std::size_t last_column = first_column + kVisibleColumns;
  std::string out;
  std::size_t column = 0;
  for (const auto &point : points) {
    std::size_t width = columns(point.value);
    // A wide character cut by either edge is left out whole, so the label may be a column short.
    if (column >= first_column && column + width <= last_column) out.append(text.substr(point.offset, point.length));
    column += width;
    // The test is not >=, so that combining marks sitting exactly at last_column still join the
    // last character shown.
    if (column > last_column) break;
  }
  return out;
}

Subtitle::~Subtitle() {
  if (state_) {
    set_clock(false);
    host_.remove_item();
  }
}

// Calls the host only on a change, so update may repeat it freely. It needs state_, hence it runs
// before the state is reset.
void Subtitle::set_clock(bool on) {
  if (!state_ || state_->clock == on) return;
  state_->clock = on;
  if (on)
    host_.start_clock();
  else
    host_.stop_clock();
}

void Subtitle::update(bool enabled, bool paused, std::string_view text) {
  if (!enabled) {
    if (state_) {
      set_clock(false);
      host_.remove_item();
      state_.reset();
    }
    return;
  }
  bool blank = support::trim_ascii(normalize_space(text)).empty();
  if (!state_) {
    if (blank) return;
    host_.create_item(kGuideText);
    state_.emplace();
  }
  state_->paused = paused;
  set_clock(!paused);
  // Comparing with the last text given to update, not the last one drawn, lets a repeated update
  // leave a highlight's window alone. Blank text keeps the old label.
  if (blank || text == state_->text) return;
  state_->text = std::string(text);
  // highlight also sets rendered, so text it has already drawn does not jump back to its
  // beginning.
  bool changed = normalize_space(text) != normalize_space(state_->rendered);
  state_->rendered = std::string(text);
  if (changed) render(text, std::nullopt);
}

void Subtitle::highlight(std::string_view text, std::size_t start, std::size_t length) {
  if (!running()) return;
  std::size_t units = support::utf16_length(text);
  if (start >= units || length == 0) return;
  // A range running past the end is clipped: with 10 units, start 8 and length 5 become length 2.
  render(text, std::pair{start, std::min(units - start, length)});
  state_->rendered = std::string(text);
}

void Subtitle::render(std::string_view text, std::optional<std::pair<std::size_t, std::size_t>> range) {
  std::string normalized = normalize_space(text);
  host_.set_label(visible_window(normalized, range), normalized);
}

void Subtitle::tick() {
  // running() comes first so that a paused tick does not set the flag; exchange returns the old
  // value, so a tick during an evaluation is dropped.
  if (!running() || in_flight_->exchange(true)) return;
  auto flag = in_flight_;
  // The callback holds the shared flag and not this, so it can outlive the object. If nothing
  // started, the flag is cleared here, or later ticks would all be dropped.
  if (!host_.evaluate_in_main(kAudioClockScript, [flag] { flag->store(false); })) flag->store(false);
}

void Subtitle::click() { host_.bring_main_forward(); }

}  // namespace menu_subtitle

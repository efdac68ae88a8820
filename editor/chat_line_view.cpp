/*
 * Shows a bounded list of coloured text lines, wrapped to the view's width, with scrolling, mouse
 * selection and copying. Each line is measured once when it is added; its glyph edges are kept, so
 * a new width needs only a new wrap. Rows all have one height, and a running sum of rows per line
 * turns a pixel position into a line and back. Changes to the lines end in changed(), which marks
 * that sum stale before anything reads it. Selection ends are held as line id and character index,
 * so they survive the removal of older lines.
 */
#include "editor/chat_line_view.h"

#include <algorithm>
#include <cmath>

#include "ui/ui_font.h"

namespace sorvane
{
namespace
{
constexpr int kPad = 4;
constexpr int kRowHeight = 17;
constexpr int kScrollBarWidth = 8;
constexpr float kWheelPixels = 120.0f;

bool isBlank(juce::juce_wchar c) { return c == ' ' || c == '\t'; }

// Scripts written without blanks between words: a row may end anywhere
// next to one of their characters.
bool breaksAnywhere(juce::juce_wchar c)
{
  // Applies to the characters on both sides of a gap, so a Latin word next to a Chinese character
  // may be parted from it.
  return (c >= 0x2e80 && c <= 0x9fff) || (c >= 0xac00 && c <= 0xd7af) || (c >= 0xf900 && c <= 0xfaff) ||
         (c >= 0xff00 && c <= 0xffef) || (c >= 0x1f000 && c <= 0x1faff) || (c >= 0x20000 && c <= 0x3ffff);
}
} // namespace

// A cut line holds kMaxChatLineChars characters plus the ellipsis, so it is one longer than the
// limit.
juce::String cutChatLine(const juce::String& line)
{
  if (line.length() <= kMaxChatLineChars) return line;
  return line.substring(0, kMaxChatLineChars) + juce::String::fromUTF8("…");
}

// Returns the index of the first character of each row, starting with 0 even for empty text. xs
// holds the left edge of each character and, last, the right end, all measured along the unwrapped
// line. Example: "ab cd" with 10 px per character and width 35 breaks at k = 3, since 40 > 35 and
// the blank before it set lastBreak to 3; the result is {0, 3}.
std::vector<int> wrapChatLine(const juce::String& text, const std::vector<float>& xs, float width)
{
  std::vector<int> rows{0};
  const int n = (int) xs.size() - 1;
  if (n <= 0) return rows;
  std::vector<juce::juce_wchar> chars;
  chars.reserve((size_t) n);
  // Exactly n characters are needed for the indexing below, so surplus text is ignored and a
  // shortfall is filled with blanks.
  for (auto t = text.getCharPointer(); !t.isEmpty() && (int) chars.size() < n;) chars.push_back(t.getAndAdvance());
  while ((int) chars.size() < n) chars.push_back(' ');

  int start = 0, lastBreak = -1;
  for (int k = 0; k < n; ++k)
  {
    if (k > start && (isBlank(chars[(size_t) k - 1]) || breaksAnywhere(chars[(size_t) k - 1]) ||
                      breaksAnywhere(chars[(size_t) k])))
      lastBreak = k;
    // Blanks may hang over the edge; anything else starts a new row.
    if (isBlank(chars[(size_t) k]) || xs[(size_t) k + 1] - xs[(size_t) start] <= width || k == start) continue;
    // Without a break in the row, the character that did not fit starts the next one. A row's
    // first character is accepted however wide it is, so start grows every time and the loop ends.
    start = lastBreak > start ? lastBreak : k;
    rows.push_back(start);
    lastBreak = -1;
    k = start - 1; // measure again from the row's start
  }
  return rows;
}

ChatLineView::ChatLineView() : font(uiFont(13.0f, false))
{
  setWantsKeyboardFocus(true);
  // Promises that paint() covers the whole area, which its fillAll does first.
  setOpaque(true);
  scrollBar.setAutoHide(false);
  scrollBar.addListener(this);
  addAndMakeVisible(scrollBar);
}

ChatLineView::~ChatLineView() { scrollBar.removeListener(this); }

// At least 1, so that a view without a size yet still has a positive wrap width. A 200 px wide
// view leaves 184 for text.
float ChatLineView::textWidth() const { return (float) std::max(1, getWidth() - kPad * 2 - kScrollBarWidth); }

// Takes the next id, so the result has to go to the back of lines at once: indexOfLine relies on
// ids without gaps. Neither clear() nor setLines() restarts the count.
ChatLineView::Stored ChatLineView::makeLine(const juce::String& text, juce::Colour colour)
{
  Stored s;
  s.text = cutChatLine(text);
  s.colour = colour;
  s.id = nextId++;
  juce::Array<int> glyphs;
  juce::Array<float> xs;
  font.getGlyphPositions(s.text, glyphs, xs);
  s.xs.assign(xs.begin(), xs.end());
  // Keeps xs.back() and xs.size() - 1 valid for an empty line, which still takes one row.
  if (s.xs.empty()) s.xs.push_back(0.0f);
  wrap(s);
  return s;
}

void ChatLineView::wrap(Stored& line) const { line.rowStarts = wrapChatLine(line.text, line.xs, textWidth()); }

// The dirty mark has to come first, as updateScrollBar() reads the content height. The callback
// runs last, when rows and view position agree again.
void ChatLineView::changed()
{
  prefixDirty = true;
  updateScrollBar();
  repaint();
  if (onLinesChanged) onLinesChanged();
}

void ChatLineView::trimToMax()
{
  int removedRows = 0;
  // At least one line stays, so lines.front() is valid for the marks moved below.
  while ((int) lines.size() > std::max(1, maxLines))
  {
    removedRows += (int) lines.front().rowStarts.size();
    const int64_t gone = lines.front().id;
    lines.pop_front();
    // A selection end in a line that went moves to the first line left.
    for (Mark* m : {&anchor, &caret})
      if (m->lineId == gone) *m = {lines.front().id, 0};
  }
  // Both ends may have landed on the same spot, which leaves nothing selected.
  if (anchor.lineId >= 0 && anchor.lineId == caret.lineId && anchor.index == caret.index) clearSelection();
  // Moves the view up by what was removed so the visible text stands still: a line of 3 rows takes
  // 51 px off.
  viewY = std::max(0, viewY - removedRows * kRowHeight);
}

void ChatLineView::appendLine(const juce::String& text, juce::Colour colour)
{
  lines.push_back(makeLine(text, colour));
  trimToMax();
  changed();
}

void ChatLineView::setLines(const std::vector<Line>& newLines)
{
  lines.clear();
  clearSelection();
  // Only the newest lines are measured: of 5 lines with a maximum of 3, the first 2 are skipped.
  const size_t first = newLines.size() > (size_t) maxLines ? newLines.size() - (size_t) maxLines : 0;
  for (size_t i = first; i < newLines.size(); ++i) lines.push_back(makeLine(newLines[i].text, newLines[i].colour));
  viewY = 0;
  changed();
}

void ChatLineView::clear()
{
  lines.clear();
  clearSelection();
  viewY = 0;
  changed();
}

juce::String ChatLineView::getText() const
{
  juce::String out;
  for (size_t i = 0; i < lines.size(); ++i)
  {
    if (i > 0) out << "\n";
    out << lines[i].text;
  }
  return out;
}

// prefixRows[i] is the number of rows before line i and the last entry is the total: lines of 1, 3
// and 2 rows give {0, 1, 4, 6}.
void ChatLineView::updatePrefix()
{
  if (!prefixDirty) return;
  prefixRows.assign(lines.size() + 1, 0);
  for (size_t i = 0; i < lines.size(); ++i) prefixRows[i + 1] = prefixRows[i] + (int) lines[i].rowStarts.size();
  prefixDirty = false;
}

int ChatLineView::getContentHeight()
{
  updatePrefix();
  return kPad * 2 + prefixRows.back() * kRowHeight;
}

// Being const, this cannot refresh the prefix sums and adds up the rows itself while they are
// stale. Content shorter than the view gives 0.
int ChatLineView::maxViewPosition() const
{
  int rows = 0;
  if (!prefixDirty && !prefixRows.empty())
    rows = prefixRows.back();
  else
    for (const auto& l : lines) rows += (int) l.rowStarts.size();
  return std::max(0, kPad * 2 + rows * kRowHeight - getHeight());
}

void ChatLineView::setViewPosition(int y)
{
  const int clamped = juce::jlimit(0, maxViewPosition(), y);
  if (clamped == viewY) return;
  viewY = clamped;
  updateScrollBar();
  repaint();
}

void ChatLineView::scrollToEnd() { setViewPosition(maxViewPosition()); }

void ChatLineView::updateScrollBar()
{
  // Content or height may have shrunk since viewY was set, so it is clamped again before the bar
  // shows it.
  viewY = juce::jlimit(0, maxViewPosition(), viewY);
  // No notification, or the bar would call back into scrollBarMoved().
  scrollBar.setRangeLimits(0.0, (double) std::max(getContentHeight(), getHeight()), juce::dontSendNotification);
  scrollBar.setCurrentRange((double) viewY, (double) getHeight(), juce::dontSendNotification);
}

void ChatLineView::scrollBarMoved(juce::ScrollBar*, double newRangeStart)
{
  const int y = juce::roundToInt(newRangeStart);
  if (y == viewY) return;
  viewY = juce::jlimit(0, maxViewPosition(), y);
  repaint();
}

void ChatLineView::resized()
{
  scrollBar.setBounds(getWidth() - kScrollBarWidth, 0, kScrollBarWidth, getHeight());
  // Asked before the wrap below changes the row count, so a view that was at the end can be put
  // back there.
  const bool atEnd = isScrolledToEnd();
  if (!juce::approximatelyEqual(wrapWidth, textWidth()))
  {
    wrapWidth = textWidth();
    for (auto& l : lines) wrap(l);
    prefixDirty = true;
  }
  if (atEnd) viewY = maxViewPosition();
  updateScrollBar();
}

int ChatLineView::lineAtViewY(int y)
{
  updatePrefix();
  const int row = std::max(0, viewY + y - kPad) / kRowHeight;
  if (row >= prefixRows.back()) return -1;
  return (int) (std::upper_bound(prefixRows.begin(), prefixRows.end(), row) - prefixRows.begin()) - 1;
}

int ChatLineView::indexOfLine(int64_t id) const
{
  if (lines.empty() || id < lines.front().id || id > lines.back().id) return -1;
  return (int) (id - lines.front().id); // ids are consecutive
}

void ChatLineView::setSelection(int startLine, int startChar, int endLine, int endChar)
{
  if (lines.empty()) return;
  auto mark = [this](int line, int index) {
    const auto& l = lines[(size_t) juce::jlimit(0, (int) lines.size() - 1, line)];
    // The largest index is the position after the last character.
    return Mark{l.id, juce::jlimit(0, (int) l.xs.size() - 1, index)};
  };
  anchor = mark(startLine, startChar);
  caret = mark(endLine, endChar);
  repaint();
}

void ChatLineView::selectAll()
{
  if (lines.empty()) return;
  setSelection(0, 0, (int) lines.size() - 1, (int) lines.back().xs.size() - 1);
}

void ChatLineView::clearSelection()
{
  anchor = caret = Mark{};
  repaint();
}

bool ChatLineView::hasSelection() const
{
  return anchor.lineId >= 0 && indexOfLine(anchor.lineId) >= 0 && indexOfLine(caret.lineId) >= 0 &&
         (anchor.lineId != caret.lineId || anchor.index != caret.index);
}

juce::String ChatLineView::getSelectedText() const
{
  // Also guards the loop below, since indexOfLine() gives -1 for a line that is gone.
  if (!hasSelection()) return {};
  Mark a = anchor, b = caret;
  // Puts copies in text order, so a backward drag works and the anchor stays where it began. From
  // index 2 of "world" back to index 3 of "hello" above it, the text is "lo", a line feed and
  // "wo".
  if (b.lineId < a.lineId || (b.lineId == a.lineId && b.index < a.index)) std::swap(a, b);
  juce::String out;
  for (int i = indexOfLine(a.lineId); i <= indexOfLine(b.lineId); ++i)
  {
    const auto& l = lines[(size_t) i];
    const int from = l.id == a.lineId ? a.index : 0;
    const int to = l.id == b.lineId ? b.index : l.text.length();
    if (l.id != a.lineId) out << "\n";
    out << l.text.substring(from, to);
  }
  return out;
}

ChatLineView::Mark ChatLineView::markAt(juce::Point<int> p)
{
  if (lines.empty()) return {};
  updatePrefix();
  // Clamped, so a point below the text picks the last row and one above the content the first.
  const int row = juce::jlimit(0, prefixRows.back() - 1, std::max(0, viewY + p.y - kPad) / kRowHeight);
  const int li = (int) (std::upper_bound(prefixRows.begin(), prefixRows.end(), row) - prefixRows.begin()) - 1;
  const auto& l = lines[(size_t) li];
  const int r = row - prefixRows[(size_t) li];
  const int start = l.rowStarts[(size_t) r];
  const int end = r + 1 < (int) l.rowStarts.size() ? l.rowStarts[(size_t) r + 1] : (int) l.xs.size() - 1;
  // The edges run along the unwrapped line, so the row's own start is added to the mouse position.
  const float x = (float) (p.x - kPad) + l.xs[(size_t) start];
  int index = start;
  while (index < end && (l.xs[(size_t) index] + l.xs[(size_t) index + 1]) * 0.5f < x) ++index;
  return {l.id, index};
}

void ChatLineView::mouseDown(const juce::MouseEvent& e)
{
  // A right click leaves the selection as it is.
  if (e.mods.isPopupMenu()) return;
  anchor = caret = markAt(e.getPosition());
  // keyPressed() gets the copy and select-all keys only with the focus.
  if (isShowing()) grabKeyboardFocus();
  repaint();
}

void ChatLineView::mouseDrag(const juce::MouseEvent& e)
{
  if (anchor.lineId < 0) return;
  caret = markAt(e.getPosition());
  // Each drag event beyond an edge scrolls by one row.
  if (e.y < 0) setViewPosition(viewY - kRowHeight);
  if (e.y > getHeight()) setViewPosition(viewY + kRowHeight);
  repaint();
}

void ChatLineView::mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
  setViewPosition(viewY - juce::roundToInt(wheel.deltaY * kWheelPixels));
}

bool ChatLineView::keyPressed(const juce::KeyPress& key)
{
  if (key == juce::KeyPress('c', juce::ModifierKeys::commandModifier, 0) ||
      key == juce::KeyPress(juce::KeyPress::insertKey, juce::ModifierKeys::ctrlModifier, 0))
  {
    if (hasSelection()) juce::SystemClipboard::copyTextToClipboard(getSelectedText());
    // The key counts as handled even when there was nothing to copy.
    return true;
  }
  if (key == juce::KeyPress('a', juce::ModifierKeys::commandModifier, 0))
  {
    selectAll();
    return true;
  }
  return false;
}

void ChatLineView::paint(juce::Graphics& g)
{
  g.fillAll(background);
  if (lines.empty()) return;
  updatePrefix();
  // Only rows touching the view are drawn. With viewY = 38 the first is (38 - 4) / 17 = 2, whose
  // top lands at 4 + 34 - 38 = 0.
  const int firstRow = std::max(0, (viewY - kPad) / kRowHeight);
  const int lastRow = std::min(prefixRows.back() - 1, (viewY + getHeight() - kPad) / kRowHeight);
  if (firstRow > lastRow) return;

  Mark a = anchor, b = caret;
  if (b.lineId < a.lineId || (b.lineId == a.lineId && b.index < a.index)) std::swap(a, b);
  const bool selecting = hasSelection();

  g.setFont(font);
  const float ascent = font.getAscent();
  // The search is needed for the first row only; after that li steps forward with the rows.
  int li = (int) (std::upper_bound(prefixRows.begin(), prefixRows.end(), firstRow) - prefixRows.begin()) - 1;
  for (int row = firstRow; row <= lastRow && li < (int) lines.size(); ++row)
  {
    while (row >= prefixRows[(size_t) li + 1]) ++li;
    const auto& l = lines[(size_t) li];
    const int r = row - prefixRows[(size_t) li];
    const int start = l.rowStarts[(size_t) r];
    const int end = r + 1 < (int) l.rowStarts.size() ? l.rowStarts[(size_t) r + 1] : (int) l.xs.size() - 1;
    const int top = kPad + row * kRowHeight - viewY;
    const float x0 = l.xs[(size_t) start];

    if (selecting && l.id >= a.lineId && l.id <= b.lineId)
    {
      // Clips the selection to this row: lines between the two ends are covered from start to end,
      // and an empty span draws nothing.
      const int from = std::max(start, l.id == a.lineId ? a.index : 0);
      const int to = std::min(end, l.id == b.lineId ? b.index : end);
      if (to > from)
      {
        g.setColour(selectionColour);
        g.fillRect(juce::Rectangle<float>((float) kPad + l.xs[(size_t) from] - x0, (float) top,
                                          l.xs[(size_t) to] - l.xs[(size_t) from], (float) kRowHeight));
      }
    }
    g.setColour(l.colour);
    // The y passed is the baseline: the font's height is centred in the row, then the ascent is
    // added.
    g.drawSingleLineText(l.text.substring(start, end), kPad, top + juce::roundToInt((kRowHeight - font.getHeight()) * 0.5f + ascent));
  }
}

} // namespace sorvane

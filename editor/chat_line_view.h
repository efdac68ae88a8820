#pragma once

// The chat panel's list of lines. Each line is stored once with its glyph
// positions and word-wrapped to the view's width; painting lays out only
// the rows in view, so a new line costs its own length, not the whole
// list's (a text editor lays out all of its text again for every insert).
// Lines longer than kMaxChatLineChars are shown cut with an ellipsis; the
// caller keeps the raw text. The mouse selects text across lines, Ctrl+C
// (Cmd+C) copies it and Ctrl+A selects all. Message thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

namespace sorvane
{
// Characters of one line shown before the cut.
inline constexpr int kMaxChatLineChars = 1000;

// `line` as shown: cut to kMaxChatLineChars characters plus "…" when longer.
juce::String cutChatLine(const juce::String& line);

// Row starts (character indices, the first 0) of a line whose glyph i ends
// at xs[i + 1], wrapped to `width`: after blanks, around CJK characters,
// and inside a word only when the word alone is wider than a row.
std::vector<int> wrapChatLine(const juce::String& text, const std::vector<float>& xs, float width);

class ChatLineView : public juce::Component, private juce::ScrollBar::Listener
{
public:
  ChatLineView();
  ~ChatLineView() override;

  struct Line
  {
    juce::String text;
    juce::Colour colour;
  };

  // Adds one line at the end (cut as above); past `maxLines` the oldest go.
  // The reading position stays on the same text when lines above it go.
  void appendLine(const juce::String& text, juce::Colour colour);
  // Replaces every line at once (the history replay).
  void setLines(const std::vector<Line>& newLines);
  void clear();
  void setMaxLines(int n) { maxLines = n; }

  int getNumLines() const { return (int) lines.size(); }
  const juce::String& getLineText(int index) const { return lines[(size_t) index].text; }
  juce::Colour getLineColour(int index) const { return lines[(size_t) index].colour; }
  // All lines joined by line feeds.
  juce::String getText() const;
  bool isEmpty() const { return lines.empty(); }

  // ---- scrolling (pixels from the top of the content) ----
  int getViewPosition() const { return viewY; }
  void setViewPosition(int y);
  void scrollToEnd();
  bool isScrolledToEnd() const { return viewY >= maxViewPosition(); }
  int getContentHeight();
  int maxViewPosition() const;
  // The index of the line drawn at view height y (-1 below the last).
  int lineAtViewY(int y);

  // ---- selection (line index, character index) ----
  void setSelection(int startLine, int startChar, int endLine, int endChar);
  void selectAll();
  void clearSelection();
  bool hasSelection() const;
  juce::String getSelectedText() const;

  // Called after each change of the lines (watchers such as tests).
  std::function<void()> onLinesChanged;

  juce::Colour background{0xff0b0e16};
  juce::Colour selectionColour{0x4df59e0b};

  void paint(juce::Graphics&) override;
  void resized() override;
  void mouseDown(const juce::MouseEvent&) override;
  void mouseDrag(const juce::MouseEvent&) override;
  void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
  bool keyPressed(const juce::KeyPress&) override;

  juce::ScrollBar scrollBar{true};

private:
  struct Stored
  {
    juce::String text;
    juce::Colour colour;
    int64_t id = 0;
    std::vector<float> xs;     // glyph ends, xs[0] = 0
    std::vector<int> rowStarts; // for wrapWidth
  };
  struct Mark
  {
    int64_t lineId = -1;
    int index = 0;
  };

  Stored makeLine(const juce::String& text, juce::Colour colour);
  void wrap(Stored& line) const;
  float textWidth() const;
  void trimToMax();
  void updatePrefix();
  void updateScrollBar();
  void scrollBarMoved(juce::ScrollBar*, double newRangeStart) override;
  int indexOfLine(int64_t id) const;
  Mark markAt(juce::Point<int> p);
  void changed();

  juce::Font font;
  std::deque<Stored> lines;
  std::vector<int> prefixRows; // rows above line i; size lines + 1
  bool prefixDirty = true;
  int64_t nextId = 0;
  int maxLines = 500;
  int viewY = 0;
  float wrapWidth = -1.0f;
  Mark anchor, caret;
};

} // namespace sorvane

// Stand-ins for the learn menus' pop-up and delayed calls: tests choose
// menu items and fire time-outs themselves.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mixer/midi_learn_menu.h"

namespace sorvane_test
{
// Captures the learn menus the controls open and the delayed calls they
// schedule; tests choose items and fire calls themselves.
struct LearnSeams
{
  struct Menu
  {
    juce::PopupMenu menu;
    juce::Point<int> at;
    std::function<void(int)> onResult;
  };
  struct Delayed
  {
    int ms;
    std::function<void()> fn;
  };

  LearnSeams()
  {
    sorvane::setLearnMenuSeams(
      {[this](const juce::PopupMenu& m, juce::Point<int> at, std::function<void(int)> cb) {
         menus.push_back({m, at, std::move(cb)});
       },
       [this](int ms, std::function<void()> fn) { delayed.push_back({ms, std::move(fn)}); }});
  }
  ~LearnSeams() { sorvane::setLearnMenuSeams({}); }

  // Item ids and texts of a captured menu.
  static std::vector<std::pair<int, juce::String>> items(const juce::PopupMenu& menu)
  {
    std::vector<std::pair<int, juce::String>> out;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
      out.emplace_back(it.getItem().itemID, it.getItem().text);
    return out;
  }
  // Chooses item in the last menu opened.
  void choose(int item)
  {
    ASSERT_FALSE(menus.empty());
    auto cb = menus.back().onResult;
    cb(item);
  }
  // Runs (and forgets) the n-th pending call of this delay, counting from 0.
  bool fire(int ms, int n = 0)
  {
    for (size_t i = 0; i < delayed.size(); ++i)
      if (delayed[i].ms == ms && n-- == 0)
      {
        auto fn = std::move(delayed[i].fn);
        delayed.erase(delayed.begin() + long(i));
        fn();
        return true;
      }
    return false;
  }
  int pending(int ms) const
  {
    int n = 0;
    for (const auto& d : delayed)
      n += d.ms == ms ? 1 : 0;
    return n;
  }

  std::vector<Menu> menus;
  std::vector<Delayed> delayed;
};

} // namespace sorvane_test

// Whole-window PNGs in the lobby, in a room and on a listen-only visit at
// 100, 150 and 200 %, into <build>/screenshots for a reviewer.

#include <gtest/gtest.h>

#include "editor_test_rig.h"

using namespace sorvane_test;

TEST(EditorScreenshots, WholeWindowPerStateAndScale)
{
  enum State
  {
    Lobby,
    Room,
    Listening
  };
  const struct
  {
    State state;
    const char* name;
  } states[] = {{Lobby, "lobby"}, {Room, "connected"}, {Listening, "listen_only"}};
  const struct
  {
    float scale;
    const char* name;
  } scales[] = {{1.0f, "100"}, {1.5f, "150"}, {2.0f, "200"}};

  for (const auto& st : states)
    for (const auto& sc : scales)
    {
      SCOPED_TRACE(testing::Message() << st.name << " " << sc.name);
      EditorRig rig;
      auto& p = *rig.processor;
      p.scaleFactor = sc.scale;
      p.lastUsername = "alice";
      p.infoStripVisible = st.state != Lobby;
      if (st.state == Room)
      {
        rig.setStatus(0);
        rig.setRoster({rosterUser("bob@10.0.0.x"), rosterUser("ninbot@127.0.0.1")});
        p.roomBpm.store(110.0f);
        p.roomBpi.store(16);
        p.currentServer = "127.0.0.1:2049";
      }
      if (st.state == Listening)
      {
        p.prelistenActive.store(true);
        p.currentServer = "127.0.0.1:2050";
      }
      auto& e = rig.open();
      if (st.state == Room)
      {
        ChatMessage m;
        m.type = ChatMessageType::Public;
        m.user = "bob";
        m.text = "hello";
        m.time = "19:00";
        ASSERT_TRUE(p.chatQueue.try_push(m));
        rig.pushEvent(larkspan::TopicChangedEvent{"Tuesday blues"});
      }
      rig.tick();
      rig.showOnDesktop();

      const juce::Image image = snapshot(e);
      EXPECT_EQ(image.getWidth(), juce::roundToInt(1120 * sc.scale));
      EXPECT_EQ(image.getHeight(), juce::roundToInt(796 * sc.scale));
      // The mixer area's background shows left of the local strip at every
      // scale (the middle column has a view of its own in each state).
      EXPECT_EQ(argbAt(image, juce::roundToInt(3 * sc.scale), juce::roundToInt(300 * sc.scale)), 0xff080a0fu);
      EXPECT_TRUE(writeScreenshot(e, juce::String("editor_") + st.name + "_" + sc.name));
    }
}

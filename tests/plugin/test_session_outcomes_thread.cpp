// Every attempt to join a room or visit one reports its outcome exactly
// once, whatever the attempt before it ended in: {previous outcome} x
// {connect, listen} x {refused port, empty host, refused login, server drop
// after login, success}, all 50 combinations in one walk.
#include <array>
#include <sstream>

#include "plugin_test_util.h"
#include "support/ninjam_server.h"

namespace
{
using namespace sorvane_test;
using namespace larkspan;

// Walks one plugin harness through connects and visits with scripted endings and checks the
// events, the visit flag and the metronome after each. Walk() orders the attempts so that each
// ending is followed by each kind of attempt, and the first test plays them against a server whose
// login replies it sends by hand. State carries over from one attempt to the next, so the order
// matters. The second test covers only refused logins and the text they show. The enumerators
// double as array indices and graph nodes, so their numbering from 0 must stay dense.
enum Outcome
{
  RefusedPort,
  EmptyHost,
  RefusedLogin,
  DropAfterLogin,
  Success,
  kOutcomes
};
// Indexed by Outcome, so the order must match the enum.
const char* const kOutcomeNames[] = {"refused port", "empty host", "refused login", "drop after login", "success"};

struct Attempt
{
  bool listen;
  Outcome outcome;
};

// A walk whose consecutive attempts cover every (previous outcome, kind,
// outcome) once: an Euler circuit of the graph whose nodes are outcomes and
// whose edges are attempts, started after one plain successful connection.
std::vector<Attempt> Walk()
{
  // A symbol packs both choices: 3 is a connect that drops after login, 7 is a listen (7 / 5 = 1)
  // with a refused login (7 % 5 = 2). Each node has ten edges out and ten in, two kinds from each
  // of five nodes, which is what makes a closed circuit possible.
  std::array<std::vector<int>, kOutcomes> unused; // per node: symbols kind * 5 + outcome
  for (int n = 0; n < kOutcomes; n++)
    for (int s = 2 * kOutcomes - 1; s >= 0; s--) unused[(size_t)n].push_back(s);
  // Hierholzer's method with an explicit stack. Both stacks move together: symbolStack holds the
  // edge that led to the node at the same depth, and -1 marks the start, which no edge led to.
  std::vector<int> nodeStack{Success}, symbolStack{-1}, circuit;
  while (!nodeStack.empty())
  {
    const int n = nodeStack.back();
    // Follow unused edges as long as the node has one; each is popped when taken, so it cannot
    // appear twice.
    if (!unused[(size_t)n].empty())
    {
      const int s = unused[(size_t)n].back();
      unused[(size_t)n].pop_back();
      nodeStack.push_back(s % kOutcomes);
      symbolStack.push_back(s);
    }
    else
    {
      // A node with no edges left is finished, and its incoming edge goes to the circuit. Edges
      // therefore come out last to first, with the -1 of the start at the very end.
      circuit.push_back(symbolStack.back());
      nodeStack.pop_back();
      symbolStack.pop_back();
    }
  }
  // The leading connect makes Success the true previous outcome of the first edge, matching the
  // node the circuit starts from.
  std::vector<Attempt> walk{{false, Success}};
  // Reading backwards restores the walking order; the test for a negative symbol drops the start
  // marker.
  for (auto it = circuit.rbegin(); it != circuit.rend(); ++it)
    if (*it >= 0) walk.push_back({*it >= kOutcomes, (Outcome)(*it % kOutcomes)});
  return walk;
}

TEST(SessionOutcomesThreadTest, EveryAttemptReportsItsOutcomeOnce)
{
  const auto walk = Walk();
  // 5 previous outcomes x 2 kinds x 5 outcomes, plus the opening connection.
  ASSERT_EQ(walk.size(), 51u);

  NinjamServerOptions o;
  o.auth = NinjamAuth::Manual;
  NinjamServer srv(o);
  const int refused = sorvane_test::RefusedPort();
  ASSERT_GT(refused, 0);
  PluginHarness h;
  h.host().start();
  const float metro = h.p().parameters.getRawParameterValue("metroVol")->load();

  // Counts only attempts that reach the server. A refused port or an empty host never gets there,
  // so the loop index k would wait for the wrong client.
  int serverClients = 0;
  bool visitOn = false;
  for (size_t k = 0; k < walk.size(); k++)
  {
    const Attempt a = walk[k];
    std::ostringstream name;
    name << "attempt " << k << ": " << (a.listen ? "listen" : "connect") << ", " << kOutcomeNames[a.outcome]
         << (k ? std::string(", after ") + kOutcomeNames[walk[k - 1].outcome] : std::string());
    SCOPED_TRACE(name.str());

    const size_t from = h.events().eventCount();
    const int port = a.outcome == RefusedPort ? refused : srv.port();
    const std::string host = a.outcome == EmptyHost ? "" : "127.0.0.1";
    if (a.listen)
      h.push(PrelistenCommand{host, port, "eve"});
    else
      h.push(ConnectCommand{host.empty() ? std::string() : host + ":" + std::to_string(port), "bob", ""});

    // With manual authentication the server stays silent until told, so the ending is chosen here,
    // after the login has arrived. The drop comes with no reply sent at all.
    if (a.outcome == RefusedLogin || a.outcome == DropAfterLogin || a.outcome == Success)
    {
      const int id = srv.WaitForClient(++serverClients);
      ASSERT_GE(id, 0);
      ASSERT_TRUE(srv.WaitForLogin(id));
      if (a.outcome == RefusedLogin)
        srv.SendAuthReply(id, 0, "not you", 0);
      else if (a.outcome == DropAfterLogin)
        srv.DisconnectClient(id);
      else
        srv.SendAuthReply(id, 1, "", 32);
    }

    ASSERT_TRUE(h.events().waitFor<StatusChangedEvent>([](const StatusChangedEvent&) { return true; }, from, 10000));
    // The first status ends the wait above; passing the barrier before taking the snapshot gives a
    // wrongly repeated status the chance to be counted.
    ASSERT_GT(h.barrier(), 0u);
    const auto ev = h.events().events();

    auto statuses = SessionConsumer::only<StatusChangedEvent>(ev, from);
    ASSERT_EQ(statuses.size(), 1u) << "exactly one status event per attempt";
    const int s = statuses[0].status;
    switch (a.outcome)
    {
      case RefusedPort:
      case EmptyHost: EXPECT_EQ(s, -1); break;
      case RefusedLogin: EXPECT_EQ(s, -2); break;
      // Only the sign is checked: the drop has to count as a failure, but its exact code is left
      // open.
      case DropAfterLogin: EXPECT_LT(s, 0); break;
      case Success: EXPECT_EQ(s, 0); break;
      default: break;
    }
    if (s != 0) { EXPECT_FALSE(statuses[0].errorText.empty()); }

    auto visit = SessionConsumer::only<PrelistenStateEvent>(ev, from);
    // A connect made during a running visit has to end that visit before anything else is reported
    // about it.
    if (!a.listen && visitOn)
    {
      ASSERT_FALSE(visit.empty());
      EXPECT_EQ(visit.front().state, (int)PrelistenState::Stopped) << "the visit before ends first";
    }
    if (a.listen)
    {
      ASSERT_FALSE(visit.empty());
      if (a.outcome == Success)
        EXPECT_EQ(visit.back().state, (int)PrelistenState::Listening);
      else
        EXPECT_TRUE(visit.back().state == (int)PrelistenState::Failed ||
                    visit.back().state == (int)PrelistenState::Stopped)
          << visit.back().state;
      for (size_t i = 0; i + 1 < visit.size(); i++)
        EXPECT_NE(visit[i].state, (int)PrelistenState::Stopped) << "a visit moved on is not stopped";
    }
    else if (!visitOn)
    {
      EXPECT_TRUE(visit.empty());
    }

    // Carried into the next round, where it decides whether a Stopped event is due. Only a
    // successful listen leaves a visit running.
    visitOn = a.listen && a.outcome == Success;
    EXPECT_EQ(h.p().prelistenActive.load(), visitOn);
    // The volume is compared after the audio thread has run two more blocks, so a change made
    // there has had time to land.
    ASSERT_TRUE(h.host().waitBlocks(2));
    EXPECT_EQ((float)h.engine().m_metro_volume, visitOn ? 0.0f : metro) << "metronome";
    // Later attempts build on the state this one left, so going on after a failure would only
    // report follow-on errors.
    if (::testing::Test::HasFailure()) break;
  }
}

// A server's refusal text is the one server text the status pill shows as
// it came: it arrives there as one line of valid text of at most 200 bytes,
// and a text with nothing to show leaves the pill's own words.
TEST(SessionOutcomesThreadTest, RefusalTextsReachTheStatusAsOneShortCleanLine)
{
  // Each character takes 3 bytes, so 66 of them fill 198 bytes and a 67th would end at 201, past
  // the limit of 200. The expected cut is therefore at 198.
  std::string cjk;
  for (int i = 0; i < 100; i++) cjk += "错"; // 300 bytes
  // Each control byte becomes one space, so the three after "bad" give three spaces. Each invalid
  // byte becomes U+FFFD, the three bytes ef bf bd. Blanks at the ends are trimmed, which leaves
  // the last case empty and brings up the built-in wording.
  const struct
  {
    const char* name;
    std::string refusal;
    std::string shown;
  } cases[] = {
    {"plain", "invalid login/password", "invalid login/password"},
    {"16 KB", std::string(16000, 'x'), std::string(200, 'x')},
    {"control characters and line breaks", "bad\x01\r\nlogin\x7f\x1b[2J", "bad   login  [2J"},
    {"invalid UTF-8", "\xff\xfe" "abc\xc3", "\xef\xbf\xbd\xef\xbf\xbd" "abc\xef\xbf\xbd"},
    {"cut at a character", cjk, cjk.substr(0, 198)},
    {"blanks around it", "  \t go away \n", "go away"},
    {"nothing but controls", "\x01\x02\x03", "账号或密码错误"},
  };

  NinjamServerOptions o;
  o.auth = NinjamAuth::RefuseAll;
  NinjamServer srv(o);
  PluginHarness h;
  h.host().start();
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // One server and one harness serve the whole table; the text has to be replaced before the
    // connect that will be refused with it.
    srv.UpdateOptions([&](NinjamServerOptions& opt) { opt.refuse_text = c.refusal; });
    const size_t from = h.events().eventCount();
    h.push(ConnectCommand{srv.address(), "bob", ""});
    ASSERT_TRUE(h.events().waitFor<StatusChangedEvent>([](const StatusChangedEvent& e) { return e.status == -2; },
                                                       from, 10000));
    const auto refused = h.events().eventsOf<StatusChangedEvent>(from);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back().errorText, c.shown);
    EXPECT_LE(refused.back().errorText.size(), 200u);
  }
}

} // namespace
